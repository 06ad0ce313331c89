/*
 * Tests OutboxQueue through OutboxSender copies: texts come out of take_all in sending order, and
 * the wake callback runs only when a send lands in an empty queue. After close, sends return
 * false, nothing is queued and there is no wake.
 */
#include "runner/outbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace pelmor::runner {
namespace {

TEST(OutboxQueue, KeepsOrderWakesOncePerBatchAndFailsQuietlyWhenClosed) {
  int wakes = 0;
  auto queue = std::make_shared<OutboxQueue>([&] { ++wakes; });
  const OutboxSender sender(queue);
  const OutboxSender clone = sender;
  EXPECT_TRUE(sender.send("a"));
  EXPECT_TRUE(clone.send("b"));
  EXPECT_TRUE(sender.send("c"));
  // Three sends make one wake, because only "a" found the queue empty.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queue->take_all(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(queue->empty());
  EXPECT_TRUE(sender.send("d"));
  // take_all emptied the queue, so "d" starts a new batch and wakes again.
  EXPECT_EQ(wakes, 2);
  queue->close();
  // Closing drops the "d" that was still queued.
  EXPECT_TRUE(queue->empty());
  EXPECT_FALSE(clone.send("e"));
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(queue->take_all().empty());
}

TEST(OutboxQueue, TextsOfEachSenderStayInOrderAcrossThreads) {
  // A null wake callback is accepted.
  auto queue = std::make_shared<OutboxQueue>(nullptr);
  constexpr int per_sender = 5000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([queue, s] {
      const OutboxSender sender(queue);
      for (int i = 0; i < per_sender; ++i) sender.send(std::to_string(s) + ":" + std::to_string(i));
    });
  }
  std::vector<std::string> taken;
  // Drains while the senders are still running, until all 20000 texts have arrived.
  while (taken.size() < 4 * per_sender) {
    for (auto& text : queue->take_all()) taken.push_back(std::move(text));
  }
  for (auto& sender : senders) sender.join();
  int next[4] = {0, 0, 0, 0};
  for (const auto& text : taken) {
    // Each text is "<sender>:<index>", and the sender index is one digit.
    const int s = text[0] - '0';
    // Texts from different senders may interleave, but each sender's indexes must arrive as 0, 1,
    // 2 and so on.
    EXPECT_EQ(std::stoi(text.substr(2)), next[s]++);
  }
}

}  // namespace
}  // namespace pelmor::runner
