// lifecycle_test.cpp - startPLC/stopPLC sequences, the failure table, tick counting and restarts.
#include "harness.h"
#include "../platform/plat.h"
#include "../platform/plat_seam.h"

#include <chrono>
#include <thread>

using namespace plc_test;

namespace {

// Drives a freshly loaded PLC library through startPLC and stopPLC, or directly through __init and
// __run, then reads its exported variables to see what happened. Most tests use a seam build whose
// tick is set to an hour before the start, so the timer causes no scan and the count shows just
// the final scan made by stopPLC. The failure tests arm one platform call to fail before starting,
// then check the return value, the printed text and the objects left behind. The tick counting
// tests call the scan by hand, apart from the last, which lets the real timer run.
constexpr uint64_t AN_HOUR_NS = 3600ull * 1000000000ull;

// A seam build of app_kestrel whose scans only the test drives (the tick is an hour).
struct Kestrel {
    // Must stay the first member: the pointers and references below are initialised from it, and
    // they are usable only until close().
    Lib lib = load_fresh("app_kestrel", true);
    TempDir dir; // retain files land here
    decltype(&startPLC) start = PLC_FN(lib, startPLC);
    decltype(&stopPLC) stop = PLC_FN(lib, stopPLC);
    decltype(&plat_seam_fail) fail = PLC_FN(lib, plat_seam_fail);
    uint32_t &tick = PLC_VAR(lib, __tick);
    uint64_t &ticktime = PLC_VAR(lib, common_ticktime__);

    // Has to happen before start. With the load value of 20000000 ns, the timer could add scans of
    // its own and the exact tick counts below would not hold.
    Kestrel() { ticktime = AN_HOUR_NS; }
    ~Kestrel() { lib.close(); }
    // Atomic because the PLC thread may be writing the counter; relaxed is enough since no other
    // data is read on the strength of it.
    uint32_t ticks() const { return __atomic_load_n(&tick, __ATOMIC_RELAXED); }
};

struct FailureCase {
    plat_op op;
    // Calls of this kind that succeed before the failing one: with 2, debug_sem and debug_wait_sem
    // are made and python_sem fails.
    int skip;
    const char *message;
    // What startPLC returns. Failing to arm the timer prints a message but still yields 0, so it
    // counts as started.
    int32_t result;
    int sems_open; // semaphores left behind, in creation order
    bool timer;    // a timer was created
};

TEST(StartFailures, EachCreationFailurePrintsItsMessageAndLeavesWhatWasMade) {
    const FailureCase cases[] = {
        {PLAT_OP_SEM_CREATE, 0, "startPLC CreateSemaphore debug_sem error: 1001\n", 1, 0, false},
        {PLAT_OP_SEM_CREATE, 1, "startPLC CreateSemaphore debug_wait_sem error: 1001\n", 1, 1, false},
        {PLAT_OP_SEM_CREATE, 2, "startPLC CreateSemaphore python_sem error: 1001\n", 1, 2, false},
        {PLAT_OP_SEM_CREATE, 3, "startPLC CreateSemaphore python_wait_sem error: 1001\n", 1, 3, false},
        {PLAT_OP_TIMER_CREATE, 0, "CreateWaitableTimer failed (1001)\n", 1, 4, false},
        // the retain writer thread is made first, inside __init
        {PLAT_OP_THREAD_CREATE, 1, "startPLC CreateThread error: 1001\n", 1, 4, true},
        {PLAT_OP_TIMER_SET, 0, "SetWaitableTimer failed (1001)\n", 0, 4, true},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.message);
        Kestrel k;
        k.fail(c.op, c.skip, 1001);
        testing::internal::CaptureStdout();
        int32_t rc = k.start(0, nullptr);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(out, c.message);
        PlcHandle sems[] = {PLC_VAR(k.lib, debug_sem), PLC_VAR(k.lib, debug_wait_sem),
                            PLC_VAR(k.lib, python_sem), PLC_VAR(k.lib, python_wait_sem)};
        // The array follows creation order, so with sems_open 2 the handles 0 and 1 must be set
        // and 2 and 3 null.
        for (int i = 0; i < 4; i++) EXPECT_EQ(sems[i] != nullptr, i < c.sems_open) << "semaphore " << i;
        EXPECT_EQ(PLC_VAR(k.lib, PLC_timer) != nullptr, c.timer);
        EXPECT_EQ(k.ticks(), 0u); // no scan ran
        k.stop();                 // closes whatever the failed start left open
        // Only in this case does a PLC thread exist to make the final scan; the other failures
        // stop before there is one.
        if (c.op == PLAT_OP_TIMER_SET) EXPECT_EQ(k.ticks(), 1u); // the unarmed thread's final scan
        else EXPECT_EQ(k.ticks(), 0u);
    }
}

TEST(StartFailures, AFailedStartCanBeFollowedByAGoodOne) {
    Kestrel k;
    k.fail(PLAT_OP_TIMER_CREATE, 0, 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.start(0, nullptr), 1);
    testing::internal::GetCapturedStdout();
    // The armed failure fires once, so this start needs no disarming.
    EXPECT_EQ(k.start(0, nullptr), 0); // leftovers of the failed start are released first
    k.stop();
    EXPECT_EQ(k.ticks(), 1u);
}

TEST(Lifecycle, StopRunsExactlyOneFinalScanWithShutdownSet) {
    Kestrel k;
    auto force_save = PLC_FN(k.lib, ForceSaveRetainReq);
    auto set_clock = PLC_FN(k.lib, plat_seam_set_clock_ms);
    ASSERT_EQ(k.start(0, nullptr), 0);
    EXPECT_EQ(force_save(), 0);
    // Set before stop, because the final scan reads the clock: 1766397600250 ms splits into
    // 1766397600 s and 250 ms, which is 250000000 ns.
    set_clock(1766397600250LL);
    k.stop();
    EXPECT_EQ(k.ticks(), 1u);
    EXPECT_EQ(PLC_VAR(k.lib, PLC_shutdown), 1);
    EXPECT_EQ(force_save(), 1);
    IecTimespec now = PLC_VAR(k.lib, __CURRENT_TIME); // sampled by the final scan
    EXPECT_EQ(now.tv_sec, 1766397600);
    EXPECT_EQ(now.tv_nsec, 250000000);
    EXPECT_EQ(PLC_VAR(k.lib, TASK0), 1);
}

TEST(Lifecycle, RestartWithinOneLoadContinuesTheTickAndRecreatesObjects) {
    Kestrel k;
    ASSERT_EQ(k.start(0, nullptr), 0);
    PlcHandle first_timer = PLC_VAR(k.lib, PLC_timer);
    k.stop();
    EXPECT_EQ(PLC_VAR(k.lib, PLC_timer), first_timer); // handles keep their old values
    ASSERT_EQ(k.start(0, nullptr), 0);
    EXPECT_NE(PLC_VAR(k.lib, PLC_timer), first_timer);
    k.stop();
    // One final scan per start and stop pair; the second start does not reset the counter.
    EXPECT_EQ(k.ticks(), 2u);
}

TEST(Lifecycle, UnpairedCallsAreHarmless) {
    Kestrel k;
    k.stop(); // never started
    EXPECT_EQ(k.ticks(), 0u);
    ASSERT_EQ(k.start(0, nullptr), 0);
    PlcHandle timer = PLC_VAR(k.lib, PLC_timer), thread = PLC_VAR(k.lib, PLC_thread);
    EXPECT_EQ(k.start(0, nullptr), 1); // already started: changes nothing
    EXPECT_EQ(PLC_VAR(k.lib, PLC_timer), timer);
    EXPECT_EQ(PLC_VAR(k.lib, PLC_thread), thread);
    k.stop();
    k.stop();
    EXPECT_EQ(k.ticks(), 1u);
}

TEST(Lifecycle, InitLevelAndTheLoadValues) {
    Lib lib = load_fresh("app_kestrel");
    EXPECT_EQ(PLC_VAR(lib, PLC_ID), nullptr);
    EXPECT_EQ(PLC_VAR(lib, __tick), 0u);
    EXPECT_EQ(PLC_VAR(lib, __DEBUG), 0);
    EXPECT_EQ(PLC_VAR(lib, common_ticktime__), 20000000u);
    EXPECT_EQ(PLC_VAR(lib, greatest_tick_count__), 0u);
    EXPECT_EQ(PLC_VAR(lib, PLC_timer), nullptr);
    EXPECT_EQ(PLC_VAR(lib, PLC_shutdown), 0);
    EXPECT_EQ(PLC_VAR(lib, init_level), 0);
    TempDir dir;
    EXPECT_EQ(PLC_FN(lib, __init)(0, nullptr), 0);
    EXPECT_EQ(PLC_VAR(lib, init_level), 1);
    EXPECT_EQ(PLC_VAR(lib, TASK0), 0);
    // The 64-bit compare-and-swap works from load on, without a start.
    int64_t word = int64_t(0x100000000LL);
    // The low 32 bits of the word equal the expected 0, so a compare of only half the word would
    // match and store 7. The full compare fails and returns the old value.
    EXPECT_EQ(PLC_FN(lib, AtomicCompareExchange64)(&word, 0, 7), 0x100000000LL);
    EXPECT_EQ(word, 0x100000000LL);
    lib.close();
}

// Scans driven by the test: __run after config_init__, nothing started.
TEST(TickCounting, ModulusAndWrap) {
    struct Case {
        uint32_t modulus, start_tick;
        std::vector<uint32_t> ticks;
    };
    const Case cases[] = {
        {0, 0, {1, 2, 3, 4}},
        {1, 0, {0, 0, 0}},
        {3, 0, {1, 2, 0, 1, 2, 0}},
        {0, 4294967294u, {4294967295u, 0, 1}},
    };
    for (const Case &c : cases) {
        Lib lib = load_fresh("app_kestrel");
        TempDir dir;
        PLC_VAR(lib, greatest_tick_count__) = c.modulus;
        // Set before __init, which must leave it alone: the last case starts at 4294967294 and its
        // first scan has to give 4294967295, then wrap to 0.
        PLC_VAR(lib, __tick) = c.start_tick;
        PLC_FN(lib, __init)(0, nullptr);
        auto run = PLC_FN(lib, __run);
        for (uint32_t expected : c.ticks) {
            run();
            EXPECT_EQ(PLC_VAR(lib, __tick), expected) << "modulus " << c.modulus;
            EXPECT_EQ(PLC_VAR(lib, TASK0), 1); // the program runs also when the tick is 0
        }
        lib.close();
    }
}

TEST(TickCounting, ZeroCommonTickBecomesOneMillisecond) {
    Lib lib = load_fresh("app_kestrel");
    TempDir dir;
    PLC_VAR(lib, common_ticktime__) = 0;
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    EXPECT_EQ(PLC_VAR(lib, common_ticktime__), 1000000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PLC_FN(lib, stopPLC)();
    // At the 20 ms load value, 200 ms would give only about 10 scans, so passing 40 shows the
    // timer really uses the replaced period.
    EXPECT_GT(PLC_VAR(lib, __tick), 40u); // about 200 at 1 ms; tolerant of a busy machine
    lib.close();
}

} // namespace
