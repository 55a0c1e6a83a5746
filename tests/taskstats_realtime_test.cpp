// taskstats_realtime_test.cpp - the task statistics against an outside observer, missed expiries and overruns, their log reports.
#include "harness.h"
#include "tick_watch.h"

#include "../platform/plat_seam.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace plc_test;
using clk = std::chrono::steady_clock;

namespace {

PlcTaskStats stats_of(const Lib &lib) {
    PlcTaskStats s;
    EXPECT_EQ(PLC_FN(lib, PLC_GetTaskStats)(&s), 0);
    return s;
}

void expect_consistent(const PlcTaskStats &s) {
    EXPECT_LE(s.lateness_min_ns, s.lateness_mean_ns);
    EXPECT_LE(s.lateness_mean_ns, s.lateness_max_ns);
    EXPECT_LE(s.exec_min_ns, s.exec_mean_ns);
    EXPECT_LE(s.exec_mean_ns, s.exec_max_ns);
    uint64_t in_buckets = std::accumulate(std::begin(s.lateness_hist), std::end(s.lateness_hist), uint64_t(0));
    EXPECT_EQ(in_buckets, s.scans);
}

// 600 ms of 1 ms scans, watched from outside. The observer sees each scan at most a little after
// the scan thread woke; it cannot see the exact arm time of startPLC, only that it lies between
// the call and its return, which widens the bounds by that call's duration.
TEST(TaskStats, AgreeWithAnOutsideObserverOfTheTick) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel", true);
    PLC_VAR(lib, common_ticktime__) = 1000000;
    auto watch = std::make_unique<TickWatch>(&PLC_VAR(lib, __tick));
    int64_t called = steady_ns(clk::now());
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    int64_t returned = steady_ns(clk::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    size_t seen_before = watch->count.load(std::memory_order_acquire);
    PlcTaskStats s = stats_of(lib);
    size_t seen_after = watch->count.load(std::memory_order_acquire);
    watch->quit = true;
    PLC_FN(lib, stopPLC)();

    // Scan counts: the record is published after __run, the tick is advanced at its start (the
    // observer may miss a change while it is descheduled, so it compares tick values).
    ASSERT_GT(seen_before, 0u);
    uint32_t tick_before = watch->value[seen_before - 1], tick_after = watch->value[seen_after - 1];
    EXPECT_GE(s.scans + 1, tick_before);
    EXPECT_LE(s.scans, uint64_t(tick_after) + 1);
    EXPECT_GT(s.scans, 400u);
    EXPECT_EQ(s.period_ms, 1u);
    expect_consistent(s);

    // Lateness: tick k was due k ms after the arm; the observer's figure is at least the scan
    // thread's own one minus the arm's uncertainty, and exceeds it by the observer's delay, which
    // a loaded machine makes long now and then: the lower bound uses the observer's figures
    // without their highest tenth.
    std::vector<int64_t> outside;
    for (size_t i = 0; i < seen_before; i++) {
        uint32_t k = watch->value[i];
        if (k > s.scans) break;
        outside.push_back(watch->at[i] - (called + int64_t(k) * 1000000));
    }
    ASSERT_FALSE(outside.empty());
    auto mean_of = [](const std::vector<int64_t> &v, size_t n) {
        return std::accumulate(v.begin(), v.begin() + long(n), int64_t(0)) / int64_t(n);
    };
    int64_t mean = mean_of(outside, outside.size());
    std::vector<int64_t> sorted = outside;
    std::sort(sorted.begin(), sorted.end());
    int64_t trimmed = mean_of(sorted, sorted.size() - sorted.size() / 10);
    int64_t arm_window = returned - called;
    const int64_t slack = 200000; // the observer's own delay: 0.2 ms
    // (A missed expiry shifts the observer's schedule by a period: only the upper bound holds.)
    if (s.missed == 0) {
        EXPECT_GE(s.lateness_mean_ns, trimmed - arm_window - slack) << "outside trimmed mean " << trimmed << " ns";
    }
    EXPECT_LE(s.lateness_mean_ns, mean + slack) << "outside mean " << mean << " ns";
    EXPECT_LE(s.lateness_max_ns, sorted.back() + slack) << "outside worst " << sorted.back() << " ns";
    EXPECT_GE(s.lateness_min_ns, 0);
    watch.reset();
    lib.close();
}

// A scan made long through the test seam: it overruns, the expiries during it are missed, and
// the first such event of the start is logged at once, a later one only a second after that.
struct LongScan {
    static inline std::atomic<int> remaining{0};
    static inline std::thread::id host;
    static void hook(int32_t) {
        if (std::this_thread::get_id() == host || remaining.load() == 0) return;
        if (remaining.fetch_sub(1) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

std::string last_message(const Lib &lib, uint8_t level) {
    uint32_t count = PLC_FN(lib, GetLogCount)(level);
    if (count == 0) return "";
    char buf[256] = {};
    uint32_t tick, sec, nsec;
    uint32_t size = PLC_FN(lib, GetLogMessage)(level, count - 1, buf, sizeof buf - 1, &tick, &sec, &nsec);
    return std::string(buf, size > 0 && buf[size - 1] == '\0' ? size - 1 : size);
}

template <class Fn> bool within(std::chrono::milliseconds limit, Fn done) {
    auto until = clk::now() + limit;
    while (!done()) {
        if (clk::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TaskStats, ALongScanOverrunsMissesExpiriesAndIsReportedOncePerSecond) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel", true);
    // The 20 ms tick: a loaded machine rarely misses an expiry of its own, which would take the
    // place of the first report.
    PLC_VAR(lib, common_ticktime__) = 20000000;
    auto hook = reinterpret_cast<decltype(&plat_seam_hook)>(lib.sym("plat_seam_hook"));
    auto log_count = PLC_FN(lib, GetLogCount);
    LongScan::host = std::this_thread::get_id();
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    // With tracing on, each scan's publication claims the trace buffer by compare-and-swap inside
    // __run: the seam point for a long __run. Nobody frees the buffer, so later claims just fail.
    PLC_FN(lib, suspendDebug)(0);
    PLC_FN(lib, RegisterDebugVariable)(0, nullptr);
    PLC_FN(lib, resumeDebug)();
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return stats_of(lib).scans >= 3; }));
    uint32_t logged = log_count(1);
    PLC_FN(lib, PLC_ResetTaskStats)();
    EXPECT_EQ(stats_of(lib).scans, 0u) << "a reset shows at once";
    EXPECT_EQ(stats_of(lib).lateness_hist[0] + stats_of(lib).missed, 0u);

    hook(PLAT_SEAM_CAS, LongScan::hook);
    LongScan::remaining = 1;
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return stats_of(lib).overruns == 1; }));
    clk::time_point first_report = clk::now();
    // The expiries the long scan missed show with the wake after it.
    uint64_t after_long = stats_of(lib).scans;
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return stats_of(lib).scans > after_long; }));
    PlcTaskStats s = stats_of(lib);
    EXPECT_GE(s.exec_max_ns, 50000000);
    // The wake after it answers the oldest expiry that passed during it, some 30 ms before.
    EXPECT_GE(s.lateness_max_ns, 25000000);
    EXPECT_GE(s.missed, 1u); // 2 or 3 expiries passed during the 50 ms scan, one of them is served
    EXPECT_LE(s.missed, 4u);
    ASSERT_TRUE(within(std::chrono::seconds(1), [&] { return log_count(1) == logged + 1; }));
    std::string first = last_message(lib, 1);
    EXPECT_EQ(first.rfind("scan timing: 1 overrun, ", 0), 0u) << first;
    EXPECT_NE(first.find("(first since the start)"), std::string::npos) << first;

    // A second long scan at once: counted, but reported only a second after the first report.
    LongScan::remaining = 1;
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return stats_of(lib).overruns == 2; }));
    EXPECT_EQ(log_count(1), logged + 1);
    ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return log_count(1) == logged + 2; }));
    double gap = std::chrono::duration<double>(clk::now() - first_report).count();
    EXPECT_GE(gap, 0.9);
    std::string second = last_message(lib, 1);
    EXPECT_EQ(second.rfind("scan timing: 1 overrun, ", 0), 0u) << second;
    EXPECT_NE(second.find("since the last report"), std::string::npos) << second;
    s = stats_of(lib);
    EXPECT_EQ(s.overruns, 2u);
    expect_consistent(s);

    PLC_FN(lib, stopPLC)();
    hook(PLAT_SEAM_CAS, nullptr);
    lib.close();
}

} // namespace
