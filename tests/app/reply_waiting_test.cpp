/*
 * Tests draw_reply_dot and set_reply_waiting by reading back the RGBA bytes of shell icons and the
 * fake shell's recorded calls. The dot tests draw on blank images, then sample single pixels
 * against the expected disc, ring and transparent colours, at distances worked out from the icon
 * size. The state tests first create a fake tray icon and clear the call log. They then check that
 * only a real change of the flag reaches the tray image, the tooltip and the badge.
 */
#include "app/reply_waiting.h"

#include <gtest/gtest.h>

#include "app_harness.h"

namespace pelmor::app {
namespace {

using test::AppHarness;

// Four zeroed bytes per pixel give a fully transparent image; the width is widened to size_t
// before the multiply so large sizes cannot overflow int.
shell::IconImage blank(int w, int h) {
  return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
}

std::array<int, 4> pixel(const shell::IconImage& icon, int x, int y) {
  // Rows are width*4 bytes apart, so on a 32-wide icon the pixel (24, 8) starts at byte
  // (8*32+24)*4 = 1120.
  const auto* p = &icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<int, 4> red{232, 17, 35, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};

TEST(ReplyDot, DrawsTheDiscAndRingWhereTheArithmeticPutsThem) {
  // 32 x 32: r = 7.04, centre (23.96, 8.04); the ring reaches to 8.24 from the centre.
  auto icon = blank(32, 32);
  draw_reply_dot(icon);
  struct Case {
    int x, y;
    std::array<int, 4> expected;
  };
  const Case cases32[] = {
      {24, 8, red},      // the centre's pixel
      {17, 8, red},      // 6.96 left of the centre: inside r
      {16, 8, white},    // 7.96: in the ring
      {15, 8, clear},    // 8.96: outside
      {24, 0, white},    // 8.04 above: in the ring
      {24, 15, red},     // 6.96 below
      {24, 16, white},   // 7.96 below
      {24, 17, clear},   // 8.96 below
      {31, 8, white},    // 7.04 right and 0.04 up: just beyond r, in the ring
      {0, 0, clear},
  };
  for (const auto& c : cases32) {
    EXPECT_EQ(pixel(icon, c.x, c.y), c.expected) << c.x << "," << c.y;
  }

  // A small icon: r is raised to 4, centre (11, 5) on 16 x 16.
  auto small = blank(16, 16);
  draw_reply_dot(small);
  // Here {15, 5} lies exactly r = 4 right of the centre and is still red, so a pixel at distance r
  // counts as disc.
  const Case cases16[] = {{11, 5, red}, {7, 5, red}, {6, 5, white}, {5, 5, clear},
                          {11, 0, white}, {15, 5, red}, {11, 10, white}, {11, 11, clear}};
  for (const auto& c : cases16) {
    EXPECT_EQ(pixel(small, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
}

TEST(ReplyDot, AnIconWithoutPixelsIsLeftAlone) {
  shell::IconImage empty{4, 4, {}};
  draw_reply_dot(empty);
  EXPECT_TRUE(empty.rgba.empty());
}

TEST(SetReplyWaiting, SwitchesTheDotTooltipAndBadgeOncePerChange) {
  AppHarness h;
  h.shell.window_exists = true;
  h.shell.fake_tray.icon = blank(32, 32);
  ASSERT_TRUE(h.shell.fake_tray.create_tray({"main", "Pelmor", std::nullopt, 0, {}}));
  // Clearing the log leaves only the calls made by set_reply_waiting for the comparison at the
  // end.
  h.shell.calls.clear();

  set_reply_waiting(h.app, true);
  // Repeating the same value must not touch the tray again, which the single stored image proves.
  set_reply_waiting(h.app, true);
  ASSERT_EQ(h.shell.fake_tray.images.size(), 1u);
  EXPECT_EQ(pixel(h.shell.fake_tray.images[0], 24, 8), red);
  EXPECT_EQ(h.shell.fake_tray.tooltip, "Pelmor \u2014 reply waiting");
  EXPECT_EQ(h.shell.fake_badge.count, 1);

  set_reply_waiting(h.app, false);
  set_reply_waiting(h.app, false);
  ASSERT_EQ(h.shell.fake_tray.images.size(), 2u);
  // Switching off restores the undotted icon byte for byte instead of painting over the dotted
  // one.
  EXPECT_EQ(h.shell.fake_tray.images[1].rgba, blank(32, 32).rgba);
  EXPECT_EQ(h.shell.fake_tray.tooltip, "Pelmor");
  EXPECT_EQ(h.shell.fake_badge.count, std::nullopt);
  EXPECT_EQ(h.shell.calls,
            (std::vector<std::string>{"set_tray_image", "set_tray_tooltip Pelmor \u2014 reply waiting",
                                      "set_badge_count 1", "set_tray_image",
                                      "set_tray_tooltip Pelmor", "clear_badge"}));
}

TEST(SetReplyWaiting, WithoutTrayIconOrWindowOnlyTheFlagChanges) {
  AppHarness h;
  // Without a window or tray icon the flag is still recorded, yet no shell call is made.
  set_reply_waiting(h.app, true);
  EXPECT_TRUE(h.app.state.reply_waiting);
  EXPECT_TRUE(h.shell.calls.empty());
}

}  // namespace
}  // namespace pelmor::app
