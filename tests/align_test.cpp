// align_test.cpp - tick alignment on a manual clock: calibration, re-arming and the cases around it.
#include "harness.h"

#include "../platform/plat_seam.h"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

constexpr int64_t T0 = 1700000000000; // ms since 1970: a plain wall-clock time for the manual clock
constexpr int64_t MS = 1000000;       // ns

// One loaded seam library with the exports that alignment uses, bound by name.
struct Plc {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel", true);
    decltype(&align_tick) align = PLC_FN(lib, align_tick);
    decltype(&__init) init = PLC_FN(lib, __init);
    decltype(&__cleanup) cleanup = PLC_FN(lib, __cleanup);
    decltype(&PLC_timer_notify) notify = PLC_FN(lib, PLC_timer_notify);
    decltype(&startPLC) start = PLC_FN(lib, startPLC);
    decltype(&stopPLC) stop = PLC_FN(lib, stopPLC);
    decltype(&PLC_SetTimer) set_timer = PLC_FN(lib, PLC_SetTimer);
    decltype(&plat_seam_set_clock_ms) set_clock = PLC_FN(lib, plat_seam_set_clock_ms);
    decltype(&plat_seam_timer_sets) timer_sets = PLC_FN(lib, plat_seam_timer_sets);
    int32_t &calibration_count = PLC_VAR(lib, calibration_count);
    IecTimespec &cal_begin = PLC_VAR(lib, cal_begin);
    int64_t &Tsync = PLC_VAR(lib, Tsync);
    int32_t &Nticks = PLC_VAR(lib, Nticks);
    int64_t &FreqCorr = PLC_VAR(lib, FreqCorr);
    uint32_t &last_tick = PLC_VAR(lib, last_tick);
    uint32_t &tick = PLC_VAR(lib, __tick);
    uint32_t &greatest_tick_count = PLC_VAR(lib, greatest_tick_count__);
    uint64_t &common_ticktime = PLC_VAR(lib, common_ticktime__);

    Plc() { PLC_FN(lib, plat_seam_reset)(); }
    ~Plc() { lib.close(); }

    // One scan as the scan thread makes it, with the clock at `ms`: __CURRENT_TIME, then __run.
    void scan_at(int64_t ms) {
        set_clock(ms);
        notify();
    }
    void align_at(int64_t ms, int32_t phase) {
        set_clock(ms);
        align(phase);
    }
    // `intervals` calibration calls, the first at `from`, spread evenly before `from + span`.
    void calibrate(int64_t from, int32_t intervals, int64_t span) {
        for (int32_t i = 0; i < intervals; i++) align_at(from + span * i / intervals, -1);
    }
    // A measurement ended by an alignment call at `from + span`, whose last scan came `since` ms
    // before it.
    void measure_and_align(int64_t from, int32_t intervals, int64_t span, int64_t since, int32_t phase) {
        calibrate(from, intervals, span);
        scan_at(from + span - since);
        align_at(from + span, phase);
    }
    int32_t arms() { return timer_sets(nullptr, nullptr); }
    uint32_t tick_now() { return __atomic_load_n(&tick, __ATOMIC_RELAXED); }
};

IecTimespec timespec_of(int64_t ms) { return {int32_t(ms / 1000), int32_t(ms % 1000 * MS)}; }

// Expects the latest timer arm to be PLC_SetTimer(next, period) as the timer sees it: the due time
// in 100 ns units, relative (negative) unless next is below 100, and the period in whole ms.
void expect_armed(Plc &p, int64_t next, int64_t period) {
    int64_t due = 0;
    int32_t period_ms = 0;
    p.timer_sets(&due, &period_ms);
    EXPECT_EQ(due, -(next / 100)) << "next " << next;
    EXPECT_EQ(period_ms, period >= MS ? int32_t(period / MS) : 1) << "period " << period;
}

bool wait_until(const std::function<bool()> &done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A library past __init and one scan, driven only by the test.
struct AlignTest : ::testing::Test {
    Plc p;
    void SetUp() override {
        ASSERT_EQ(p.init(0, nullptr), 0);
        p.scan_at(T0 - 1000);
    }
    void TearDown() override { p.cleanup(); }
};

struct WorkedExample {
    int32_t intervals;
    int64_t span_ms;
    int64_t tsync, freq_corr;
    int32_t nticks, phase;
    int64_t next, period; // PLC_SetTimer arguments
};

// Every row: 20 ms common tick, the last scan 4 ms before the alignment call.
const WorkedExample worked_examples[] = {
    {10, 1000, 100000000, 0, 5, 50, 14800000, 18800000},
    {10, 1000, 100000000, 0, 5, 0, 16800000, 20800000},
    {10, 1003, 100300000, 300000, 5, 50, 14854000, 18854000},
    {1, 25, 25000000, 5000000, 1, 50, 12500000, 25000000},
    {10, 70, 7000000, 1000000, 0, 0, 21000000, 25000000},
    {10, 70, 7000000, 1000000, 0, 50, 17500000, 21500000},
};

struct AlignExample : AlignTest, ::testing::WithParamInterface<WorkedExample> {};

TEST_P(AlignExample, MeasuresAndArmsTheTimer) {
    const WorkedExample &e = GetParam();
    ASSERT_EQ(p.common_ticktime, uint64_t(20 * MS));
    p.measure_and_align(T0, e.intervals, e.span_ms, 4, e.phase);
    EXPECT_EQ(p.calibration_count, -2);
    EXPECT_EQ(p.Tsync, e.tsync);
    EXPECT_EQ(p.Nticks, e.nticks);
    EXPECT_EQ(p.FreqCorr, e.freq_corr);
    EXPECT_EQ(p.arms(), 1);
    expect_armed(p, e.next, e.period);
}

// Named by the row's inputs, e.g. "Intervals10_Span1000ms_Phase50".
INSTANTIATE_TEST_SUITE_P(Table, AlignExample, ::testing::ValuesIn(worked_examples), [](const auto &info) {
    const WorkedExample &e = info.param;
    return "Intervals" + std::to_string(e.intervals) + "_Span" + std::to_string(e.span_ms) + "ms_Phase" +
           std::to_string(e.phase);
});

// A phase above 100 % or a scan long past would give a negative or very long period: the timer
// keeps a period within [tick / 4, 4 ticks] instead of falling to 1 ms scans.
TEST_F(AlignTest, AlignmentResultsAreClampedToAFewTicks) {
    struct Case {
        int32_t intervals;
        int64_t span_ms, since_ms;
        int32_t phase;
        int64_t next, period;
    };
    const Case cases[] = {
        {10, 1000, 4, 1000, -23200000, 5000000},  // Nticks 5: next period -19.2 ms
        {10, 1000, 500, 0, -420000000, 80000000}, // Nticks 5: next period 120 ms
        {10, 70, 4, 1000, -49000000, 5000000},    // Nticks 0: next period -45 ms
    };
    int64_t t = T0;
    for (const Case &c : cases) {
        p.measure_and_align(t, c.intervals, c.span_ms, c.since_ms, c.phase);
        expect_armed(p, c.next, c.period);
        t += 10000;
    }
}

TEST_F(AlignTest, AlignmentBeforeCalibrationDoesNothing) {
    p.align_at(T0, 50);
    p.align_at(T0 + 100, 0);
    EXPECT_EQ(p.calibration_count, -1);
    EXPECT_EQ(p.Tsync, 0);
    EXPECT_EQ(p.arms(), 0);
}

TEST_F(AlignTest, CalibrationCallsCountIntervalsUntilTheAlignmentCall) {
    for (int32_t i = 0; i < 3; i++) {
        p.align_at(T0 + 100 * i, -1);
        EXPECT_EQ(p.calibration_count, i);
        EXPECT_EQ(p.arms(), 0) << "calibration never touches the timer";
    }
    EXPECT_EQ(p.cal_begin.tv_sec, timespec_of(T0).tv_sec);
    EXPECT_EQ(p.cal_begin.tv_nsec, timespec_of(T0).tv_nsec);
    p.scan_at(T0 + 296);
    p.align_at(T0 + 300, 0);
    EXPECT_EQ(p.calibration_count, -2);
    EXPECT_EQ(p.Tsync, 100 * MS);
    EXPECT_EQ(p.Nticks, 5);
    EXPECT_EQ(p.FreqCorr, 0);
    EXPECT_EQ(p.arms(), 1);
}

TEST_F(AlignTest, NewMeasurementReplacesTheOldOne) {
    p.measure_and_align(T0, 3, 300, 4, 0);
    ASSERT_EQ(p.Tsync, 100 * MS);
    p.align_at(T0 + 1000, -1);
    EXPECT_EQ(p.calibration_count, 0);
    EXPECT_EQ(p.cal_begin.tv_sec, timespec_of(T0 + 1000).tv_sec);
    EXPECT_EQ(p.cal_begin.tv_nsec, timespec_of(T0 + 1000).tv_nsec);
    p.align_at(T0 + 1025, -1);
    p.scan_at(T0 + 1046);
    p.align_at(T0 + 1050, 0); // two intervals over 50 ms since the new begin only
    EXPECT_EQ(p.Tsync, 25 * MS);
    EXPECT_EQ(p.Nticks, 1);
    EXPECT_EQ(p.FreqCorr, 5 * MS);
    EXPECT_EQ(p.arms(), 2);
    expect_armed(p, 25 * MS, 25 * MS); // Nticks 1, phase 0: next tick one base period after the event
}

TEST_F(AlignTest, SingleTickPerSyncWithPhaseZeroWaitsOneBasePeriod) {
    struct Case { int64_t span_ms, base; };
    const Case cases[] = {{25, 25 * MS}, {33, 33 * MS}, {20, 20 * MS}};
    int64_t t = T0;
    for (const Case &c : cases) {
        p.calibrate(t, 1, c.span_ms);
        t += c.span_ms;
        for (int64_t since : {0, 4, 13, 19}) {
            SCOPED_TRACE(testing::Message() << "span " << c.span_ms << " since " << since);
            p.scan_at(t - since);
            p.align_at(t, 0);
            ASSERT_EQ(p.Nticks, 1);
            expect_armed(p, c.base, c.base);
            t += c.span_ms;
        }
    }
}

TEST_F(AlignTest, ShortSyncPeriodAlignsAtMostOncePerScan) {
    p.measure_and_align(T0, 10, 70, 4, 0);
    ASSERT_EQ(p.Nticks, 0);
    ASSERT_EQ(p.arms(), 1);
    EXPECT_EQ(p.last_tick, p.tick_now());
    p.align_at(T0 + 77, 0); // the next sync event, no scan in between
    EXPECT_EQ(p.arms(), 1);
    p.scan_at(T0 + 81);
    p.align_at(T0 + 84, 0);
    EXPECT_EQ(p.arms(), 2);
    EXPECT_EQ(p.last_tick, p.tick_now());
    expect_armed(p, 21 * MS, 24 * MS); // 3 ms since the scan: next 20 + 3 + 1 ms after it
}

// With Nticks not positive, alignment waits for __tick to pass the tick of the last alignment,
// also after the counter wrapped.
TEST_F(AlignTest, WrappedTickHoldsAlignmentBack) {
    p.measure_and_align(T0, 10, 70, 4, 0);
    ASSERT_EQ(p.Nticks, 0);
    int64_t t = T0 + 100;
    auto scan_and_align = [&] {
        p.scan_at(t);
        p.align_at(t + 3, 0);
        t += 20;
        return p.arms();
    };

    p.tick = 0xFFFFFFFDu; // no scan thread runs: the test owns the counter
    int32_t arms = p.arms();
    EXPECT_EQ(scan_and_align(), ++arms); // tick 0xFFFFFFFE
    EXPECT_EQ(scan_and_align(), ++arms); // tick 0xFFFFFFFF
    EXPECT_EQ(p.last_tick, 0xFFFFFFFFu);
    EXPECT_EQ(scan_and_align(), arms); // wrapped to 0
    EXPECT_EQ(scan_and_align(), arms); // 1
    EXPECT_EQ(p.tick_now(), 1u);

    // With a modulus the counter comes round again and passes the last alignment's tick.
    p.greatest_tick_count = 5;
    p.tick = 2;
    p.last_tick = 0;
    EXPECT_EQ(scan_and_align(), ++arms); // tick 3
    EXPECT_EQ(p.last_tick, 3u);
    p.scan_at(t); // 4
    t += 20;
    for (uint32_t expected : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(scan_and_align(), arms) << "tick " << expected;
        EXPECT_EQ(p.tick_now(), expected);
    }
    EXPECT_EQ(scan_and_align(), ++arms); // 4 passes 3
    EXPECT_EQ(p.last_tick, 4u);
}

TEST_F(AlignTest, PhaseBeyondOneTickGivesAnImmediateExpiry) {
    p.measure_and_align(T0, 1, 25, 4, 150);
    ASSERT_EQ(p.Nticks, 1);
    // next_period 20 + (4 - 37.5 + 5) = -8.5 ms after the scan: 12.5 ms before now.
    expect_armed(p, -12500000, 25 * MS);
    int64_t due = 0;
    p.timer_sets(&due, nullptr);
    EXPECT_GE(due, 0) << "a due time that is not relative expires at once";
}

// A measurement in which no time passed, or the clock went back, is dropped.
TEST_F(AlignTest, MeasurementWithoutPositivePeriodIsDropped) {
    p.measure_and_align(T0, 10, 1000, 4, 0);
    ASSERT_EQ(p.Tsync, 100 * MS);
    const int64_t spans[] = {0, -100};
    int64_t t = T0 + 2000;
    for (int64_t span : spans) {
        SCOPED_TRACE(testing::Message() << "span " << span);
        int32_t arms = p.arms();
        p.align_at(t, -1);
        p.scan_at(t + span - 4);
        p.align_at(t + span, 50);
        EXPECT_EQ(p.calibration_count, -1);
        EXPECT_EQ(p.Tsync, 100 * MS) << "the earlier period is kept, not replaced";
        EXPECT_EQ(p.Nticks, 5);
        EXPECT_EQ(p.arms(), arms);
        p.scan_at(t + 96);
        p.align_at(t + 100, 50); // not calibrated any more
        EXPECT_EQ(p.arms(), arms);
        t += 1000;
    }
    p.measure_and_align(t, 2, 50, 4, 0); // a good measurement is used again
    EXPECT_EQ(p.calibration_count, -2);
    EXPECT_EQ(p.Tsync, 25 * MS);
    expect_armed(p, 25 * MS, 25 * MS);
}

TEST_F(AlignTest, NoAlignmentBeforeTheFirstScanOfAStart) {
    p.measure_and_align(T0, 10, 1000, 4, 50);
    ASSERT_EQ(p.arms(), 1);

    // A new start: __init has run, no scan yet.
    p.cleanup();
    ASSERT_EQ(p.init(0, nullptr), 0);
    p.align_at(T0 + 1100, 50);
    EXPECT_EQ(p.arms(), 1);
    p.scan_at(T0 + 1196);
    p.align_at(T0 + 1200, 50);
    EXPECT_EQ(p.arms(), 2);
    expect_armed(p, 14800000, 18800000);

    // A measurement running across a start is not ended by a call before the first scan: that
    // call does nothing at all, and the next one after a scan ends it.
    p.calibrate(T0 + 2000, 10, 1003);
    int32_t calibrating = p.calibration_count;
    ASSERT_GE(calibrating, 0);
    p.cleanup();
    ASSERT_EQ(p.init(0, nullptr), 0);
    p.align_at(T0 + 3003, 50);
    EXPECT_EQ(p.calibration_count, calibrating);
    EXPECT_EQ(p.arms(), 2);
    p.scan_at(T0 + 3099);
    p.align_at(T0 + 3103, 50);
    EXPECT_EQ(p.calibration_count, -2);
    EXPECT_EQ(p.Tsync, 1103000000 / (calibrating + 1));
    EXPECT_EQ(p.arms(), 3);
}

TEST_F(AlignTest, OverlongCalibrationStartsAfresh) {
    p.align_at(T0, -1);
    p.calibration_count = INT32_MAX; // as after 2^31 calibration calls
    p.align_at(T0 + 500, -1);
    EXPECT_EQ(p.calibration_count, 0);
    EXPECT_EQ(p.cal_begin.tv_sec, timespec_of(T0 + 500).tv_sec);
    EXPECT_EQ(p.cal_begin.tv_nsec, timespec_of(T0 + 500).tv_nsec);
}

// Absurd host values give a meaningless timer setting but no trap (the sanitizer builds check).
TEST_F(AlignTest, ExtremeInputsStayDefined) {
    p.common_ticktime = 3600000 * MS; // one hour
    p.measure_and_align(T0, 1, 5400000, 4, INT32_MAX);
    EXPECT_EQ(p.Nticks, 1);
    EXPECT_EQ(p.arms(), 1);
    p.common_ticktime = 0;
    p.measure_and_align(T0 + 6000000, 1, 7, 4, INT32_MAX);
    EXPECT_EQ(p.Nticks, 7);
    EXPECT_EQ(p.arms(), 2);
}

// With the scan thread running: an alignment call before any calibration leaves the arm of startPLC.
TEST(AlignRunning, UncalibratedAlignmentKeepsTheStartTimer) {
    Plc p;
    ASSERT_EQ(p.start(0, nullptr), 0);
    ASSERT_TRUE(wait_until([&] { return p.tick_now() >= 1; }));
    p.align(50);
    p.align(0);
    EXPECT_EQ(p.arms(), 1);
    expect_armed(p, 20 * MS, 20 * MS);
    p.stop();
}

// With the scan thread running on a one-hour tick: a phase beyond one tick makes the next scan
// come at once instead of an hour later.
TEST(AlignRunning, NegativeNextMakesTheScanComeAtOnce) {
    Plc p;
    const uint64_t hour = 3600000 * MS;
    p.common_ticktime = hour;
    p.set_clock(T0);
    ASSERT_EQ(p.start(0, nullptr), 0);
    p.align(-1); // calibration begins at T0
    p.set_clock(T0 + 3600000 - 4);
    p.set_timer(0, hour); // the first scan now, the next in an hour
    ASSERT_TRUE(wait_until([&] { return p.tick_now() == 1; }));
    p.set_clock(T0 + 3600000);
    p.align(150); // one sync interval of an hour: Nticks 1, next - since = -half an hour
    EXPECT_EQ(p.Nticks, 1);
    expect_armed(p, -int64_t(hour / 2), hour);
    EXPECT_TRUE(wait_until([&] { return p.tick_now() == 2; }));
    p.stop();
}

} // namespace
