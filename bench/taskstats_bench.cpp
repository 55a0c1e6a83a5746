// taskstats_bench.cpp - what the task statistics add to one scan, beside the scan's own __run.
//
// The bookkeeping is the runtime's own source compiled in here, so its scan-side call can be
// timed alone; the log it may report to is replaced by a counter, the platform's yield by the standard
// library's (no report is due in the run: the period is long and nothing overruns). The reference in the same run is a real __run of
// app_kestrel loaded from its library.
#include "../runtime/plc_taskstats.cpp"

#include "../tests/harness.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <time.h>

namespace {
uint64_t reports = 0;
}

extern "C" {
int32_t LogMessage(uint8_t, const char *, uint32_t) {
    reports++;
    return 0;
}
uint64_t plc_log_dropped(void) { return 0; }
void plat_thread_yield(void) { std::this_thread::yield(); }
}

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The statistics call of one scan, with lateness and run time varying over the histogram (no
// missed expiry: the first one would send a report).
void BM_StatsScan(benchmark::State &state) {
    plc_stats_start();
    plc_stats_period(1000);
    plat_expiry wake{0, 0, 1, 0};
    int64_t t = 1000000000;
    uint64_t i = 0;
    for (auto _ : state) {
        wake.due_ns = t;
        wake.woke_ns = t + int64_t((i * 7919) % 300000); // 0 to 300 us late
        plc_stats_scan(&wake, wake.woke_ns + 500, wake.woke_ns + 20000 + int64_t(i % 5000));
        t += 1000000;
        i++;
    }
    if (reports != 0) state.SkipWithError("a report was sent: not the path under test");
}
BENCHMARK(BM_StatsScan);

// The two monotonic clock reads the scan loop adds around __run for the run time.
void BM_TwoClockReads(benchmark::State &state) {
    for (auto _ : state) {
        int64_t a = now_ns();
        benchmark::DoNotOptimize(a);
        int64_t b = now_ns();
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_TwoClockReads);

// The whole per-scan cost: the platform's clock read at the wake, the two around __run and the
// statistics call.
void BM_Bookkeeping(benchmark::State &state) {
    plc_stats_start();
    plc_stats_period(1000);
    plat_expiry wake{0, 0, 1, 0};
    for (auto _ : state) {
        wake.woke_ns = now_ns();
        wake.due_ns = wake.woke_ns - 3000;
        int64_t begin = now_ns();
        int64_t end = now_ns();
        plc_stats_scan(&wake, begin, end);
    }
}
BENCHMARK(BM_Bookkeeping);

// Reference: one scan of app_kestrel (__run), driven directly after __init.
void BM_KestrelRun(benchmark::State &state) {
    plc_test::TempDir dir;
    plc_test::Lib lib = plc_test::load_fresh("app_kestrel");
    auto init = PLC_FN(lib, __init);
    auto run = PLC_FN(lib, __run);
    if (init(0, nullptr) != 0) {
        state.SkipWithError("__init failed");
        return;
    }
    for (auto _ : state) run();
    PLC_FN(lib, __cleanup)();
    lib.close();
}
BENCHMARK(BM_KestrelRun);

// A reader on another thread while the scan side publishes (the reader's cost).
void BM_GetTaskStats(benchmark::State &state) {
    PlcTaskStats s;
    for (auto _ : state) {
        PLC_GetTaskStats(&s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_GetTaskStats);

} // namespace

BENCHMARK_MAIN();
