// realtime_synth_bench.cpp - app_synth100000 at a 1 ms tick with 100 entries traced, beside a bare
// timer thread in the same run: missed timer expiries of each, with the real-time option.
//
//   realtime_synth_bench [SECONDS=60] [PRIORITY=80] [PLC_CPU=1] [BARE_CPU=2]
//
// The PLC runs with PLC_SetRealtime(PRIORITY, PLC_CPU) and a host thread that takes every trace;
// the bare thread sleeps to absolute 1 ms deadlines under SCHED_FIFO at the same priority on its
// own CPU and counts the deadlines it woke too late for. A refused real-time policy is reported,
// and both then run with the default policy.
#include "../tests/harness.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <thread>

using namespace plc_test;

namespace {

constexpr int64_t PERIOD_NS = 1000000;

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Bare {
    std::atomic<bool> quit{false};
    bool realtime = false;
    uint64_t periods = 0, missed = 0;
    int64_t worst_late_ns = 0;
};

// Sleeps to each absolute deadline; a wake-up a whole period or more late missed that many.
void *bare_thread(void *arg) {
    Bare &b = *static_cast<Bare *>(arg);
    int64_t next = now_ns() + PERIOD_NS;
    while (!b.quit.load(std::memory_order_relaxed)) {
        timespec t{time_t(next / 1000000000), long(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {}
        int64_t late = now_ns() - next;
        if (late > b.worst_late_ns) b.worst_late_ns = late;
        uint64_t skipped = uint64_t(late / PERIOD_NS);
        b.missed += skipped;
        b.periods += 1 + skipped;
        next += PERIOD_NS * int64_t(1 + skipped); // the timer's own phase, no catch-up burst
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    const int priority = argc > 2 ? atoi(argv[2]) : 80;
    const int plc_cpu = argc > 3 ? atoi(argv[3]) : 1;
    const int bare_cpu = argc > 4 ? atoi(argv[4]) : 2;
    TempDir dir;
    Lib lib = load_fresh_file(synth_library_path("app_synth100000"));
    if (!lib.handle) return 1;
    auto set_realtime = reinterpret_cast<void (*)(int32_t, int32_t)>(dlsym(lib.handle, "PLC_SetRealtime"));
    auto get_stats = reinterpret_cast<decltype(&PLC_GetTaskStats)>(dlsym(lib.handle, "PLC_GetTaskStats"));
    auto reset_stats = reinterpret_cast<decltype(&PLC_ResetTaskStats)>(dlsym(lib.handle, "PLC_ResetTaskStats"));
    if (set_realtime) set_realtime(priority, plc_cpu);
    else printf("this build has no PLC_SetRealtime: the scan runs with the default policy\n");
    PLC_VAR(lib, common_ticktime__) = uint64_t(PERIOD_NS);
    uint32_t &tick = PLC_VAR(lib, __tick);
    const uint32_t count = PLC_VAR(lib, dbgvardsc_count);
    if (PLC_FN(lib, startPLC)(0, nullptr) != 0) return 1;
    PLC_FN(lib, suspendDebug)(0);
    for (uint32_t k = 0; k < 100; k++) PLC_FN(lib, RegisterDebugVariable)(k * (count / 100), nullptr);
    PLC_FN(lib, resumeDebug)();

    // The host's debug thread takes every trace.
    std::atomic<bool> quit{false};
    uint64_t traces = 0;
    std::thread debug([&] {
        auto get = PLC_FN(lib, GetDebugData);
        auto release = PLC_FN(lib, FreeDebugData);
        uint32_t t, size;
        void *buf;
        while (!quit.load() && get(&t, &size, &buf) == 0) {
            if (size) traces++;
            release();
        }
    });

    Bare bare;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param param{};
    param.sched_priority = priority;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(bare_cpu, &cpus);
    pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    pthread_t bare_id;
    bare.realtime = pthread_create(&bare_id, &attr, bare_thread, &bare) == 0;
    if (!bare.realtime) { // no permission for SCHED_FIFO: the default policy, same CPU
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        if (pthread_create(&bare_id, &attr, bare_thread, &bare) != 0) return 1;
    }
    pthread_attr_destroy(&attr);

    if (reset_stats) reset_stats();
    const uint32_t tick_before = __atomic_load_n(&tick, __ATOMIC_RELAXED);
    const int64_t begin = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int64_t elapsed = now_ns() - begin;
    const uint32_t scans = __atomic_load_n(&tick, __ATOMIC_RELAXED) - tick_before;
    PlcTaskStats stats{};
    const bool have_stats = get_stats && get_stats(&stats) == 0;
    bare.quit = true;
    pthread_join(bare_id, nullptr);
    quit = true;
    PLC_FN(lib, stopPLC)(); // wakes the debug thread, whose next wait fails
    debug.join();
    lib.close();

    const uint64_t periods = uint64_t(elapsed / PERIOD_NS);
    printf("app_synth100000, %u entries, 100 traced, 1 ms tick, %d s, priority %d\n", count, seconds, priority);
    printf("  bare timer thread (CPU %d, %s): %llu periods, %llu missed, worst lateness %.3f ms\n", bare_cpu,
           bare.realtime ? "SCHED_FIFO" : "SCHED_FIFO refused, default policy",
           (unsigned long long)bare.periods, (unsigned long long)bare.missed, double(bare.worst_late_ns) / 1e6);
    printf("  PLC scan thread (CPU %d, %s): %u scans in %llu periods (%lld short by the tick); %llu traces taken\n",
           plc_cpu, set_realtime ? "PLC_SetRealtime" : "default policy", scans, (unsigned long long)periods,
           (long long)periods - (long long)scans, (unsigned long long)traces);
    if (have_stats)
        printf("  its task statistics: %llu scans, %llu missed, %llu overruns; lateness max %.3f ms, mean %.3f ms; "
               "__run max %.3f ms, mean %.3f ms\n",
               (unsigned long long)stats.scans, (unsigned long long)stats.missed, (unsigned long long)stats.overruns,
               double(stats.lateness_max_ns) / 1e6, double(stats.lateness_mean_ns) / 1e6,
               double(stats.exec_max_ns) / 1e6, double(stats.exec_mean_ns) / 1e6);
    return 0;
}
