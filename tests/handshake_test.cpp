// handshake_test.cpp - the debug section, the debug and Python signals and locks, and compare-and-swap.
#include "handshake_harness.h"

using namespace plc_test;

namespace {

constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

TEST(HandshakeLoad, FlagsStartAtZeroAndEveryWaitFailsBeforeStart) {
    Lib lib = load_fresh("app_kestrel");
    HandshakeApi api(lib);
    EXPECT_EQ(api.debug(), 0);
    EXPECT_EQ(api.last_transfer_tick(), 0u);
    // No semaphore exists yet: tries are not taken, waits fail at once.
    EXPECT_EQ(api.try_enter(), 0);
    EXPECT_EQ(api.try_lock_py(), 0);
    uint32_t out = UNTOUCHED;
    EXPECT_EQ(at_once([&] { return api.wait_debug(&out); }), 1);
    EXPECT_EQ(out, 0u); // the tick is stored even though the wait failed
    auto lock = at_once([&] { return api.lock_py(); });
    ASSERT_TRUE(lock.has_value());
    EXPECT_NE(*lock, 0);
    auto wait = at_once([&] { return api.wait_py(); });
    ASSERT_TRUE(wait.has_value());
    EXPECT_NE(*wait, 0);
    lib.close();
}

using DebugSection = StartedPlc;

TEST_F(DebugSection, TracingOffRefusesTheSectionAndLeavesItFree) {
    ASSERT_EQ(api->debug(), 0);
    EXPECT_EQ(api->try_enter(), 0);
    // Free: the host takes it at once, and then holds it.
    EXPECT_EQ(at_once([&] { return api->suspend(0); }), 0);
    EXPECT_EQ(api->debug(), 1);
    EXPECT_EQ(api->try_enter(), 0);
    api->resume();
    EXPECT_EQ(api->debug(), 1);
    EXPECT_EQ(api->try_enter(), 1);
    EXPECT_EQ(api->try_enter(), 0); // held by the first caller
    api->leave();
    EXPECT_EQ(api->try_enter(), 1);
    api->leave();
}

TEST_F(DebugSection, NonZeroDisableSwitchesTracingOffAndFreesTheSection) {
    for (int32_t disable : {5, 1, -1}) {
        SCOPED_TRACE(disable);
        api->resume();
        ASSERT_EQ(api->try_enter(), 1);
        api->leave();
        EXPECT_EQ(at_once([&] { return api->suspend(disable); }), 0);
        EXPECT_EQ(api->debug(), 0);
        EXPECT_EQ(api->try_enter(), 0);
        // The section is free again: a hold is taken at once.
        EXPECT_EQ(at_once([&] { return api->suspend(0); }), 0);
        EXPECT_EQ(api->try_enter(), 0);
        api->resume();
    }
}

TEST_F(DebugSection, ResumeWithoutHoldSetsTracingAndTheLostReleaseKeepsOneEntry) {
    api->resume();
    api->resume();
    EXPECT_EQ(api->debug(), 1);
    EXPECT_EQ(api->try_enter(), 1);
    EXPECT_EQ(api->try_enter(), 0); // the releases did not count up
    api->leave();
    EXPECT_EQ(api->try_enter(), 1);
    api->leave();
}

TEST_F(DebugSection, ScanPublishesOnlyWhileTheHostDoesNotHoldTheSection) {
    api->resume();
    EXPECT_EQ(at_once([&] { return api->suspend(0); }), 0);
    uint32_t before = api->last_transfer_tick();
    api->run();
    EXPECT_EQ(api->last_transfer_tick(), before); // no transfer: the scan could not enter
    api->resume();
    api->run();
    EXPECT_EQ(api->last_transfer_tick(), api->ticks());
    uint32_t out = UNTOUCHED;
    EXPECT_EQ(at_once([&] { return api->wait_debug(&out); }), 0);
    EXPECT_EQ(out, api->ticks());
    // The scan left the section.
    EXPECT_EQ(api->try_enter(), 1);
    api->leave();
    api->free_debug();
}

TEST_F(DebugSection, TwoTransfersWakeOneWaitWithTheSecondTick) {
    api->run();
    api->initiate();
    uint32_t first = api->ticks();
    EXPECT_EQ(api->last_transfer_tick(), first);
    api->run();
    api->initiate();
    uint32_t out = UNTOUCHED;
    EXPECT_EQ(at_once([&] { return api->wait_debug(&out); }), 0);
    EXPECT_EQ(out, first + 1);
}

using PythonHandshake = StartedPlc;

TEST_F(PythonHandshake, LockIsTakenOnceAndExtraReleasesAreLost) {
    EXPECT_EQ(api->try_lock_py(), 1);
    EXPECT_EQ(api->try_lock_py(), 0);
    api->unlock_py();
    EXPECT_EQ(at_once([&] { return api->lock_py(); }), 0);
    EXPECT_EQ(api->try_lock_py(), 0);
    api->unlock_py();
    api->unlock_py(); // at its maximum: lost
    EXPECT_EQ(api->try_lock_py(), 1);
    EXPECT_EQ(api->try_lock_py(), 0);
    api->unlock_py();
}

TEST_F(PythonHandshake, ScanTakesAndReturnsTheFreeLockAndSkipsAHeldOne) {
    api->run();
    EXPECT_EQ(api->try_lock_py(), 1); // the scan gave it back
    api->run();                      // the host holds it now
    EXPECT_EQ(api->try_lock_py(), 0);
    api->unlock_py();
    EXPECT_EQ(api->try_lock_py(), 1);
    api->unlock_py();
}

TEST_F(PythonHandshake, TwoSignalsWakeOneWait) {
    api->unblock_py();
    api->unblock_py();
    EXPECT_EQ(at_once([&] { return api->wait_py(); }), 0);
}

using AfterStop = StartedPlc;

TEST_F(AfterStop, WaitsFailAtOnceAndTheTickIsStillStored) {
    api->resume();
    for (int i = 0; i < 3; i++) api->run(); // the first publishes, the others find the buffer busy
    stop();                                 // one final scan, then the cleanup transfer
    ASSERT_EQ(api->ticks(), 4u);
    EXPECT_EQ(api->last_transfer_tick(), 4u);
    uint32_t out = UNTOUCHED;
    EXPECT_EQ(at_once([&] { return api->wait_debug(&out); }), 1);
    EXPECT_EQ(out, 4u);
    auto wait = at_once([&] { return api->wait_py(); });
    ASSERT_TRUE(wait.has_value());
    EXPECT_NE(*wait, 0);
    auto lock = at_once([&] { return api->lock_py(); });
    ASSERT_TRUE(lock.has_value());
    EXPECT_NE(*lock, 0);
    EXPECT_EQ(api->try_lock_py(), 0);
    EXPECT_EQ(api->debug(), 1); // stop does not reset tracing
    EXPECT_EQ(api->try_enter(), 0);
    EXPECT_EQ(at_once([&] { return api->suspend(0); }), 0);
    EXPECT_EQ(at_once([&] { return api->suspend(7); }), 0);
    EXPECT_EQ(api->debug(), 0);
}

struct Cas32Case {
    int32_t word, expected, replacement, prior, after;
};

TEST(CompareExchange, ThirtyTwoBitsReturnThePriorValue) {
    Lib lib = load_fresh("app_kestrel");
    auto cas = PLC_FN(lib, AtomicCompareExchange);
    const Cas32Case cases[] = {
        {0, 0, 1, 0, 1},                          // swapped
        {1, 0, 1, 1, 1},                          // the same call again: unchanged
        {7, 8, 9, 7, 7},                          // mismatch leaves the word
        {-5, -5, 12, -5, 12},                     // negative values
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
    };
    for (const Cas32Case &c : cases) {
        int32_t word = c.word;
        EXPECT_EQ(cas(&word, c.expected, c.replacement), c.prior) << c.word << " " << c.expected;
        EXPECT_EQ(word, c.after) << c.word << " " << c.expected;
    }
    lib.close();
}

struct Cas64Case {
    int64_t word, expected, replacement, prior, after;
};

TEST(CompareExchange, SixtyFourBitsCompareAllBitsBeforeAnyStart) {
    Lib lib = load_fresh("app_kestrel"); // its critical section is ready from load
    auto cas = PLC_FN(lib, AtomicCompareExchange64);
    const int64_t low = 0x0000000000000005, high_differs = 0x0000000100000005;
    const int64_t low_differs = 0x0000000100000006, big = 0x7EDCBA9876543210;
    const Cas64Case cases[] = {
        {high_differs, low, big, high_differs, high_differs}, // differs only in the upper half
        {high_differs, low_differs, big, high_differs, high_differs}, // only in the lower half
        {high_differs, high_differs, big, high_differs, big},
        {big, big, -1, big, -1},
        {-1, -1, 0, -1, 0},
        {0, 0, INT64_MIN, 0, INT64_MIN},
    };
    for (const Cas64Case &c : cases) {
        int64_t word = c.word;
        EXPECT_EQ(cas(&word, c.expected, c.replacement), c.prior) << std::hex << c.word << " " << c.expected;
        EXPECT_EQ(word, c.after) << std::hex << c.word << " " << c.expected;
    }
    lib.close();
}

} // namespace
