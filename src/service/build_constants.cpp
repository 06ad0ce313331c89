// The values fixed when the program is built. They live apart from the code that uses them, so
// that a program made with other values (the end-to-end tests' older and newer versions) links
// its own copy of this file and reuses everything else.
#include "service/identity.h"
#include "service/urls.h"

namespace pelmor::service {

const std::string_view version = PELMOR_VERSION;

std::string_view service_origin() { return PELMOR_SERVICE_ORIGIN; }

}  // namespace pelmor::service
