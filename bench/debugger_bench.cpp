// debugger_bench.cpp - cost of publishing after a scan, traced or not, and of a scan that saves.
#include "../tests/harness.h"
#include "../platform/plat_seam.h"

#include <benchmark/benchmark.h>

using namespace plc_test;

namespace {

// One started seam copy of app_kestrel whose scans only the benchmarks drive (an hour's tick).
struct Plc {
    Lib lib = load_fresh("app_kestrel", true);
    TempDir dir;
    decltype(&__run) run = PLC_FN(lib, __run);
    decltype(&__publish_debug) publish = PLC_FN(lib, __publish_debug);
    decltype(&FreeDebugData) free_data = PLC_FN(lib, FreeDebugData);
    decltype(&RegisterDebugVariable) reg = PLC_FN(lib, RegisterDebugVariable);
    decltype(&ResetDebugVariables) reset_vars = PLC_FN(lib, ResetDebugVariables);
    decltype(&plat_seam_set_clock_ms) set_wall = PLC_FN(lib, plat_seam_set_clock_ms);
    decltype(&plat_seam_set_monotonic_ms) set_mono = PLC_FN(lib, plat_seam_set_monotonic_ms);
    void set_clock(int64_t ms) { // the save schedule reads the monotonic clock
        set_wall(ms);
        set_mono(ms);
    }
    int64_t clock_ms = 1700000000000ll;

    Plc() {
        PLC_VAR(lib, common_ticktime__) = 3600ull * 1000000000ull;
        set_clock(clock_ms);
        PLC_FN(lib, startPLC)(0, nullptr);
        PLC_FN(lib, resumeDebug)();
        run(); // the first save after load
    }
    ~Plc() {
        PLC_FN(lib, stopPLC)();
        lib.close();
    }
};

Plc &plc() {
    static Plc instance;
    return instance;
}

void BM_PublishNoEntry(benchmark::State &state) {
    Plc &p = plc();
    p.reset_vars();
    for (auto _ : state) {
        p.publish();
        p.free_data();
    }
}
BENCHMARK(BM_PublishNoEntry);

void BM_PublishAll60Traced(benchmark::State &state) {
    Plc &p = plc();
    for (uint32_t i = 0; i < 60; i++) p.reg(i, nullptr);
    for (auto _ : state) {
        p.publish();
        p.free_data();
    }
    p.reset_vars();
    state.SetBytesProcessed(int64_t(state.iterations()) * 90);
}
BENCHMARK(BM_PublishAll60Traced);

// A whole scan (program and publish), without and with a retain save in it.
void BM_Scan(benchmark::State &state) {
    Plc &p = plc();
    bool save = state.range(0) != 0;
    for (auto _ : state) {
        if (save) p.clock_ms += 1001; // every scan is more than a second after the last save
        p.set_clock(p.clock_ms);
        p.run();
        p.free_data();
    }
    state.SetLabel(save ? "save scan" : "plain scan");
}
BENCHMARK(BM_Scan)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
