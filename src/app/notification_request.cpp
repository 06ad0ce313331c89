/*
 * Turns the `notify_os` arguments into a NotificationRequest: blank text gets a default, and a
 * missing or mistyped optional member reads as absent or false.
 */
#include "app/notification_request.h"

#include "util/text.h"

namespace pelmor::app {
namespace {

std::optional<std::string> text_member(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Text that trims to nothing, such as "  ", becomes the fallback; any other text is kept as given,
// untrimmed.
std::string or_default(std::string text, const char* fallback) {
  return util::trim(text).empty() ? std::string(fallback) : text;
}

}  // namespace

NotificationRequest notification_request(const nlohmann::json& args) {
  NotificationRequest request;
  request.title = or_default(text_member(args, "title").value_or(""), "Pelmor");
  request.body = or_default(text_member(args, "body").value_or(""), "Your answer is ready.");
  // A missing kind compares unequal to "oauth", so it counts as a reply.
  request.reply_kind = text_member(args, "kind") != "oauth";
  request.path = text_member(args, "path");
  const auto force = args.find("force");
  request.force = force != args.end() && force->is_boolean() && force->get<bool>();
  return request;
}

}  // namespace pelmor::app
