// The one-time sign-in token that the browser hands back to the program, and where an address
// carries it.
#pragma once

#include <boost/url/url_view.hpp>
#include <optional>
#include <string>

namespace pelmor::auth {

// The value of the first "token" query pair ("+" and percent escapes decoded) when it is exactly
// 32 ASCII hexadecimal digits, in the letter case it came in. A pelmor: address may carry it
// under any host and path; any other address only at the path "/ok".
std::optional<std::string> token_from_url(boost::urls::url_view url);

}  // namespace pelmor::auth
