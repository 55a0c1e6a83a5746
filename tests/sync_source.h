// sync_source.h - a host-side periodic sync source that calibrates and aligns a running deliverable.
#pragma once

#include "harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace plc_test {

struct SyncRun {
    int64_t period_ns = 100000000; // sync period on the host's monotonic clock
    int32_t calibration_events = 10;
    std::vector<int32_t> phases;   // wanted phase of each alignment event, in percent (at least one)
};

// One alignment event: when it came and where the scans stood.
struct SyncEvent {
    int64_t at_ns;      // monotonic time of the event, just before align_tick
    uint32_t tick;      // __tick at the event
    int32_t phase;      // phase_percent of the alignment call
    int64_t since_ns;   // wall-clock time since the last scan began, as align_tick measures it
    int64_t scan_at_ns; // monotonic time the observer first saw that tick, -1 if it never did
};

struct SyncResult {
    std::vector<SyncEvent> events;
    int64_t tsync = 0, freq_corr = 0;
    int32_t nticks = 0;
    int64_t base_period = 0; // the tick period that the wanted phase refers to
};

inline int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t timespec_ns(IecTimespec t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Runs the sync source on its own host thread against a started library: calibration events,
// then alignment events, the first of which ends the measurement. A second host thread notes
// when each scan begins (it polls __tick every 100 us), so the phase can be measured finer than
// the millisecond wall clock.
inline SyncResult run_sync_source(const Lib &lib, const SyncRun &run) {
    auto align = PLC_FN(lib, align_tick);
    auto get_time = PLC_FN(lib, PLC_GetTime);
    uint32_t *tick = &PLC_VAR(lib, __tick);
    IecTimespec *current = &PLC_VAR(lib, __CURRENT_TIME);
    const uint64_t common_tick = PLC_VAR(lib, common_ticktime__);
    const int32_t &nticks = PLC_VAR(lib, Nticks);
    const int64_t &tsync = PLC_VAR(lib, Tsync), &freq_corr = PLC_VAR(lib, FreqCorr);

    // Scan start times by tick value, seen from outside; more slots than a run has scans.
    constexpr size_t RING = 1 << 16;
    std::vector<std::atomic<int64_t>> seen(RING);
    for (auto &s : seen) s.store(-1);
    std::atomic<bool> stop{false};
    std::thread observer([&] {
        uint32_t last = __atomic_load_n(tick, __ATOMIC_RELAXED);
        while (!stop.load(std::memory_order_relaxed)) {
            uint32_t now = __atomic_load_n(tick, __ATOMIC_RELAXED);
            if (now != last) seen[now % RING].store(monotonic_ns(), std::memory_order_relaxed);
            last = now;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    SyncResult result;
    std::thread source([&] {
        // PLC_GetTime has whole milliseconds: events placed just after a millisecond boundary keep
        // a slightly late wake-up from shortening the measured period by one millisecond.
        int64_t wall_offset = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() -
                              monotonic_ns();
        int64_t next = monotonic_ns() + 50000000;
        next += 1000000 - (next + wall_offset) % 1000000 + 100000;
        auto wait_event = [&] {
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
            next += run.period_ns;
        };
        auto event = [&] {
            int32_t phase = run.phases[result.events.size()];
            wait_event();
            int64_t at = monotonic_ns();
            IecTimespec now, cur;
            get_time(&now);
            __atomic_load(current, &cur, __ATOMIC_RELAXED);
            uint32_t t = __atomic_load_n(tick, __ATOMIC_RELAXED);
            align(phase);
            result.events.push_back({at, t, phase, timespec_ns(now) - timespec_ns(cur), -1});
        };
        for (int32_t i = 0; i < run.calibration_events; i++) {
            wait_event();
            align(-1);
        }
        while (result.events.size() < run.phases.size()) event();
    });
    source.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    observer.join();

    for (SyncEvent &e : result.events) e.scan_at_ns = seen[e.tick % RING].load();
    result.tsync = tsync;
    result.nticks = nticks;
    result.freq_corr = freq_corr;
    // With several sync events per tick the phase is a share of the sync period.
    result.base_period = nticks > 0 ? int64_t(common_tick) + freq_corr / nticks : tsync;
    return result;
}

// Phase errors of events [from, to), in ns: the time from the start of the scan in progress to
// the event, less the wanted share of the tick period. `fine` uses the observer's scan times,
// otherwise the wall-clock reading that align_tick itself makes.
inline std::vector<int64_t> phase_errors(const SyncResult &r, size_t from, size_t to, bool fine) {
    std::vector<int64_t> errors;
    for (size_t i = from; i < std::min(to, r.events.size()); i++) {
        const SyncEvent &e = r.events[i];
        int64_t wanted = e.phase * r.base_period / 100;
        if (fine && e.scan_at_ns >= 0) errors.push_back(e.at_ns - e.scan_at_ns - wanted);
        if (!fine) errors.push_back(e.since_ns - wanted);
    }
    return errors;
}

} // namespace plc_test
