// The GTK/WebKit desktop layer itself, on a real display: the invoke channel's key check, the
// folder dialog's promise, the window's background and the cover over the views. Runs under Xvfb (see CMakeLists.txt).
#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/spin.h"
#include "support/env.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace pelmor::shell::gtk {
namespace {

using namespace std::chrono_literals;

using test::spin_until;

// Windows need a running application: `body` runs inside one, which quits when it returns.
void in_application(const std::function<void(GtkApplication*)>& body) {
  // NON_UNIQUE makes each call a fresh application instead of handing activation to a running
  // instance with the same id.
  GtkApplication* application =
      gtk_application_new("com.pelmor.test.shell", G_APPLICATION_NON_UNIQUE);
  // Copied to the heap for use as signal user data; the destroy notify below deletes it when the
  // handler goes, at the latest when the unref finalizes the application.
  auto* call = new std::function<void(GtkApplication*)>(body);
  // The unary plus turns the captureless lambda into a plain function pointer, as G_CALLBACK
  // needs.
  g_signal_connect_data(
      application, "activate",
      G_CALLBACK(+[](GApplication* app, gpointer data) noexcept {
        (*static_cast<std::function<void(GtkApplication*)>*>(data))(GTK_APPLICATION(app));
        // Quitting once body returns makes g_application_run return, so each in_application runs
        // body once.
        g_application_quit(app);
      }),
      call, [](gpointer data, GClosure*) { delete static_cast<decltype(call)>(data); },
      GConnectFlags{});
  // g_application_run takes a mutable argv, hence writable arrays rather than string literals.
  char name[] = "gtk_shell_test";
  char* argv[] = {name, nullptr};
  g_application_run(G_APPLICATION(application), 1, argv);
  g_object_unref(application);
}

class GtkShellTest : public ::testing::Test {
 protected:
  // Declared first, so it exists when the two ScopedEnv members below are built from it; the data
  // and cache homes of each test then lie in a folder of its own.
  test::TempDir home;
  test::ScopedEnv data_home{"XDG_DATA_HOME", (home / "data").string()};
  test::ScopedEnv cache_home{"XDG_CACHE_HOME", (home / "cache").string()};
};

// What a page got back from the channel, carried out of the page by a navigation that the
// view's navigation handler reads and refuses.
constexpr std::string_view outcome_prefix = "https://outcome.invalid/?";

// Posts message straight to the pelmor handler, past the shell's script, and turns the promise
// into 'fulfilled:<value>' or 'rejected:<message>'. It then navigates to outcome_prefix with that
// text URL-encoded for on_navigation to read.
std::string post_and_report(std::string_view message) {
  return "window.webkit.messageHandlers.pelmor.postMessage(" + std::string(message) +
         ").then((v) => 'fulfilled:' + v, (e) => 'rejected:' + e.message)"
         ".then((r) => { location.href = '" + std::string(outcome_prefix) +
         "' + encodeURIComponent(r); });";
}

// Undoes encodeURIComponent; a null result from g_uri_unescape_string becomes an empty string.
std::string decode(std::string_view text) {
  char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
  std::string result = decoded ? decoded : "";
  g_free(decoded);
  return result;
}

TEST_F(GtkShellTest, InvokeChannelWithoutAKeyRefusesEveryMessage) {
  // With an empty key every message is refused: the shell's own call, one whose key field is empty
  // like the shell's key, and one with no key field.
  const struct {
    std::string key;
    std::string message;
    std::string expected;
    bool reaches_program;
  } cases[] = {
      // With a key, the shell's own script gets through: the test can see a call arrive.
      {"0123456789abcdef", "", "fulfilled:\"answer\"", true},
      {"", "", "rejected:This page can't use the desktop.", false},
      {"", R"({ key: "", command: "c", args: "{}" })",
       "rejected:This page can't use the desktop.", false},
      {"", R"({ command: "c", args: "{}" })", "rejected:This page can't use the desktop.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.message);
    in_application([&](GtkApplication* application) {
      // A new application and shell for each case, built with the case's key.
      GtkShell shell(application, c.key);
      ASSERT_TRUE(shell.create_window({.title = "test", .width = 400, .height = 300}));
      bool reached = false;
      shell.on_invoke([&](const Invocation&, InvokeReply reply) {
        reached = true;
        // The reply is JSON text; the page gets it parsed, so JSON.stringify gives back "answer"
        // with its quotes.
        reply(std::string("\"answer\""));
      });
      std::optional<std::string> outcome;
      bool loaded = false;
      ViewSpec view;
      view.label = "app";
      view.url = "about:blank";
      view.width = 400;
      view.height = 300;
      view.on_navigation = [&](const std::string& url) {
        // Every other navigation goes ahead, including the initial about:blank load.
        if (!url.starts_with(outcome_prefix)) return Navigation::allow;
        outcome = decode(url.substr(outcome_prefix.size()));
        // Denied so the page is not replaced by the outcome address.
        return Navigation::deny;
      };
      view.on_load_finished = [&] { loaded = true; };
      ASSERT_TRUE(shell.add_view(view));
      ASSERT_TRUE(shell.show_window());
      // The script is evaluated only once the page has finished loading.
      ASSERT_TRUE(spin_until([&] { return loaded; }));
      // The empty message stands for the page's own call through the shell's script, which
      // posts whatever key that script was given.
      shell.eval_script("app",
                        c.message.empty()
                            ? "window.__PELMOR_SHELL__.core.invoke('c', {}).then("
                              "(v) => 'fulfilled:' + JSON.stringify(v), "
                              "(e) => 'rejected:' + e.message).then((r) => { location.href = '" +
                                  std::string(outcome_prefix) + "' + encodeURIComponent(r); });"
                            : post_and_report(c.message));
      ASSERT_TRUE(spin_until([&] { return outcome.has_value(); }));
      EXPECT_EQ(*outcome, c.expected);
      // Tells a refusal in the page apart from a call that reached on_invoke.
      EXPECT_EQ(reached, c.reaches_program);
    });
  }
}

// Returns the last visible toplevel whose title equals title, or nullptr. The comparison is on
// contents because title is a string_view. Only the list is freed, not the windows in it.
GtkWindow* toplevel_titled(std::string_view title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* text = gtk_window_get_title(window);
    if (text && text == title && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(windows);
  return found;
}

TEST_F(GtkShellTest, FolderDialogSettlesWithNothingWheneverItGoesAway) {
  const struct {
    const char* how;
    void (*make_it_go)(std::unique_ptr<GtkShell>& shell);
  } cases[] = {
      // The window manager's close button.
      {"closed", [](std::unique_ptr<GtkShell>&) {
         // Asks the window to close, as the close button does.
         gtk_window_close(toplevel_titled("Choose a folder"));
       }},
      // Something else destroys the dialog's window.
      {"destroyed", [](std::unique_ptr<GtkShell>&) {
         gtk_widget_destroy(GTK_WIDGET(toplevel_titled("Choose a folder")));
       }},
      // The program ends while the dialog is open.
      {"program ends", [](std::unique_ptr<GtkShell>& shell) { shell.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    in_application([&](GtkApplication* application) {
      auto shell = std::make_unique<GtkShell>(application, "key");
      ASSERT_TRUE(shell->create_window({.title = "test", .width = 400, .height = 300}));
      ASSERT_TRUE(shell->show_window());
      std::vector<std::optional<std::string>> answers;
      // Held by the callback only: once the dialog is gone, nothing may keep it.
      auto held = std::make_shared<int>(0);
      // watch does not own the callback's copy; it expires only when every holder has let go.
      std::weak_ptr<int> watch = held;
      shell->pick_folder("Choose a folder",
                         [&answers, held = std::move(held)](std::optional<std::string> folder) {
                           answers.push_back(std::move(folder));
                         });
      // Waits until the dialog is actually visible before making it go.
      ASSERT_TRUE(spin_until([] { return toplevel_titled("Choose a folder") != nullptr; }));
      c.make_it_go(shell);
      // Waits for the answer before dropping the shell, so the first two cases show the dialog
      // settling by itself.
      ASSERT_TRUE(spin_until([&] { return !answers.empty(); }));
      shell.reset();
      // Runs the main loop for one more second with nothing to wait for, so that a second answer
      // or a late reference would show up in the checks below.
      spin_until([] { return false; }, 1s);
      // Exactly one answer, and it is no folder.
      EXPECT_EQ(answers, std::vector<std::optional<std::string>>{std::nullopt});
      EXPECT_TRUE(watch.expired()) << "the dialog's callback was kept after it settled";
      EXPECT_EQ(toplevel_titled("Choose a folder"), nullptr);
    });
  }
}

GdkRGBA background_of(GtkWidget* widget) {
  GdkRGBA* colour = nullptr;
  // gtk_style_context_get hands out a newly allocated GdkRGBA for the current state; it is copied
  // and then freed.
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour,
                        nullptr);
  const GdkRGBA copy = *colour;
  gdk_rgba_free(colour);
  return copy;
}

TEST_F(GtkShellTest, BackgroundIsWrittenWithoutTheLocaleAndColoursWindowMainOnly) {
  in_application([&](GtkApplication* application) {
    // A locale that writes one half as "0,5", which GTK's parser refuses. Set here, since GTK
    // takes the environment's locale when it starts.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing: run scripts/setup.sh";
    // 128 of 255 is written as 0.5019607843137255 with a dot, even under a locale that writes a
    // comma; the three colour channels stay integers.
    EXPECT_EQ(window_background_css({7, 7, 8, 128}),
              "window#main { background-color: "
              "rgba(7,7,8,0.5019607843137255); }");
    GtkShell shell(application, "key");
    // Created while the comma locale is still in force, so the window's own background goes
    // through the same formatting.
    ASSERT_TRUE(shell.create_window({.title = "test", .width = 400, .height = 300,
                                     .background = {7, 7, 8, 255}}));
    // Restores the previous numeric locale for the rest of the test.
    std::setlocale(LC_NUMERIC, previous.c_str());
    GtkWindow* main = nullptr;
    GList* windows = gtk_application_get_windows(application);
    // The application's only window at this point is the one create_window made.
    if (windows) main = GTK_WINDOW(windows->data);
    ASSERT_NE(main, nullptr);
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const struct {
      const char* what;
      GtkWidget* widget;
      bool coloured;
    } cases[] = {
        {"window main", GTK_WIDGET(main), true},
        {"another window", other, false},
    };
    // Opaque 7,7,8 as GTK holds it: each channel divided by 255.
    const GdkRGBA page{7 / 255.0, 7 / 255.0, 8 / 255.0, 1.0};
    for (const auto& w : cases) {
      SCOPED_TRACE(w.what);
      // The rule names window#main, so a plain toplevel keeps a different background.
      const GdkRGBA seen = background_of(w.widget);
      EXPECT_EQ(gdk_rgba_equal(&seen, &page), w.coloured)
          << gdk_rgba_to_string(&seen);
    }
    gtk_widget_destroy(other);
  });
}

// The pixel of window `main` at (x, y) as GTK draws the whole window now.
std::array<unsigned char, 3> drawn_pixel(GtkWidget* window, int x, int y) {
  // Renders the whole window into an image of its allocated size instead of reading the screen.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(window),
                                 gtk_widget_get_allocated_height(window));
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  // Flushes so that cairo's drawing is in the buffer before it is read.
  cairo_surface_flush(surface);
  // Rows are stride bytes apart, which can be more than width times four.
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  // RGB24 keeps each pixel as a native 32-bit word with red in bits 16 to 23, green 8 to 15, blue
  // 0 to 7, and the top byte unused. For example 0x000000C8 becomes {0, 0, 200}.
  const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[x];
  cairo_surface_destroy(surface);
  return {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
          static_cast<unsigned char>(pixel)};
}

TEST_F(GtkShellTest, CoverHidesTheViewsInItsColourEvenWithoutItsImageUntilTakenAway) {
  in_application([&](GtkApplication* application) {
    GtkShell shell(application, "key");
    ASSERT_TRUE(shell.create_window({.title = "test", .width = 400, .height = 300,
                                     .background = {7, 7, 8, 255}}));
    GtkWidget* main = GTK_WIDGET(gtk_application_get_windows(application)->data);
    using Pixel = std::array<unsigned char, 3>;
    // Captures stderr from here, so the warning about the unreadable image can be checked.
    test::StderrCapture captured;
    // A colour no page has, so the cover cannot pass for the window beneath it.
    CoverLook missing_image;
    missing_image.background = {200, 0, 0, 255};
    missing_image.image = "no-such-image.png";
    // A size is given for an image that cannot be read; the cover must still be drawn, in its
    // colour alone.
    missing_image.image_width = 53;
    missing_image.image_height = 36;
    shell.cover_views(missing_image);
    EXPECT_NE(captured.text().find("pelmor ui: the cover's image no-such-image.png cannot be "
                                   "read"),
              std::string::npos)
        << captured.text();
    CoverLook plain;
    plain.background = {0, 0, 200, 255};
    shell.cover_views(plain);  // replaces the first one
    ASSERT_TRUE(shell.show_window());
    // Waits for the window to be mapped so it has its size and can be drawn.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(main); }));
    // Both the centre of the 400 by 300 window and a point near its corner show the cover, so it
    // spans the whole window.
    EXPECT_EQ(drawn_pixel(main, 200, 150), (Pixel{0, 0, 200}));
    EXPECT_EQ(drawn_pixel(main, 5, 5), (Pixel{0, 0, 200}));
    shell.uncover_views();
    // A second uncover changes nothing; the window then shows its own 7,7,8 background.
    shell.uncover_views();
    EXPECT_EQ(drawn_pixel(main, 200, 150), (Pixel{7, 7, 8}));
  });
}

}  // namespace
}  // namespace pelmor::shell::gtk
