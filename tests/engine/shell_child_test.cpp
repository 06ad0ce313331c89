#include "engine/shell_child.h"

#include <gtest/gtest.h>

#include "engine/processes.h"
#include "support/temp_dir.h"

namespace pelmor::engine {
namespace {

// This is the clean-up that runs when a child has been started but no waiter thread could be
// created for it: nothing of the command may survive, and no zombie may stay behind.
TEST(ShellChild, DroppedWithoutAnOwnerKillsItsWholeGroupAndReapsTheChild) {
  test::TempDir dir;
  const std::string arg = test::unique_sleep_arg();
  pid_t pid;
  {
    auto child = spawn_shell(dir.path(), "sleep " + arg + " & sleep " + arg);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    ASSERT_TRUE(test::eventually([&] { return test::alive_with_arg(arg).size() == 2; }));
    for (const auto& p : test::alive_with_arg(arg)) EXPECT_EQ(p.pgrp, pid);
  }
  EXPECT_TRUE(test::zombie_children().empty());
  EXPECT_TRUE(test::eventually([&] { return test::alive_with_arg(arg).empty(); }));
}

}  // namespace
}  // namespace pelmor::engine
