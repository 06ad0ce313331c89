// The minisign public key that releases are signed with, a build setting.
#pragma once

#include <string_view>

namespace pelmor::update {

std::string_view release_public_key();

}  // namespace pelmor::update
