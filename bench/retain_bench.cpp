// retain_bench.cpp - what a retain save costs the scan (p50, p99, max over 10,000 saves at a 1 ms
// tick) against a plain scan and against the scan of an earlier build, the writer's time per save
// with its fsyncs, and the PLC_ID conversion.
//
// The earlier build's seam library is named by RETAIN_BENCH_BASE_LIB (bench/retain_bench.sh
// builds it from a given commit); without it those rows are skipped.
#include "../tests/harness.h"
#include "../platform/plat_seam.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

using steady = std::chrono::steady_clock;

// A started seam app_kestrel whose scans this thread drives (an hour's tick keeps its own scan
// thread waiting), on the manual clocks.
struct Plc {
    Lib lib;
    TempDir dir;
    decltype(&__run) run = PLC_FN(lib, __run);
    decltype(&FreeDebugData) free_data = PLC_FN(lib, FreeDebugData);
    decltype(&plat_seam_set_clock_ms) set_wall = PLC_FN(lib, plat_seam_set_clock_ms);
    decltype(&plat_seam_set_monotonic_ms) set_mono = nullptr; // absent in earlier builds
    decltype(&PLC_GetRetainStatus) status = nullptr;
    int64_t clock_ms = 1700000000000ll;

    explicit Plc(Lib l) : lib(l) {
        set_mono = reinterpret_cast<decltype(set_mono)>(dlsym(lib.handle, "plat_seam_set_monotonic_ms"));
        status = reinterpret_cast<decltype(status)>(dlsym(lib.handle, "PLC_GetRetainStatus"));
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
    void set_clock(int64_t ms) {
        set_wall(ms);
        if (set_mono) set_mono(ms);
    }
    uint32_t saves_done() {
        PlcRetainStatus st{};
        if (status) status(&st);
        return st.saves_ok + st.saves_failed;
    }
};

Lib base_library() {
    const char *path = getenv("RETAIN_BENCH_BASE_LIB");
    Lib lib;
    if (!path) return lib;
    lib.path = path;
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return lib;
}

// Scans every 1 ms, each one saving (the clocks move on by more than a second) or not; returns
// the duration of each __run in microseconds.
std::vector<double> timed_scans(Plc &p, int scans, bool save) {
    std::vector<double> us;
    us.reserve(size_t(scans));
    auto next = steady::now();
    for (int i = 0; i < scans; i++) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        p.clock_ms += save ? 1001 : 1;
        p.set_clock(p.clock_ms);
        auto t0 = steady::now();
        p.run();
        auto t1 = steady::now();
        p.free_data();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return us;
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    bool set = false;
};
// Kept for the comparison printed at the end: plain, save, earlier save, writer, OS reference.
Figures figures[5];

void report(benchmark::State &state, std::vector<double> us, int slot) {
    std::sort(us.begin(), us.end());
    Figures f{us[us.size() / 2], us[us.size() * 99 / 100], us.back(), true};
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
    state.counters["max_us"] = f.max;
    state.counters["samples"] = double(us.size());
    figures[slot] = f;
}

constexpr int SCANS = 10000;

// Percentiles of the three kinds of scan, measured one after the other in the same process.
void BM_ScanAt1ms(benchmark::State &state) {
    int kind = int(state.range(0)); // 0 plain, 1 save, 2 save in the earlier build
    Lib lib = kind == 2 ? base_library() : load_fresh("app_kestrel", true);
    if (!lib.handle) {
        state.SkipWithError("RETAIN_BENCH_BASE_LIB not set or not loadable (see bench/retain_bench.sh)");
        for (auto _ : state) {}
        return;
    }
    Plc p(lib);
    std::vector<double> us;
    for (auto _ : state) us = timed_scans(p, SCANS, kind != 0);
    report(state, us, kind);
    const char *labels[] = {"plain scan", "save scan", "save scan, earlier build"};
    state.SetLabel(labels[kind]);
}
BENCHMARK(BM_ScanAt1ms)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The writer thread's time per save: a save handed over, then the stop, which wakes the writer
// at once and returns when the save is on disk (file written and synced, renamed, directory
// synced); so the time also holds a wake-up and the end of the thread.
void BM_WriterSaveWithFsync(benchmark::State &state) {
    Lib lib = load_fresh("app_kestrel", true);
    TempDir dir;
    auto set_wall = PLC_FN(lib, plat_seam_set_clock_ms);
    auto set_mono = PLC_FN(lib, plat_seam_set_monotonic_ms);
    auto init_debug = PLC_FN(lib, __init_debug), publish = PLC_FN(lib, __publish_debug);
    auto cleanup_debug = PLC_FN(lib, __cleanup_debug);
    PLC_FN(lib, config_init__)();
    int64_t ms = 1700000000000ll;
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < 300; i++) {
            init_debug();
            set_wall(ms += 1001);
            set_mono(ms);
            publish(); // a save is due: its image goes to the writer
            auto t0 = steady::now();
            cleanup_debug();
            us.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
        }
    }
    report(state, us, 3);
    lib.close();
}
BENCHMARK(BM_WriterSaveWithFsync)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reference for the writer: the same sequence of system calls made directly (create, write,
// fsync, close, two renames, directory fsync) for a file of the same 19 bytes.
void BM_OsSaveSequenceReference(benchmark::State &state) {
    TempDir dir;
    uint8_t bytes[19] = {7};
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < 300; i++) {
            auto t0 = steady::now();
            int fd = open("f.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            bool ok = fd >= 0 && write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes) && fsync(fd) == 0;
            if (fd >= 0) close(fd);
            rename("f", "f.bak");
            ok = ok && rename("f.tmp", "f") == 0;
            int d = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = ok && d >= 0 && fsync(d) == 0;
            if (d >= 0) close(d);
            if (!ok) state.SkipWithError("the reference sequence failed");
            us.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
        }
    }
    report(state, us, 4);
}
BENCHMARK(BM_OsSaveSequenceReference)->Iterations(1)->Unit(benchmark::kMillisecond);

// The identity of a long PLC_ID, in this build and in the earlier one (same length).
void BM_IdentityOfLongPlcId(benchmark::State &state) {
    bool base = state.range(1) != 0;
    Lib lib = base ? base_library() : load_fresh("app_kestrel", true);
    if (!lib.handle) {
        state.SkipWithError("RETAIN_BENCH_BASE_LIB not set or not loadable");
        for (auto _ : state) {}
        return;
    }
    TempDir dir;
    std::string id;
    while (id.size() < size_t(state.range(0))) id += "0123456789abcdef";
    PLC_VAR(lib, PLC_ID) = id.data();
    PLC_FN(lib, config_init__)();
    for (auto _ : state) {
        PLC_FN(lib, InitRetain)();
        PLC_FN(lib, CleanupRetain)();
    }
    PLC_VAR(lib, PLC_ID) = nullptr;
    state.SetLabel(base ? "earlier build" : "this build");
    lib.close();
}
BENCHMARK(BM_IdentityOfLongPlcId)
    ->Args({256 << 10, 0})
    ->Args({256 << 10, 1})
    ->Args({2 << 20, 0})
    ->Unit(benchmark::kMillisecond);

void print_comparison() {
    const Figures &plain = figures[0], &save = figures[1], &before = figures[2], &writer = figures[3],
                  &os = figures[4];
    if (plain.set && save.set) {
        printf("save scan - plain scan: p50 %+.2f us, p99 %+.2f us (goal: p99 within 5 us), max %+.1f us\n",
               save.p50 - plain.p50, save.p99 - plain.p99, save.max - plain.max);
    }
    if (save.set && before.set) {
        printf("earlier build's save scan / this build's: p50 %.0fx, p99 %.0fx, max %.0fx\n", before.p50 / save.p50,
               before.p99 / save.p99, before.max / save.max);
    }
    if (writer.set && os.set) {
        printf("writer per save / the bare system calls: p50 %.2fx, p99 %.2fx\n", writer.p50 / os.p50,
               writer.p99 / os.p99);
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_comparison();
    return 0;
}
