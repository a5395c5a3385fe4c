// Bounded channel: order and bounds, disconnection from either side, hand-over, many producers and
// consumers, and select over several receivers.
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace gw {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FifoWithinCapacityAndFullKeepsTheValue) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(b), SendStatus::Ok);
  // Two items fill the capacity of 2 and nothing receives meanwhile, so this send waits out its 20
  // ms and gives up.
  EXPECT_EQ(tx.send_timeout(c, 20ms), SendStatus::Full);
  EXPECT_EQ(c, "c");  // not consumed
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(*rx.try_recv().value, "a");
  // The receive of "a" freed one slot, so the value refused above now fits, behind "b".
  EXPECT_EQ(tx.try_send(c), SendStatus::Ok);
  EXPECT_EQ(*rx.recv().value, "b");
  EXPECT_EQ(*rx.recv().value, "c");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::Empty);
}

TEST(Channel, LastSenderGoneDrainsThenCloses) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  tx.reset();
  ASSERT_TRUE(tx2.send(2));  // a copy keeps the channel open
  tx2.reset();
  EXPECT_EQ(*rx.recv().value, 1);
  EXPECT_EQ(*rx.recv().value, 2);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::Closed);  // at once, not after the timeout
}

TEST(Channel, LastReceiverGoneFailsSendsAndReleasesQueuedItems) {
  auto item = std::make_shared<int>(7);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
  ASSERT_TRUE(tx.send(item));
  // One reference is the test's own, the other sits in the queue; the count shows when the channel
  // lets go of the item.
  EXPECT_EQ(item.use_count(), 2);
  Receiver<std::shared_ptr<int>> rx2 = rx;
  rx.reset();
  EXPECT_EQ(item.use_count(), 2);  // one receiver is left
  rx2.reset();
  // The sender is still alive here, so the queued item is released by the last receiver leaving,
  // not by the channel's destruction.
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_FALSE(tx.send(item));
  std::shared_ptr<int> again = item;
  EXPECT_EQ(tx.try_send(again), SendStatus::Closed);
}

TEST(Channel, ExplicitCloseWakesBothSides) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The thread sends through its own copy of the sender. The single slot holds 1 until after the
  // join, so this send can't succeed by finding room.
  std::thread blocked_sender([&, tx = tx]() mutable { EXPECT_FALSE(tx.send(2)); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  blocked_sender.join();
  EXPECT_EQ(*rx.recv().value, 1);  // what was queued before the close is still delivered
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
}

TEST(Channel, HandOverWaitsForAReceiver) {
  // With capacity 0 nothing is buffered: a send completes only when a receiver takes the value.
  auto [tx, rx] = make_channel<int>(0);
  int v = 5;
  EXPECT_EQ(tx.send_timeout(v, 20ms), SendStatus::Full);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(rx.size(), 0u);  // taken back

  std::atomic<bool> sent{false};
  std::thread sender([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(9));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*rx.recv().value, 9);
  // Join before reading the flag, as recv() may return before the sender's thread has set it.
  sender.join();
  EXPECT_TRUE(sent.load());

  // A waiting sender whose last receiver goes away fails.
  std::thread orphan([&, tx = tx]() mutable { EXPECT_FALSE(tx.send(3)); });
  std::this_thread::sleep_for(20ms);
  // No thread holds a copy of rx, so this drops the last receiver.
  rx.reset();
  orphan.join();
}

TEST(Channel, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<std::thread> threads;
  std::mutex mu;
  // A multiset keeps duplicates, so an item delivered twice shows up in the checks below.
  std::multiset<int> seen;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, rx = rx]() mutable {
      while (true) {
        auto r = rx.recv();
        // Closed comes only once every sender is gone and the queue is drained, so leaving here
        // loses no item.
        if (r.status == RecvStatus::Closed) return;
        std::lock_guard lock(mu);
        seen.insert(*r.value);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p, tx = tx]() mutable {
      // The values are distinct across producers: producer 1 sends 2000 to 3999, and together they
      // cover 0 to 7999.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  // The threads already hold their copies. Keeping this sender would leave the channel open, and
  // the consumers would wait in recv() forever while the joins hang.
  tx.reset();
  rx.reset();
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
  // Iteration is ascending, so the n-th value must be n. If 5 came twice and 6 never, the size
  // would still be 8000 but position 6 would hold 5.
  int expected = 0;
  for (int v : seen) EXPECT_EQ(v, expected++);
}

TEST(ChannelSelect, ReadyDeadlineWakeAndClosed) {
  auto [tx_a, rx_a] = make_channel<int>(4);
  auto [tx_b, rx_b] = make_channel<std::string>(4);
  const auto soon = std::chrono::steady_clock::now() + 30ms;
  EXPECT_FALSE(select_ready(soon, rx_a, rx_b).has_value());
  EXPECT_GE(std::chrono::steady_clock::now(), soon);

  ASSERT_TRUE(tx_b.send("x"));
  // The answer is the receiver's position in the argument list, so 1 means rx_b. Selecting takes
  // nothing; the item is received separately.
  EXPECT_EQ(select_ready(std::chrono::steady_clock::now() + 1s, rx_a, rx_b), 1u);
  EXPECT_EQ(*rx_b.try_recv().value, "x");

  // An item arriving from another thread wakes the wait long before its deadline.
  const auto start = std::chrono::steady_clock::now();
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    tx_a.send(1);
  });
  EXPECT_EQ(select_ready(start + 10s, rx_a, rx_b), 0u);
  // The 5 s bound lies well below the 10 s deadline, which tells a wake-up from a timeout even on
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.join();
  EXPECT_EQ(*rx_a.try_recv().value, 1);

  // A closed channel is ready (its receive answers Closed).
  tx_b.reset();
  EXPECT_EQ(select_ready(std::chrono::steady_clock::now() + 1s, rx_a, rx_b), 1u);
  EXPECT_EQ(rx_b.try_recv().status, RecvStatus::Closed);

  // With both ready, both get chosen over many rounds.
  ASSERT_TRUE(tx_a.send(2));
  std::set<size_t> chosen;
  // Nothing is received in the loop, so rx_a keeps its item and rx_b stays closed: both are ready
  // in each round, and a choice that favoured the first would give only {0}.
  for (int i = 0; i < 200; ++i) chosen.insert(*select_ready(std::chrono::steady_clock::now() + 1s, rx_a, rx_b));
  EXPECT_EQ(chosen, (std::set<size_t>{0, 1}));
}

TEST(ChannelSelect, TickerAdvancesPastNow) {
  Ticker tick(10ms);
  EXPECT_FALSE(tick.due());
  const auto first = tick.deadline();
  std::this_thread::sleep_for(35ms);
  EXPECT_TRUE(tick.due());
  tick.advance();
  EXPECT_GT(tick.deadline(), std::chrono::steady_clock::now());
  // If the first deadline is 10 ms after construction, the sleep ends at least 25 ms past it.
  // Steps of 10 and 20 ms would still lie in the past, so 30 ms is the least whole number of
  // periods that gets ahead.
  EXPECT_GE(tick.deadline() - first, 30ms);
}

}  // namespace
}  // namespace gw
