/*
 * Checks that MainThreadDoor hands each posted task to the scheduler it was built with, here a
 * hand-turned Loop, without running it inline and in posting order. After close(), neither tasks
 * already queued nor tasks posted later run, even while other threads keep posting.
 */
#include "shell/main_thread_door.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace pelmor::shell {
namespace {

// A main loop the test turns by hand.
struct Loop {
  std::mutex mutex;
  std::deque<std::function<void()>> queued;

  std::shared_ptr<MainThreadDoor> door() {
    return std::make_shared<MainThreadDoor>([this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      queued.push_back(std::move(task));
    });
  }
  // Runs what is queued now; tasks queued meanwhile wait for the next turn.
  void run() {
    std::deque<std::function<void()>> turn;
    {
      std::lock_guard lock(mutex);
      // Swapping under the lock lets the tasks run without holding the mutex, so a task or another
      // thread can post without deadlock; those posts land in the emptied queue and wait for the
      // next run().
      turn.swap(queued);
    }
    for (auto& task : turn) task();
  }
};

TEST(MainThreadDoor, RunsTasksInOrderUntilClosedAndDropsEverythingAfter) {
  Loop loop;
  const auto door = loop.door();
  std::vector<int> ran;
  door->post([&] { ran.push_back(1); });
  door->post([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty()) << "never inline";
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  door->post([&] { ran.push_back(3); });  // queued before the close
  door->close();
  door->post([&] { ran.push_back(4); });  // after it
  loop.run();
  // Task 3 already sat in the loop's queue before close(), yet it adds nothing, so the door's
  // closed state is checked when a queued task runs, not only when it is posted.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(loop.queued.empty());
}

TEST(MainThreadDoor, ThreadsPostingWhileItClosesReachNothingAfterTheClose) {
  Loop loop;
  auto door = loop.door();
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([door, &ran, &stop] {
      while (!stop) door->post([&ran] { ++ran; });
    });
  }
  while (ran < 100) loop.run();
  door->close();
  // Tasks run only inside loop.run() on this thread, so at_close cannot change here; any later
  // increment would come from a task that ran after the close, whether queued before it or posted
  // by the still-running threads.
  const int at_close = ran;
  loop.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  loop.run();
  stop = true;
  for (auto& poster : posters) poster.join();
  loop.run();
  EXPECT_EQ(ran, at_close);
}

}  // namespace
}  // namespace pelmor::shell
