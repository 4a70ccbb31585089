#include "nimbrel/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

static_assert(!std::is_default_constructible_v<Context>, "a context is never absent");

const char* const kCanceled = "context canceled";
const char* const kDeadline = "context deadline exceeded";

// Waits (with a generous bound, to show it does not hang) until `ctx` is done.
bool EventuallyDone(const Context& ctx) {
  auto giveUp = Context::Clock::now() + 2s;
  while (!ctx.Done()) {
    if (Context::Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ContextTest, BackgroundNeverFinishes) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelFinishesTheContextOnceAndForAll) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), kCanceled);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), kCanceled);
}

TEST(ContextTest, ParentFinishesItsChildrenButNotTheOtherWayRound) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), kCanceled);

  auto [sibling, cancelSibling] = WithCancel(parent);
  EXPECT_FALSE(sibling.Done());
  cancelParent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().message(), kCanceled);
  cancelSibling();
  cancelGrandchild();
}

TEST(ContextTest, DeadlinePassing) {
  auto [past, cancelPast] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err().message(), kDeadline);

  auto [zero, cancelZero] = WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(zero.Done());
  EXPECT_EQ(zero.Err().message(), kDeadline);

  auto [soon, cancelSoon] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(soon.Done());
  EXPECT_TRUE(soon.Err().ok());
  ASSERT_TRUE(EventuallyDone(soon));
  EXPECT_EQ(soon.Err().message(), kDeadline);

  // The parent's deadline reaches a child that has none of its own.
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = WithCancel(parent);
  ASSERT_TRUE(EventuallyDone(child));
  EXPECT_EQ(child.Err().message(), kDeadline);
  cancelPast();
  cancelZero();
  cancelSoon();
  cancelParent();
  cancelChild();
}

// A timeout past either end of the clock's range stops at that end instead of wrapping
// round to the other side.
TEST(ContextTest, AFarTimeoutSaturates) {
  using Clock = Context::Clock;
  auto [never, cancelNever] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(never.Done());
  EXPECT_TRUE(never.Err().ok());
  EXPECT_EQ(never.Deadline(), Clock::time_point::max());

  auto [longAgo, cancelLongAgo] = WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_TRUE(longAgo.Done());
  EXPECT_EQ(longAgo.Err().message(), kDeadline);
  EXPECT_LT(*longAgo.Deadline(), Clock::now());
  cancelNever();
  cancelLongAgo();
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  auto early = Context::Clock::now() + 1h;
  auto late = early + 1h;
  auto [parent, cancelParent] = WithDeadline(Context::Background(), early);
  auto [later, cancelLater] = WithDeadline(parent, late);
  auto [plain, cancelPlain] = WithCancel(parent);
  EXPECT_EQ(parent.Deadline(), early);
  EXPECT_EQ(later.Deadline(), early);
  EXPECT_EQ(plain.Deadline(), early);

  auto [earlier, cancelEarlier] = WithDeadline(later, early - 1s);
  EXPECT_EQ(earlier.Deadline(), early - 1s);
  cancelParent();
  cancelLater();
  cancelPlain();
  cancelEarlier();
}

TEST(ContextTest, WhatHappenedFirstDecidesTheError) {
  // Cancelled before the deadline: stays "canceled" after the deadline has passed too.
  auto [first, cancelFirst] = WithTimeout(Context::Background(), 30ms);
  cancelFirst();
  EXPECT_EQ(first.Err().message(), kCanceled);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.Err().message(), kCanceled);

  // Past the deadline: a later cancel changes nothing.
  auto [second, cancelSecond] = WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
  cancelSecond();
  EXPECT_EQ(second.Err().message(), kDeadline);

  // A parent cancelled before the child's deadline passed.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 30ms);
  cancelParent();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(child.Err().message(), kCanceled);
  cancelChild();
}

TEST(ContextTest, CancelFromManyThreadsIsSeenEverywhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(ctx);
  const Context& watched = child;  // older compilers cannot capture a structured binding
  std::atomic<bool> go{false};
  std::atomic<int> sawDone{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i, cancel = cancel] {
      while (!go.load()) std::this_thread::yield();
      if (i % 2 == 0) cancel();
      if (EventuallyDone(watched) && watched.Err().message() == kCanceled) ++sawDone;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(sawDone.load(), 8);
  cancelChild();
}

// A chain as long as a careless loop makes: dropping it releases one state after another,
// without a frame per link (the default stack holds far fewer than a million frames); its
// end still sees a cancel at the root.
TEST(ContextTest, DroppingAVeryLongChainKeepsTheStack) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  {
    Context ctx = root;
    for (int i = 0; i < 1'000'000; ++i) ctx = WithCancel(ctx).first;
    cancelRoot();
    EXPECT_EQ(ctx.Err().message(), kCanceled);
  }
  EXPECT_TRUE(root.Done());
}

TEST(ContextTest, OnCancelCallsOnceWhicheverOfTheChainIsCancelled) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  std::atomic<int> calls{0};
  CancelWatch watch = child.OnCancel([&] { ++calls; });
  cancelParent();
  cancelChild();
  EXPECT_EQ(calls, 1);

  // Already cancelled: called before OnCancel returns.
  CancelWatch late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);

  // Withdrawn, or only past its deadline: never called.
  auto [other, cancelOther] = WithCancel(Context::Background());
  {
    CancelWatch dropped = other.OnCancel([&] { ++calls; });
  }
  cancelOther();
  auto [expired, unused] = WithTimeout(Context::Background(), 1ms);
  CancelWatch byDeadline = expired.OnCancel([&] { ++calls; });
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(calls, 2);
  // The background is never cancelled and keeps nothing.
  CancelWatch never = Context::Background().OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nimbrel
