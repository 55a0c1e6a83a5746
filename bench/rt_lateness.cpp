// rt_lateness.cpp - runs app_kestrel at 1 ms for a while and reports the scan thread's start lateness.
//
// Usage: rt_lateness PRIORITY CPU SECONDS [LIBRARY]. The scan thread is started with
// PLC_SetRealtime(PRIORITY, CPU); a reader thread spins on PLC_GetTaskStats and records the
// lateness of every scan it sees (lateness_last_ns of each new scan count), away from the scan
// thread's CPU, so the distribution
// comes from the runtime's own measurement against the timer's scheduled expiries. Printed: one
// line of figures in microseconds, and the runtime's own summary record beside them.
#include "../tests/harness.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double percentile_us(const std::vector<int64_t> &sorted, double q) {
    if (sorted.empty()) return 0;
    size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return double(sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)]) / 1000.0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: rt_lateness PRIORITY CPU SECONDS [LIBRARY]\n");
        return 2;
    }
    int priority = std::atoi(argv[1]), cpu = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    std::string path = argc > 4 ? argv[4] : plc_test::library_path("app_kestrel");
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "rt_lateness: %s\n", dlerror());
        return 2;
    }
    auto sym = [&](const char *name) { return dlsym(lib, name); };
    auto set_rt = reinterpret_cast<decltype(&PLC_SetRealtime)>(sym("PLC_SetRealtime"));
    auto get = reinterpret_cast<decltype(&PLC_GetTaskStats)>(sym("PLC_GetTaskStats"));
    auto start = reinterpret_cast<decltype(&startPLC)>(sym("startPLC"));
    auto stop = reinterpret_cast<decltype(&stopPLC)>(sym("stopPLC"));
    *static_cast<uint64_t *>(sym("common_ticktime__")) = 1000000;

    // The reader keeps off the scan thread's CPU, so the two never share it.
    cpu_set_t others;
    sched_getaffinity(0, sizeof others, &others);
    if (cpu >= 0 && CPU_COUNT(&others) > 1) {
        CPU_CLR(cpu, &others);
        sched_setaffinity(0, sizeof others, &others);
    }
    plc_test::TempDir dir;
    set_rt(priority, cpu);
    if (start(0, nullptr) != 0) {
        std::fprintf(stderr, "rt_lateness: startPLC failed\n");
        return 1;
    }
    std::vector<int64_t> late;
    late.reserve(size_t(seconds * 1000) + 1000);
    uint64_t last = 0;
    PlcTaskStats s;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        get(&s);
        if (s.scans != last) {
            late.push_back(s.lateness_last_ns);
            last = s.scans;
        }
    }
    get(&s);
    stop();
    dlclose(lib);
    std::sort(late.begin(), late.end());
    std::printf("runtime prio %d cpu %d: %zu of %llu scans seen; lateness p50 %.1f us, p99 %.1f us, "
                "p99.9 %.1f us, max %.1f us; record: mean %.1f us, max %.1f us, missed %llu, overruns %llu, "
                "exec mean %.1f us, max %.1f us\n",
                priority, cpu, late.size(), (unsigned long long)s.scans, percentile_us(late, 0.5),
                percentile_us(late, 0.99), percentile_us(late, 0.999), late.empty() ? 0 : double(late.back()) / 1000,
                double(s.lateness_mean_ns) / 1000, double(s.lateness_max_ns) / 1000,
                (unsigned long long)s.missed, (unsigned long long)s.overruns, double(s.exec_mean_ns) / 1000,
                double(s.exec_max_ns) / 1000);
    return 0;
}
