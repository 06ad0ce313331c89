// Header lists as the gate reads them from a page and from the service: ordered, duplicates
// kept, names in the letter case they arrived in.
#pragma once

#include <string>
#include <vector>

namespace pelmor::gateway {

struct Header {
  std::string name;
  std::string value;
};

using HeaderList = std::vector<Header>;

}  // namespace pelmor::gateway
