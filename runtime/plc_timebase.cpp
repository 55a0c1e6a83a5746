// plc_timebase.cpp - the scan thread's loop, the wall clock and the periodic timer arming.
#include "log.h"
#include "taskstats.h"

#include "../platform/plat.h"

#include <atomic>

static_assert(std::atomic_ref<IecTimespec>::is_always_lock_free, "time pair must be one word");

namespace {
// The scan thread is the only writer of __CURRENT_TIME; one 64-bit store keeps the pair whole.
void current_time_store(IecTimespec t) {
    std::atomic_ref<IecTimespec>(__CURRENT_TIME).store(t, std::memory_order_relaxed);
}
} // namespace

extern "C" {

uint32_t plc_tick_load(void) { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed); }

void plc_tick_store(uint32_t tick) {
    std::atomic_ref<uint32_t>(__tick).store(tick, std::memory_order_relaxed);
}

IecTimespec plc_current_time_load(void) {
    return std::atomic_ref<IecTimespec>(__CURRENT_TIME).load(std::memory_order_relaxed);
}

int32_t plc_shutdown_load(void) {
    return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_relaxed);
}

void PLC_GetTime(IecTimespec *t) {
    if (!t) return;
    int32_t seconds, milliseconds;
    plat_clock_now(&seconds, &milliseconds);
    t->tv_sec = seconds;
    t->tv_nsec = milliseconds * 1000000;
}

void PLC_timer_notify(void) {
    IecTimespec now;
    PLC_GetTime(&now);
    current_time_store(now);
    __run();
}

// Missed-cycle policy: the timer does not queue expiries. A scan that overruns one or more
// periods is followed by exactly one immediate scan, and later scans keep the timer's own phase;
// the expiries that passed are counted as missed in the task statistics.
void PlcLoop(void *unused) {
    (void)unused;
    std::atomic_ref<int32_t> shutdown(PLC_shutdown);
    shutdown.store(0, std::memory_order_relaxed);
    plc_log_scan_thread(1);
    for (;;) {
        plat_expiry wake;
        // A failed wait (the timer was closed, or never valid) is the order to stop.
        bool timed = plat_timer_wait_expiry(PLC_timer, &wake) == 0;
        if (!timed) shutdown.store(1, std::memory_order_relaxed);
        IecTimespec now;
        PLC_GetTime(&now);
        current_time_store(now);
        int64_t begin = plat_monotonic_ns();
        __run();
        if (timed) plc_stats_scan(&wake, begin, plat_monotonic_ns());
        if (shutdown.load(std::memory_order_relaxed) != 0) break;
    }
    plc_log_scan_thread(0);
}

void PLC_SetTimer(int64_t next, uint64_t period) {
    int64_t due = -(next / 100); // relative due time in 100 ns units; not negative expires at once
    // Whole milliseconds, at least 1; a period too long for 32 bits saturates (about 24.8 days).
    uint64_t ms = period / 1000000;
    int32_t period_ms = ms < 1 ? 1 : ms > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(ms);
    if (plat_timer_set(PLC_timer, due, period_ms))
        plc_stats_period(period_ms);
    else
        printf("SetWaitableTimer failed (%d)\n", plat_last_error());
}

} // extern "C"
