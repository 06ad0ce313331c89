/*
 * Returns the public key text compiled in through the PELMOR_UPDATE_PUBLIC_KEY macro.
 */
#include "update/release_key.h"

namespace pelmor::update {

std::string_view release_public_key() { return PELMOR_UPDATE_PUBLIC_KEY; }

}  // namespace pelmor::update
