/*
 * Checks how notification_request turns a JSON argument object into a request. A blank title or
 * body falls back to "Pelmor" and "Your answer is ready.", with white space judged by Unicode, so
 * U+3000 counts. Only the exact lowercase kind "oauth" clears reply_kind. A null field behaves
 * like a missing one, while an empty path is kept as an empty string.
 */
#include "app/notification_request.h"

#include <gtest/gtest.h>

namespace pelmor::app {
namespace {

TEST(NotificationRequest, ShapesTheArgumentsOfNotifyOs) {
  // reply_kind is true for every kind except lowercase "oauth", so "OAuth" is still a reply.
  struct Case {
    std::string args;
    std::string title, body;
    bool reply_kind;
    std::optional<std::string> path;
    bool force;
  };
  const Case cases[] = {
      {R"({"title":"  \t","body":""})", "Pelmor", "Your answer is ready.", true, {}, false},
      // Ideographic spaces are white space too.
      {R"({"title":"\u3000","body":"\u3000"})", "Pelmor", "Your answer is ready.", true, {},
       false},
      // Text that is not blank passes unchanged, blanks included.
      {R"({"title":" Done ","body":" Read it ","kind":"oauth","path":"/chat/1","force":true})",
       " Done ", " Read it ", false, "/chat/1", true},
      {R"({"title":"t","body":"b","kind":"OAuth"})", "t", "b", true, {}, false},
      {R"({"title":"t","body":"b","kind":"reply","path":"","force":false})", "t", "b", true, "",
       false},
      {R"({"title":"t","body":"b","kind":null,"path":null,"force":null})", "t", "b", true, {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto request = notification_request(nlohmann::json::parse(c.args));
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.reply_kind, c.reply_kind);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.force, c.force);
  }
}

}  // namespace
}  // namespace pelmor::app
