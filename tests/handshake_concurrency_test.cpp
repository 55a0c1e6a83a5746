// handshake_concurrency_test.cpp - waits that block until another thread signals, and the handshakes under load.
#include "handshake_harness.h"

#include <vector>

using namespace plc_test;

namespace {

// Preset for output arguments, unlike the small ticks these tests expect, so a matching value
// proves that the call stored it.
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

using Blocking = StartedPlc;

TEST_F(Blocking, WaitDebugDataSleepsUntilATransfer) {
    api->run();
    api->run();
    uint32_t out = UNTOUCHED;
    // The call runs on its own thread and writes out through the reference. Read out after
    // returned(), whose future orders that write before the read.
    BlockingCall wait([&] { return api->wait_debug(&out); });
    ASSERT_TRUE(wait.blocked());
    api->initiate();
    EXPECT_EQ(wait.returned(), 0);
    EXPECT_EQ(out, 2u);
}

// Signals do not add up: the transfers at ticks 0 and 1 leave one wake-up, which reports the later
// tick, 1. The next wait needs a new transfer, made here at tick 2.
TEST_F(Blocking, AfterTwoTransfersTheSecondWaitSleeps) {
    api->initiate();
    api->run();
    api->initiate();
    uint32_t out = UNTOUCHED;
    EXPECT_EQ(at_once([&] { return api->wait_debug(&out); }), 0);
    EXPECT_EQ(out, 1u);
    BlockingCall second([&] { return api->wait_debug(&out); });
    ASSERT_TRUE(second.blocked());
    api->run();
    api->initiate();
    EXPECT_EQ(second.returned(), 0);
    EXPECT_EQ(out, 2u);
}

// The pending signal is a flag, not a count: two signals release one wait.
TEST_F(Blocking, AfterTwoPythonSignalsTheSecondWaitSleeps) {
    api->unblock_py();
    api->unblock_py();
    EXPECT_EQ(at_once([&] { return api->wait_py(); }), 0);
    BlockingCall second([&] { return api->wait_py(); });
    ASSERT_TRUE(second.blocked());
    api->unblock_py();
    EXPECT_EQ(second.returned(), 0);
}

// The lock is taken on the helper thread and released from the test thread, so it must not be tied
// to the thread that took it.
TEST_F(Blocking, LockPythonSleepsWhileTheScanSideHoldsTheLock) {
    ASSERT_EQ(api->try_lock_py(), 1);
    BlockingCall lock([&] { return api->lock_py(); });
    ASSERT_TRUE(lock.blocked());
    api->unlock_py();
    EXPECT_EQ(lock.returned(), 0);
    EXPECT_EQ(api->try_lock_py(), 0); // the host side holds it now
    api->unlock_py();
}

TEST_F(Blocking, SuspendDebugSleepsUntilTheScanLeavesTheSection) {
    api->resume();
    ASSERT_EQ(api->try_enter(), 1);
    BlockingCall hold([&] { return api->suspend(0); });
    ASSERT_TRUE(hold.blocked());
    // Leaving hands the section to the sleeping suspend, so try_enter fails until resume gives it
    // back.
    api->leave();
    EXPECT_EQ(hold.returned(), 0);
    EXPECT_EQ(api->try_enter(), 0); // the host holds it
    api->resume();
    EXPECT_EQ(api->try_enter(), 1);
    api->leave();
}

TEST_F(Blocking, StopWakesBlockedDebugAndPythonWaitersWithSuccess) {
    api->run();
    uint32_t out = UNTOUCHED;
    BlockingCall debug([&] { return api->wait_debug(&out); });
    BlockingCall python([&] { return api->wait_py(); });
    ASSERT_TRUE(debug.blocked());
    ASSERT_TRUE(python.blocked());
    // The one scan above made the tick 1 and the final scan at stop makes it 2. The fixture's stop
    // also clears running, so TearDown does not stop a second time.
    stop();
    EXPECT_EQ(debug.returned(), 0);
    EXPECT_EQ(python.returned(), 0);
    EXPECT_EQ(out, 2u); // the final scan's tick, recorded by the cleanup transfer
    // Once closed, the waits fail at once and the tick is still stored.
    out = UNTOUCHED;
    EXPECT_EQ(at_once([&] { return api->wait_debug(&out); }), 1);
    EXPECT_EQ(out, 2u);
}

// The scan thread, a host debug thread, a host Python thread and the control thread all at work
// for a short while (real time, so only orderings are checked, not counts).
TEST(HandshakeLoad, ScanAndHostThreadsMeetOnlyThroughTheHandshakes) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    HandshakeApi api(lib);
    // 2,000,000 ns, a scan every 2 ms, set before start.
    PLC_VAR(lib, common_ticktime__) = 2ull * 1000 * 1000;
    ASSERT_EQ(api.start(0, nullptr), 0);
    api.resume();

    // ticks and last_result are plain because they are read after the join; transfers is atomic
    // because the control thread polls it meanwhile.
    std::vector<uint32_t> ticks;
    std::atomic<int> transfers{0};
    int32_t last_result = -1;
    std::thread debug_thread([&] {
        for (;;) {
            uint32_t tick = 0, size = UNTOUCHED;
            void *buffer = nullptr;
            last_result = api.get_debug(&tick, &size, &buffer);
            if (last_result != 0) return;
            ticks.push_back(tick);
            transfers++;
            // Without this the buffer stays busy and no later scan can publish a trace.
            api.free_debug();
        }
    });
    std::atomic<int> python_rounds{0};
    std::thread python_thread([&] {
        for (;;) {
            // Stop can catch this thread at either call, so both failures end the loop. The lock
            // is released before the wait, leaving it free for the scan side during the sleep.
            if (api.lock_py() != 0) return;
            api.unlock_py();
            python_rounds++;
            if (api.wait_py() != 0) return;
        }
    });
    auto log = PLC_FN(lib, LogMessage);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(api.suspend(0), 0);
        api.resume();
        EXPECT_EQ(api.suspend(1), 0);
        api.resume();
        log(3, "control", 7);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // Both host threads have been served at least once before the stop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A timeout just ends the loop; the checks on ticks and python_rounds below then fail.
    while ((transfers == 0 || python_rounds == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must come before the joins: both threads loop until stop makes their calls fail.
    api.stop();
    debug_thread.join();
    python_thread.join();
    EXPECT_EQ(last_result, 1);
    ASSERT_FALSE(ticks.empty());
    // Equal neighbours are allowed, since the cleanup transfer can repeat the final scan's tick.
    for (size_t i = 1; i < ticks.size(); i++) EXPECT_LE(ticks[i - 1], ticks[i]);
    EXPECT_LE(ticks.back(), api.ticks());
    EXPECT_GE(python_rounds.load(), 1);
    EXPECT_EQ(PLC_FN(lib, GetLogCount)(3), 20u);
    // Closed after the joins, as the threads run library code.
    lib.close();
}

TEST(CompareExchangeLoad, EveryIncrementFromEveryThreadLands) {
    Lib lib = load_fresh("app_kestrel");
    auto cas32 = PLC_FN(lib, AtomicCompareExchange);
    auto cas64 = PLC_FN(lib, AtomicCompareExchange64);
    constexpr int THREADS = 4, ROUNDS = 5000;
    int32_t word32 = 0;
    int64_t word64 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; i++) {
                // A failed exchange returns the value it found, which becomes the next expected
                // value.
                int32_t seen = __atomic_load_n(&word32, __ATOMIC_RELAXED), prior;
                while ((prior = cas32(&word32, seen, seen + 1)) != seen) seen = prior;
                // Both halves change at once; a torn update would break the final pair.
                int64_t old = cas64(&word64, 0, 0), before;
                while ((before = cas64(&word64, old, old + 0x100000001)) != old) old = before;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(word32, THREADS * ROUNDS);
    // 4 threads times 5000 rounds leave 20000 in both the upper and the lower 32 bits.
    EXPECT_EQ(word64, int64_t(THREADS * ROUNDS) * 0x100000001);
    lib.close();
}

} // namespace
