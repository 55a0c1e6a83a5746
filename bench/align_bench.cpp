// align_bench.cpp - phase error of scans aligned to a real-time sync source over a longer run.
#include "../tests/sync_source.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace plc_test;

namespace {

int64_t percentile(const std::vector<int64_t> &sorted, double q) {
    if (sorted.empty()) return 0;
    size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Signed mean and the distribution of the error's magnitude, in microseconds.
void report(benchmark::State &state, const char *prefix, const std::vector<int64_t> &errors) {
    std::string p(prefix);
    std::vector<int64_t> magnitude;
    double sum = 0;
    for (int64_t e : errors) {
        sum += double(e);
        magnitude.push_back(e < 0 ? -e : e);
    }
    std::sort(magnitude.begin(), magnitude.end());
    auto us = [](double ns) { return benchmark::Counter(ns / 1000.0); };
    state.counters[p + "mean_us"] = us(errors.empty() ? 0 : sum / double(errors.size()));
    state.counters[p + "p50_us"] = us(double(percentile(magnitude, 0.50)));
    state.counters[p + "p90_us"] = us(double(percentile(magnitude, 0.90)));
    state.counters[p + "p99_us"] = us(double(percentile(magnitude, 0.99)));
    state.counters[p + "max_us"] = us(magnitude.empty() ? 0 : double(magnitude.back()));
}

// Args: sync period in us, number of alignment events. Phase 25 %, 10 calibration events; the
// first 10 alignment events are left out as settling.
void BM_AlignPhase(benchmark::State &state) {
    SyncRun run;
    run.period_ns = state.range(0) * 1000;
    run.phases.assign(size_t(state.range(1)), 25);
    SyncResult r;
    for (auto _ : state) {
        TempDir dir;
        Lib lib = load_fresh("app_kestrel");
        if (PLC_FN(lib, startPLC)(0, nullptr) != 0) {
            state.SkipWithError("startPLC failed");
            return;
        }
        r = run_sync_source(lib, run);
        PLC_FN(lib, stopPLC)();
        lib.close();
    }
    std::vector<int64_t> fine = phase_errors(r, 10, r.events.size(), true);
    report(state, "err_", fine);
    report(state, "wall_err_", phase_errors(r, 10, r.events.size(), false));
    state.counters["events"] = double(fine.size());
    state.counters["Tsync_us"] = double(r.tsync) / 1000.0;
    state.counters["Nticks"] = r.nticks;
    state.counters["FreqCorr_us"] = double(r.freq_corr) / 1000.0;
    state.counters["wanted_us"] = double(25 * r.base_period / 100) / 1000.0;
}

} // namespace

BENCHMARK(BM_AlignPhase)
    ->Args({100000, 300})
    ->Args({110000, 200})
    ->Args({30000, 300})
    ->Args({99900, 200})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
