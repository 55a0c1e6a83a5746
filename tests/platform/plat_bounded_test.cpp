// plat_bounded_test.cpp - the scan's platform calls finish whatever another thread is frozen in; expiry times; real-time threads.
#include "../../platform/plat.h"
#include "../../platform/plat_seam.h"

#include <gtest/gtest.h>

#include "../harness.h"
#include "../seam_freezer.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The failure codes of a time-out and of a closed handle: errno values on Linux, Win32 error
// codes (WAIT_TIMEOUT, ERROR_INVALID_HANDLE) on Windows.
const int32_t TIMED_OUT = plc_test::on_windows ? 258 : ETIMEDOUT;
const int32_t CLOSED = plc_test::on_windows ? 6 : EBADF;

using plc_test::Freezer;

// Freezes a thread of this test inside fn at `point`; see Freezer.
std::thread freeze_in(int32_t point, std::function<void()> fn) {
    return Freezer::freeze_in(plat_seam_hook, point, fn);
}

// Lets it go and clears the hook.
void release(std::thread &t) {
    Freezer::let_go(t);
    plat_seam_reset();
}

// Runs fn on another thread and reports whether it returned within a generous bound (a call that
// waited for the frozen thread would not return before the release).
bool returns_while_frozen(std::function<void()> fn) {
    auto done = std::async(std::launch::async, fn);
    bool in_time = done.wait_for(2s) == std::future_status::ready;
    return in_time;
}

// A thread frozen inside a release (count raised, waiter not yet woken) or inside a blocking wait
// that took its count: try-waits and releases of other threads still complete at once.
TEST(Bounded, TryWaitAndReleaseNeverWaitForAThreadFrozenInAnotherCall) {
    struct Case {
        const char *name;
        int32_t point;
        int32_t initial;
        bool frozen_waits; // the frozen thread is in a blocking wait, else in a release
    };
    const Case cases[] = {
        {"release", PLAT_SEAM_SEM_RELEASE, 0, false},
        {"wait", PLAT_SEAM_SEM_TAKEN, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plat_handle s = plat_sem_create(c.initial, 1);
        std::thread frozen = freeze_in(c.point, [&] {
            if (c.frozen_waits)
                plat_sem_wait(s, PLAT_WAIT_INFINITE);
            else
                plat_sem_release(s);
        });
        ASSERT_TRUE(Freezer::frozen.load());
        // The frozen call's effect is already visible; the others' calls go on around it.
        std::atomic<int> took{-1}, again{-1}, after_release{-1};
        EXPECT_TRUE(returns_while_frozen([&] {
            took = plat_sem_wait(s, PLAT_WAIT_TRY);
            plat_sem_release(s);
            plat_sem_release(s); // at its maximum: lost
            again = plat_sem_wait(s, PLAT_WAIT_TRY);
            after_release = plat_sem_wait(s, PLAT_WAIT_TRY);
        }));
        EXPECT_EQ(took.load(), c.frozen_waits ? TIMED_OUT : 0);
        EXPECT_EQ(again.load(), 0);
        EXPECT_NE(after_release.load(), 0);
        release(frozen);
        plat_sem_close(s);
    }
}

TEST(Bounded, CompareAndSwapDoesNotWaitForAThreadFrozenInOne) {
    int32_t word = 0;
    std::thread frozen = freeze_in(PLAT_SEAM_CAS, [&] { plat_cas32(&word, 5, 6); });
    ASSERT_TRUE(Freezer::frozen.load());
    std::atomic<int32_t> prior{-1};
    EXPECT_TRUE(returns_while_frozen([&] { prior = plat_cas32(&word, 0, 1); }));
    EXPECT_EQ(prior.load(), 0);
    release(frozen);
    EXPECT_EQ(word, 1);
}

// Host-side waits keep blocking: a time-out in ms ends the wait with a failure after about that
// long; a release ends it at once with success.
TEST(Bounded, TimedWaitFailsAfterItsTimeOutAndSucceedsOnARelease) {
    plat_handle s = plat_sem_create(0, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(plat_sem_wait(s, 40), TIMED_OUT);
    double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 39.0);
    EXPECT_LT(waited, 2000.0);
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        plat_sem_release(s);
    });
    EXPECT_EQ(plat_sem_wait(s, 10000), 0);
    releaser.join();
    plat_sem_close(s);
}

// A re-arm between the wait's poll and its read empties the expiry count: the wait polls again
// instead of blocking in the read, and a close then ends it. A close at that instant does not
// lose the expiry already seen; the next wait fails.
TEST(Bounded, ReArmOrCloseBetweenPollAndReadNeverBlocksTheWait) {
    struct Case {
        const char *name;
        bool rearm, close_in_hook;
        int32_t first_result;
    };
    const Case cases[] = {
        {"re-arm far away, then close", true, false, CLOSED},
        {"close", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        static plat_handle timer;
        static const Case *current;
        timer = plat_timer_create("WaitableTimer");
        current = &c;
        plat_timer_set(timer, 0, 3600000);
        plat_seam_hook(PLAT_SEAM_TIMER_POLLED, [](int32_t) {
            if (current->rearm) plat_timer_set(timer, -36000000000LL, 3600000);
            if (current->close_in_hook) plat_timer_close(timer);
        });
        std::future<int32_t> wait = std::async(std::launch::async, [] { return plat_timer_wait(timer); });
        if (c.rearm) {
            ASSERT_EQ(wait.wait_for(100ms), std::future_status::timeout) << "an expiry that was re-armed away";
            plat_seam_reset();
            plat_timer_close(timer);
        }
        ASSERT_EQ(wait.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(wait.get(), c.first_result);
        EXPECT_NE(plat_timer_wait(timer), 0);
        plat_seam_reset();
    }
}

int64_t ms(int64_t n) { return n * 1000000; }

// A wake tells the scheduled time of the expiry it serves and how many it covers.
TEST(Bounded, AWakeReportsTheScheduledExpiryAndTheMissedOnes) {
    plat_handle t = plat_timer_create("WaitableTimer");
    int64_t armed = plat_monotonic_ns();
    ASSERT_NE(plat_timer_set(t, -100000, 20), 0); // 10 ms, then every 20 ms
    plat_expiry e{};
    ASSERT_EQ(plat_timer_wait_expiry(t, &e), 0);
    EXPECT_EQ(e.expiries, 1u);
    EXPECT_GE(e.due_ns, armed + ms(10));
    EXPECT_LT(e.due_ns, armed + ms(10) + ms(10)); // the arm itself came soon after `armed`
    EXPECT_GE(e.woke_ns, e.due_ns);
    int64_t first_due = e.due_ns;

    std::this_thread::sleep_for(70ms); // a long scan: 3 or more expiries pass
    ASSERT_EQ(plat_timer_wait_expiry(t, &e), 0);
    EXPECT_GE(e.expiries, 3u);
    // Measured from the oldest of them, the next one on the timer's own schedule; the latest one
    // passed less than a period before the wake.
    EXPECT_EQ(e.due_ns, first_due + ms(20));
    int64_t latest = e.due_ns + int64_t(e.expiries - 1) * ms(20);
    EXPECT_LE(latest, e.woke_ns);
    EXPECT_GT(latest, e.woke_ns - ms(20));
    ASSERT_EQ(plat_timer_wait_expiry(t, &e), 0);
    EXPECT_EQ(e.expiries, 1u);

    // A re-arm starts a new schedule.
    int64_t rearmed = plat_monotonic_ns();
    plat_timer_set(t, 0, 1000);
    ASSERT_EQ(plat_timer_wait_expiry(t, &e), 0);
    EXPECT_GE(e.due_ns, rearmed - 1);
    EXPECT_LE(e.due_ns, e.woke_ns);
    plat_timer_close(t);
}

// A real-time thread gets its policy and CPU, or runs with the default and says what it lost.
TEST(Bounded, RealTimeThreadGetsItsPolicyOrRunsWithTheDefault) {
    static plc_test::ThreadScheduling seen;
    auto probe = [](void *) { seen = plc_test::current_thread_scheduling(); };
    const uint64_t mine = plc_test::process_cpus();
    ASSERT_NE(mine, 0u);
    int cpu = 0;
    while (!(mine >> cpu & 1)) cpu++;

    plat_rt_refusal refused{-1, -1};
    plat_handle th = plat_thread_create_rt(probe, nullptr, 80, cpu, &refused);
    ASSERT_NE(th, nullptr);
    ASSERT_EQ(plat_thread_join(th), 0);
    plat_thread_close(th);
    if (refused.policy_error == 0) {
        EXPECT_TRUE(seen.real_time);
        if (!plc_test::on_windows) { // Windows has one time-critical level
            EXPECT_EQ(seen.priority, 80);
        }
    } else {
        EXPECT_EQ(refused.policy_error, EPERM);
        EXPECT_FALSE(seen.real_time);
    }
    EXPECT_EQ(refused.cpu_error, 0);
    EXPECT_EQ(seen.cpus, uint64_t(1) << cpu);

    // A CPU that does not exist is dropped; the thread runs where it may.
    th = plat_thread_create_rt(probe, nullptr, 0, 100000, &refused);
    ASSERT_NE(th, nullptr);
    ASSERT_EQ(plat_thread_join(th), 0);
    plat_thread_close(th);
    EXPECT_EQ(refused.policy_error, 0);
    EXPECT_NE(refused.cpu_error, 0);
    EXPECT_FALSE(seen.real_time);
    EXPECT_EQ(seen.cpus, mine);
}

} // namespace
