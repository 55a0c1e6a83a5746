// plat_concurrency_test.cpp - the Linux platform layer: semaphores, periodic timer, threads, CAS, clock.
#include "../../platform/plat.h"
#include "../../platform/plat_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;

// Gives fractional milliseconds, so limits such as 5.0 are compared without rounding. The steady
// clock keeps changes to the wall clock out of the timing checks.
double ms_since(clk::time_point t0) {
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

TEST(Semaphore, CountsUpToItsMaximumAndTryWaitFailsWhenEmpty) {
    plat_handle s = plat_sem_create(0, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(plat_sem_wait(s, PLAT_WAIT_TRY), 0);
    plat_sem_release(s);
    plat_sem_release(s); // lost: already at its maximum
    EXPECT_EQ(plat_sem_wait(s, PLAT_WAIT_TRY), 0);
    // Fails because the two releases left a count of one (0 to 1, then still 1) and the try-wait
    // above took it.
    EXPECT_NE(plat_sem_wait(s, PLAT_WAIT_TRY), 0);
    plat_sem_close(s);

    // Starts full at 2, so the try-waits go 2 to 1 to 0 and the third finds nothing.
    plat_handle two = plat_sem_create(2, 2);
    EXPECT_EQ(plat_sem_wait(two, PLAT_WAIT_TRY), 0);
    EXPECT_EQ(plat_sem_wait(two, PLAT_WAIT_TRY), 0);
    EXPECT_NE(plat_sem_wait(two, PLAT_WAIT_TRY), 0);
    plat_sem_close(two);
}

TEST(Semaphore, ClosedNullAndForgedHandlesFailAtOnce) {
    plat_handle s = plat_sem_create(1, 1);
    plat_sem_close(s);
    auto t0 = clk::now();
    // The infinite time-out is deliberate: a wait that took a dead handle for an empty semaphore
    // would hang here instead of failing.
    EXPECT_NE(plat_sem_wait(s, PLAT_WAIT_INFINITE), 0);
    EXPECT_NE(plat_sem_wait(nullptr, PLAT_WAIT_INFINITE), 0);
    EXPECT_NE(plat_sem_wait(reinterpret_cast<plat_handle>(uintptr_t(0x7FFFF01)), PLAT_WAIT_INFINITE), 0);
    EXPECT_LT(ms_since(t0), 100.0);
    plat_sem_release(s); // harmless on a closed handle
    plat_sem_close(s);
    // A new semaphore may reuse the slot; the old handle must stay dead.
    plat_handle again = plat_sem_create(1, 1);
    // The old handle is tried first. If it reached the new semaphore it would take that one's
    // single count, and both this check and the next would fail.
    EXPECT_NE(plat_sem_wait(s, PLAT_WAIT_TRY), 0);
    EXPECT_EQ(plat_sem_wait(again, PLAT_WAIT_TRY), 0);
    plat_sem_close(again);
}

TEST(Semaphore, InfiniteWaitBlocksUntilReleasedAndCloseReleasesWaiters) {
    plat_handle s = plat_sem_create(0, 1);
    // -99 marks a wait that has not returned yet; 0 would mean success.
    std::atomic<int> result{-99};
    std::thread waiter([&] { result = plat_sem_wait(s, PLAT_WAIT_INFINITE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -99); // still blocked
    plat_sem_release(s);
    waiter.join();
    EXPECT_EQ(result.load(), 0);

    // result still holds 0 from the first wait, so the nonzero check below shows that this wait
    // itself reported a failure.
    std::thread closed_waiter([&] { result = plat_sem_wait(s, PLAT_WAIT_INFINITE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    plat_sem_close(s);
    closed_waiter.join();
    EXPECT_NE(result.load(), 0);
}

TEST(Timer, DueTimeNotInTheFutureExpiresAtOnceThenEveryPeriod) {
    plat_handle t = plat_timer_create("WaitableTimer");
    ASSERT_NE(t, nullptr);
    auto t0 = clk::now();
    // The arm call reports success with a nonzero value, the reverse of the waits, where 0 is
    // success.
    ASSERT_NE(plat_timer_set(t, 0, 30), 0);
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(ms_since(t0), 15.0);
    EXPECT_EQ(plat_timer_wait(t), 0);
    // Measured from the arm, not from the first wake: the second expiry is due about 30 ms after
    // t0, and 25 leaves some slack.
    EXPECT_GT(ms_since(t0), 25.0);
    plat_timer_close(t);
}

// Missed-cycle policy: after a 50 ms stall at a 20 ms period one wait returns at once, the next
// one waits for the timer's own phase: no burst of catch-up expiries.
TEST(Timer, MissedExpiriesGiveOneWakeAndKeepThePhase) {
    plat_handle t = plat_timer_create("WaitableTimer");
    auto t0 = clk::now();
    // A negative due time is relative, in units of 100 ns: 200000 * 100 ns = 20 ms. The period is
    // in ms.
    plat_timer_set(t, -200000, 20); // first expiry after 20 ms
    ASSERT_EQ(plat_timer_wait(t), 0);
    double first = ms_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a long scan: expiries at 40, 60
    auto t1 = clk::now();
    ASSERT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(ms_since(t1), 5.0); // the missed expiries give one immediate wake
    // The stall ends near 70 ms with the expiries at 40 and 60 merged into one wake, so the next
    // is due at 80 and the gap should be about 10 ms.
    auto t2 = clk::now();
    ASSERT_EQ(plat_timer_wait(t), 0);
    double gap = ms_since(t2);
    EXPECT_GT(gap, 3.0);  // not a second catch-up wake
    EXPECT_LT(gap, 25.0); // but the next expiry of the timer's own schedule (about 80 ms)
    EXPECT_GT(first, 15.0);
    plat_timer_close(t);
}

TEST(Timer, CloseEndsAWaitInProgressAndLaterWaitsFail) {
    plat_handle t = plat_timer_create("WaitableTimer");
    plat_timer_set(t, -36000000000LL, 3600000); // an hour away
    std::atomic<int> result{-99};
    auto t0 = clk::now();
    std::thread waiter([&] { result = plat_timer_wait(t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), -99);
    plat_timer_close(t);
    waiter.join();
    EXPECT_NE(result.load(), 0);
    EXPECT_LT(ms_since(t0), 1000.0);
    EXPECT_NE(plat_timer_wait(t), 0);
    // Arming a closed timer returns 0, which is the failure value of this call.
    EXPECT_EQ(plat_timer_set(t, 0, 1), 0);
}

TEST(Timer, ReArmFromAnotherThreadActsOnTheWaitInProgress) {
    plat_handle t = plat_timer_create("WaitableTimer");
    plat_timer_set(t, -36000000000LL, 3600000);
    std::atomic<int> result{-99};
    auto t0 = clk::now();
    std::thread waiter([&] { result = plat_timer_wait(t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first arm was an hour away, so a wait that ends within the second shows that the new due
    // time reached a thread already blocked.
    plat_timer_set(t, -100000, 10); // 10 ms from now
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(ms_since(t0), 1000.0);
    plat_timer_close(t);
}

TEST(Timer, TwoTimersNeverShareExpiries) {
    plat_handle a = plat_timer_create("WaitableTimer");
    plat_handle b = plat_timer_create("WaitableTimer");
    ASSERT_NE(a, b);
    plat_timer_set(a, 0, 1000);
    plat_timer_set(b, -36000000000LL, 3600000);
    EXPECT_EQ(plat_timer_wait(a), 0);
    std::atomic<int> result{-99};
    std::thread waiter([&] { result = plat_timer_wait(b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), -99); // a's expiry did not wake b
    // Must come before the join: b's own expiry is an hour away, and only the close ends the
    // waiter.
    plat_timer_close(b);
    waiter.join();
    plat_timer_close(a);
}

TEST(Thread, RunsAndJoinsOnce) {
    // Static, so the lambda needs no capture and can convert to a plain function pointer; the
    // value 7 travels through the argument.
    static std::atomic<int> ran{0};
    static int seven = 7;
    plat_handle th = plat_thread_create([](void *arg) { ran = *static_cast<int *>(arg); }, &seven);
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(plat_thread_join(th), 0);
    EXPECT_EQ(ran.load(), 7);
    EXPECT_NE(plat_thread_join(th), 0);
    plat_thread_close(th);
    EXPECT_NE(plat_thread_join(th), 0);
}

TEST(Primitives, CompareAndSwapReturnsThePriorValue) {
    int32_t word = 0;
    EXPECT_EQ(plat_cas32(&word, 0, 1), 0);
    EXPECT_EQ(word, 1);
    // The word is 1, not the expected 0, so nothing is stored. The caller learns this from the
    // returned 1, which differs from what it expected.
    EXPECT_EQ(plat_cas32(&word, 0, 5), 1);
    EXPECT_EQ(word, 1);
}

TEST(Primitives, ClockGivesWholeMillisecondsAndTheSeamCanSetIt) {
    int32_t s, ms;
    plat_clock_now(&s, &ms);
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 999);
    EXPECT_GT(s, 1700000000);
    // Splits into 1766397600 s and 999 ms; at 999, rounding up instead of cutting off would show
    // in the seconds.
    plat_seam_set_clock_ms(1766397600999LL); // 2025-12-22 10:00:00.999 UTC
    plat_clock_now(&s, &ms);
    EXPECT_EQ(s, 1766397600);
    EXPECT_EQ(ms, 999);
    // Puts the real clock back, so that later tests in this process do not run on the fixed time.
    plat_seam_real_clock();
}

TEST(Seam, InjectedFailuresHitTheChosenCallWithTheChosenCode) {
    // The second argument is how many calls pass before the failure: with 1, the first create
    // works, the second fails with 1234 and the third works again.
    plat_seam_fail(PLAT_OP_SEM_CREATE, 1, 1234);
    plat_handle first = plat_sem_create(1, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(plat_sem_create(1, 1), nullptr);
    EXPECT_EQ(plat_last_error(), 1234);
    plat_handle third = plat_sem_create(1, 1); // one failure only
    EXPECT_NE(third, nullptr);
    plat_sem_close(first);
    plat_sem_close(third);
    plat_seam_fail(PLAT_OP_ALLOC, 0, 12);
    EXPECT_EQ(plat_alloc(4), nullptr);
    // A request for zero bytes still gives a pointer, so null keeps meaning failure.
    void *p = plat_alloc(0);
    EXPECT_NE(p, nullptr);
    plat_free(p);
    plat_seam_reset();
}

} // namespace
