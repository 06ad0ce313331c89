// A recording stand-in for the desktop layer, for unit tests of logic only. Posted tasks wait
// in a queue until the test runs them, so a test decides when "the main thread" gets to work.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "support/fake_desktop.h"

namespace pelmor::test {

// Answers each shell::Shell call by changing plain public fields that a test reads and sets
// directly. Most calls also append a short text to `calls`, so a test can check both what the
// logic asked for and the order it asked in.
class FakeShell : public shell::Shell {
 public:
  // The state that add_view stores for each label. navigate_view, show_view, hide_view and
  // set_view_size change it in place, and close_view erases it.
  struct View {
    shell::ViewSpec options;
    std::string url;
    bool visible = true;
    double width = 0, height = 0;
  };

  // Everything the logic asked for, in order, as short texts ("show_view app", ...).
  std::vector<std::string> calls;
  // The transparent std::less<> lets find and contains take the std::string_view labels of the
  // overrides without building a std::string first.
  std::map<std::string, View, std::less<>> views;
  std::vector<std::string> opened;  // open_external
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::pair<std::string, std::string>> scripts;  // (label, script)
  std::function<void(shell::WindowEvent)> window_handler;
  std::function<void(const shell::Invocation&, shell::InvokeReply)> invoke_handler;
  // pick_folder stores its callback here instead of calling it. The test decides when the pick
  // finishes, and whether with a path or with nullopt.
  std::function<void(std::optional<std::string>)> pending_folder_pick;
  FakeMenus fake_menus{calls};
  FakeTray fake_tray{calls};
  FakeNotifier fake_notifier{notifications};
  FakeBadge fake_badge{calls};

  // cover_views sets this, and uncover_views clears it and records its call only when it was set.
  std::optional<shell::CoverLook> cover;  // cover_views until uncover_views
  bool window_exists = false;
  bool window_visible = false;
  bool window_maximized = false;
  // window_inner_size and window_scale_factor return these as they stand, so a test can set
  // nullopt to play a window whose size or scale is unknown.
  std::optional<shell::PhysicalSize> inner_size = shell::PhysicalSize{1280, 800};
  std::optional<double> scale = 1.0;
  // The value open_external hands to its `done` callback.
  bool opener_succeeds = true;
  // When set, add_view still records its call but returns an error and stores no view.
  bool fail_add_view = false;
  // The deep-link component, when a test gives the shell one.
  std::unique_ptr<shell::DeepLinks> links;

  // Runs posted tasks until none is left; returns how many ran.
  int run_posted() {
    // Each task is taken off the queue under the lock but run outside it. A task that posts
    // another task therefore does not block on mutex_, and the new task runs in the same call:
    // task A posting task B gives 2.
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return ran;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
      ++ran;
    }
  }
  // Lets a test check that work was queued without running any of it.
  std::size_t posted_count() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

  // Each caller gets the same shared door, whose post function queues into posted_.
  std::shared_ptr<shell::MainThreadDoor> door() override { return door_; }

  // Ignores the spec and always succeeds, so has_window and is_window_visible start reporting a
  // window.
  std::expected<void, std::string> create_window(const shell::WindowSpec&) override {
    calls.push_back("create_window");
    window_exists = true;
    return {};
  }
  bool has_window() override { return window_exists; }
  std::expected<void, std::string> show_window() override {
    calls.push_back("show_window");
    window_visible = true;
    return {};
  }
  void hide_window() override {
    calls.push_back("hide_window");
    window_visible = false;
  }
  void focus_window() override { calls.push_back("focus_window"); }
  void unminimize_window() override { calls.push_back("unminimize_window"); }
  void minimize_window() override { calls.push_back("minimize_window"); }
  void toggle_maximize_window() override {
    calls.push_back("toggle_maximize_window");
    window_maximized = !window_maximized;
  }
  bool is_window_maximized() override { return window_maximized; }
  void start_window_drag() override { calls.push_back("start_window_drag"); }
  std::optional<shell::PhysicalSize> window_inner_size() override { return inner_size; }
  std::optional<double> window_scale_factor() override { return scale; }
  // nullopt while no window was created; otherwise the state left by the last show_window or
  // hide_window.
  std::optional<bool> is_window_visible() override {
    if (!window_exists) return std::nullopt;
    return window_visible;
  }
  void on_window_event(std::function<void(shell::WindowEvent)> handler) override {
    window_handler = std::move(handler);
  }

  // The call is recorded before the failure check, so a failed attempt still shows in `calls`. A
  // second add with the same label replaces the stored view, which starts visible with the spec's
  // url and size.
  std::expected<void, std::string> add_view(const shell::ViewSpec& options) override {
    calls.push_back("add_view " + options.label);
    if (fail_add_view) return std::unexpected("add_view failed");
    views[options.label] = View{options, options.url, true, options.width, options.height};
    return {};
  }
  bool has_view(std::string_view label) override { return views.contains(label); }
  // Scripts for unknown labels are dropped, and scripts are kept in `scripts` rather than in
  // `calls`.
  void eval_script(std::string_view label, std::string_view script) override {
    if (!has_view(label)) return;
    scripts.emplace_back(std::string(label), std::string(script));
  }
  void navigate_view(std::string_view label, std::string_view url) override {
    if (auto it = views.find(label); it != views.end()) {
      calls.push_back("navigate_view " + std::string(label) + " " + std::string(url));
      it->second.url = url;
    }
  }
  std::optional<std::string> view_url(std::string_view label) override {
    if (auto it = views.find(label); it != views.end()) return it->second.url;
    return std::nullopt;
  }
  void show_view(std::string_view label) override { set_visible(label, true, "show_view "); }
  void hide_view(std::string_view label) override { set_visible(label, false, "hide_view "); }
  void focus_view(std::string_view label) override {
    if (has_view(label)) calls.push_back("focus_view " + std::string(label));
  }
  void close_view(std::string_view label) override {
    if (auto it = views.find(label); it != views.end()) {
      calls.push_back("close_view " + std::string(label));
      views.erase(it);
    }
  }
  // Unknown labels are ignored, and nothing is recorded in `calls`.
  void set_view_size(std::string_view label, double width, double height) override {
    if (auto it = views.find(label); it != views.end()) {
      it->second.width = width;
      it->second.height = height;
    }
  }

  void cover_views(const shell::CoverLook& look) override {
    calls.push_back("cover_views");
    cover = look;
  }
  // An uncover with no cover in place leaves `calls` unchanged.
  void uncover_views() override {
    if (!cover) return;
    calls.push_back("uncover_views");
    cover.reset();
  }

  void on_invoke(std::function<void(const shell::Invocation&, shell::InvokeReply)> h) override {
    invoke_handler = std::move(h);
  }

  // The uri is recorded even when `done` is empty, and `done` runs at once on the caller's thread,
  // not through the door.
  void open_external(std::string_view uri, std::function<void(bool)> done) override {
    opened.emplace_back(uri);
    if (done) done(opener_succeeds);
  }
  void pick_folder(std::string_view,
                   std::function<void(std::optional<std::string>)> done) override {
    calls.push_back("pick_folder");
    pending_folder_pick = std::move(done);
  }
  shell::Menus& menus() override { return fake_menus; }
  shell::Tray& tray() override { return fake_tray; }
  shell::Notifier& notifier() override { return fake_notifier; }
  shell::Badge& badge() override { return fake_badge; }
  void quit() override { calls.push_back("quit"); }
  // Null unless the test filled `links`.
  shell::DeepLinks* deep_links() override { return links.get(); }

 private:
  // Serves both show_view and hide_view. `what` is the prefix, so "show_view " with label "app"
  // records "show_view app". Unknown labels are ignored and not recorded.
  void set_visible(std::string_view label, bool visible, const char* what) {
    if (auto it = views.find(label); it != views.end()) {
      calls.push_back(what + std::string(label));
      it->second.visible = visible;
    }
  }

  // Guards only posted_, the one piece of state that the door's post function and run_posted both
  // touch.
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  // Posted tasks wait in `posted_` until the test runs them.
  std::shared_ptr<shell::MainThreadDoor> door_ =
      std::make_shared<shell::MainThreadDoor>([this](std::function<void()> task) {
        // The post function captures `this`, so posting through a door taken from door() is only
        // valid while this FakeShell lives.
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
      });
};

}  // namespace pelmor::test
