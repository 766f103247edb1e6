#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/broadcast.hpp"
#include "runtime/test_support.hpp"

namespace qm::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAcrossAFullQueueAndManySenders) {
  Runtime rt(4);
  auto [tx, rx] = make_channel<int>(4);
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::vector<TaskHandle> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.push_back(spawn(rt.executor(), [s, tx = tx]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(s * kEach + i);
    }));
  { auto drop = std::move(tx); }
  std::vector<int> last(kSenders, -1);
  int received = 0;
  block_on(rt.executor(), [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) {
      const int s = *v / kEach;
      EXPECT_GT(*v, last[s]);  // each sender's values arrive in its order
      last[s] = *v;
      ++received;
    }
  }());
  EXPECT_EQ(received, kSenders * kEach);  // and nothing once every sender is gone
  for (auto& t : senders) EXPECT_TRUE(t.wait_finished(10s));
}

TEST(Channel, SenderLearnsThatTheReceiverIsGone) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(block_on(rt.executor(), tx.send(1)));
  // The queue is full; the next send waits until the receiver goes away and then fails.
  auto blocked = std::async(std::launch::async, [&tx = tx, &rt] { return block_on(rt.executor(), tx.send(2)); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  { auto drop = std::move(rx); }
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(tx.receiver_gone());
  int v = 3;
  EXPECT_EQ(tx.try_send(v), TrySend::closed);
}

// A producer can wait for its receiver to go away beside other waits; taking values out does
// not end that wait, dropping the receiver does.
TEST(Channel, ReceiverDroppedEndsOnlyWhenTheReceiverGoes) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(2);
  auto waiting = std::async(std::launch::async, [&tx = tx, &rt] { block_on(rt.executor(), tx.receiver_dropped()); });
  EXPECT_TRUE(block_on(rt.executor(), tx.send(1)));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto drop = std::move(rx); }
  waiting.get();
  block_on(rt.executor(), tx.receiver_dropped());  // already gone: at once
}

// A receive() that waits while its receiver object is moved away or dropped (the object itself
// destroyed under it): the moved channel still delivers, in order; the dropped one ends the wait.
TEST(Channel, AReceiveUnderWayOutlivesItsReceiverObject) {
  struct Case {
    const char* name;
    bool drop;
    std::optional<int> waiting_gets;
    std::optional<int> new_owner_gets;
  };
  const Case cases[] = {{"moved", false, 1, 2}, {"dropped", true, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    Runtime rt(1);  // one thread: the waiting receive() is suspended before the next step runs
    auto [tx, first] = make_channel<int>(4);
    auto rx = std::make_unique<ChannelReceiver<int>>(std::move(first));
    std::optional<std::optional<int>> waiting;
    auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> { waiting = co_await rx->receive(); });
    ChannelReceiver<int> new_owner;
    bool sent_1 = false, sent_2 = false;
    block_on(rt.executor(), [&]() -> asio::awaitable<void> {
      if (!c.drop) new_owner = std::move(*rx);
      rx.reset();  // the object the receive() was called on is gone
      sent_1 = co_await tx.send(1);
      sent_2 = co_await tx.send(2);
    }());
    ASSERT_TRUE(task.wait_finished(10s)) << c.name;
    EXPECT_EQ(waiting, std::optional<std::optional<int>>(c.waiting_gets)) << c.name;
    EXPECT_EQ(sent_1 && sent_2, !c.drop) << c.name;
    EXPECT_EQ(new_owner.try_receive(), c.new_owner_gets) << c.name;
  }
}

TEST(Broadcast, EveryReceiverSeesEveryValueAfterSubscribing) {
  Runtime rt(2);
  Broadcast<int> b;
  EXPECT_EQ(b.send(0), 0u);  // nobody listens: dropped, not a failure
  auto r1 = b.subscribe();
  auto r2 = b.subscribe();
  EXPECT_EQ(b.send(1), 2u);
  EXPECT_EQ(b.send(2), 2u);
  for (auto* r : {&r1, &r2}) {
    EXPECT_EQ(block_on(rt.executor(), r->receive()), BroadcastReceiver<int>::Result(1));
    EXPECT_EQ(block_on(rt.executor(), r->receive()), BroadcastReceiver<int>::Result(2));
    EXPECT_FALSE(r->try_receive().has_value());
  }
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedThenGoesOn) {
  Runtime rt(2);
  Broadcast<int> b;  // 256 kept
  auto slow = b.subscribe();
  for (int i = 0; i < 300; ++i) b.send(i);
  using R = BroadcastReceiver<int>::Result;
  EXPECT_EQ(block_on(rt.executor(), slow.receive()), R(Lagged{44}));
  for (int i = 44; i < 300; ++i) ASSERT_EQ(block_on(rt.executor(), slow.receive()), R(i));
  EXPECT_FALSE(slow.try_receive().has_value());
}

TEST(Broadcast, WaitingReceiverIsWokenAndClosedAfterTheLastSender) {
  Runtime rt(2);
  std::optional<Broadcast<int>> b(std::in_place, 4);
  auto r = b->subscribe();
  auto got = std::async(std::launch::async, [&] { return block_on(rt.executor(), r.receive()); });
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  b->send(5);
  EXPECT_EQ(got.get(), BroadcastReceiver<int>::Result(5));
  b.reset();
  EXPECT_EQ(block_on(rt.executor(), r.receive()), BroadcastReceiver<int>::Result(Closed{}));
}

}  // namespace
}  // namespace qm::runtime
