// timebase_test.cpp - PLC_SetTimer's conversions, PLC_GetTime, and the real 20 ms scan timer.
#include "harness.h"
#include "../platform/plat_seam.h"

#include <chrono>
#include <thread>

using namespace plc_test;

namespace {

TEST(SetTimer, ConvertsToA100nsDueTimeAndAWholeMillisecondPeriod) {
    struct Case {
        int64_t next;
        uint64_t period;
        int64_t due_100ns;
        int32_t period_ms;
    };
    const Case cases[] = {
        {0, 20000000, 0, 20},           // expires at once
        {99, 20000000, 0, 20},          // below 100 ns: at once
        {-5000, 20000000, 50, 20},      // negative: at once (a due time not in the future)
        {150, 20000000, -1, 20},        // 100 ns
        {20000000, 20000000, -200000, 20},
        {1, 20999999, 0, 20},
        {1, 999999, 0, 1},
        {1, 0, 0, 1},
        {1, 1500000, 0, 1},
        {1, 2000000, 0, 2},
        // Periods whose millisecond count needs more than 31 bits saturate, never wrap.
        {1, 2147483646999999ull, 0, 2147483646},
        {1, 2147483647000000ull, 0, INT32_MAX},
        {1, 2147483648000000ull, 0, INT32_MAX}, // 2^31 ms
        {1, 4294967297000000ull, 0, INT32_MAX}, // 2^32 + 1 ms: would wrap to 1 ms
        {1, UINT64_MAX, 0, INT32_MAX},
    };
    Lib lib = load_fresh("app_kestrel", true);
    TempDir dir;
    PLC_VAR(lib, common_ticktime__) = 3600ull * 1000000000ull;
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    auto set_timer = PLC_FN(lib, PLC_SetTimer);
    auto sets = PLC_FN(lib, plat_seam_timer_sets);
    for (const Case &c : cases) {
        int32_t before = sets(nullptr, nullptr);
        testing::internal::CaptureStdout();
        set_timer(c.next, c.period);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        int64_t due = 0;
        int32_t period = 0;
        EXPECT_EQ(sets(&due, &period), before + 1);
        EXPECT_EQ(due, c.due_100ns) << "next " << c.next;
        EXPECT_EQ(period, c.period_ms) << "period " << c.period;
    }
    PLC_FN(lib, stopPLC)();
    lib.close();
}

TEST(SetTimer, StartArmsOneCommonTickAheadAndEveryTickAfter) {
    Lib lib = load_fresh("app_kestrel", true);
    TempDir dir;
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    int64_t due = 0;
    int32_t period = 0;
    PLC_FN(lib, plat_seam_timer_sets)(&due, &period);
    PLC_FN(lib, stopPLC)();
    EXPECT_EQ(due, -200000);
    EXPECT_EQ(period, 20);
    lib.close();
}

// A common tick beyond the signed 64-bit range: a far first expiry and the saturated period, not
// an immediate expiry and 1 ms scans.
TEST(SetTimer, HugeCommonTickSaturatesAtStart) {
    Lib lib = load_fresh("app_kestrel", true);
    TempDir dir;
    PLC_VAR(lib, common_ticktime__) = UINT64_MAX;
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    int64_t due = 0;
    int32_t period = 0;
    PLC_FN(lib, plat_seam_timer_sets)(&due, &period);
    EXPECT_EQ(due, -(INT64_MAX / 100));
    EXPECT_EQ(period, INT32_MAX);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(PLC_VAR(lib, __tick), 0u) << "no scan came";
    PLC_FN(lib, stopPLC)();
    lib.close();
}

TEST(GetTime, WholeMillisecondsNeverReachingASecond) {
    Lib lib = load_fresh("app_kestrel", true);
    auto set_clock = PLC_FN(lib, plat_seam_set_clock_ms);
    auto get_time = PLC_FN(lib, PLC_GetTime);
    struct Case {
        int64_t ms;
        int32_t sec, nsec;
    };
    const Case cases[] = {
        {1766397600999LL, 1766397600, 999000000}, // 10:00:00.999 UTC
        {1766397601000LL, 1766397601, 0},
        {1766397600001LL, 1766397600, 1000000},
    };
    for (const Case &c : cases) {
        set_clock(c.ms);
        IecTimespec t{-1, -1};
        get_time(&t);
        EXPECT_EQ(t.tv_sec, c.sec);
        EXPECT_EQ(t.tv_nsec, c.nsec);
    }
    PLC_FN(lib, plat_seam_real_clock)();
    for (int i = 0; i < 1000; i++) {
        IecTimespec t;
        get_time(&t);
        ASSERT_EQ(t.tv_nsec % 1000000, 0);
        ASSERT_GE(t.tv_nsec, 0);
        ASSERT_LT(t.tv_nsec, 1000000000);
    }
    lib.close();
}

// The one real-time test of the scan: about a second of the real 20 ms timer, tolerant bounds.
TEST(RealTime, TwentyMillisecondScansForAboutASecond) {
    Lib lib = load_fresh("app_kestrel");
    TempDir dir;
    uint32_t &tick = PLC_VAR(lib, __tick);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    while (__atomic_load_n(&tick, __ATOMIC_RELAXED) == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto read_at = std::chrono::steady_clock::now();
    uint32_t before_stop = __atomic_load_n(&tick, __ATOMIC_RELAXED);
    PLC_FN(lib, stopPLC)();
    // Regular scans may still come between that read and the stop taking effect.
    double window_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - read_at).count();
    uint32_t may_come = uint32_t(window_ms / 20.0) + 1;
    EXPECT_GT(first_ms, 10.0); // the first scan comes one tick after the start
    EXPECT_LT(first_ms, 200.0);
    EXPECT_GE(before_stop, 35u); // about 50
    EXPECT_LE(before_stop, 60u);
    EXPECT_GE(PLC_VAR(lib, __tick), before_stop + 1); // the final scan
    EXPECT_LE(PLC_VAR(lib, __tick), before_stop + 1 + may_come);
    EXPECT_EQ(PLC_VAR(lib, PLC_shutdown), 1);
    lib.close();
}

} // namespace
