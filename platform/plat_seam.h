// plat_seam.h - test seam of the platform layer: injected failures, a manual clock, timer arms, hooks.
//
// Only the "_seam" test builds of the deliverables carry these functions; production libraries
// never contain them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Let `skip` further calls of operation `op` (a plat_op) succeed, then fail the next one with
// error code `error`. skip < 0 disarms.
void plat_seam_fail(int32_t op, int32_t skip, int32_t error);
// Clear all injected failures, the manual clock and the timer record.
void plat_seam_reset(void);
// From now on the wall clock reads this many milliseconds since 1970-01-01 UTC.
void plat_seam_set_clock_ms(int64_t ms_since_epoch);
// Back to the real clock.
void plat_seam_real_clock(void);
// Arguments of the latest plat_timer_set and the number of calls so far.
int32_t plat_seam_timer_sets(int64_t *due_100ns, int32_t *period_ms);

// Points where a test can run code of its own inside a platform call, e.g. to freeze a host
// thread there (the hook decides by the calling thread whom it stops).
enum plat_seam_point {
    PLAT_SEAM_SEM_RELEASE = 0, // plat_sem_release: count raised, waiter not yet woken
    PLAT_SEAM_SEM_TAKEN = 1,   // plat_sem_wait (not a try): count taken, not yet returned
    PLAT_SEAM_CAS = 2,         // plat_cas32: before the compare-and-swap
    PLAT_SEAM_CS_HELD = 3,     // plat_cs_enter: section entered, not yet returned
    PLAT_SEAM_CLOCK = 4,       // plat_clock_now: before the clock is read
    PLAT_SEAM_TIMER_POLLED = 5, // plat_timer_wait: poll saw an expiry, not yet read
    PLAT_SEAM_LOG_COPY = 6,    // LogMessage: space reserved, the first half of the message copied
    PLAT_SEAM_LOG_READ = 7,    // GetLogMessage: a trailer read, not yet checked against the cursor
    PLAT_SEAM_POINT_COUNT
};
// Calls hook(point) at that point from now on; null removes it. plat_seam_reset removes all.
void plat_seam_hook(int32_t point, void (*hook)(int32_t point));

// ---- Files ------------------------------------------------------------------------------------
// From now on plat_monotonic_ns reads this many milliseconds; plat_seam_reset and
// plat_seam_real_clock give it back its real clock.
void plat_seam_set_monotonic_ms(int64_t ms);
// File operations (plat_op kinds) since the last reset or power-loss begin: their number, and
// the first `max` kinds in order into ops (ops may be null).
int32_t plat_seam_file_ops(int32_t *ops, int32_t max);

// Power-loss simulation (see plat_seam_files.inc): unsynced data is thrown away or scrambled,
// name changes since the last directory sync are lost except the first `kept` of them.
enum { PLAT_SEAM_CUT_DISCARD = 0, PLAT_SEAM_CUT_SCRAMBLE = 1 };
// Starts a trial in the current directory; the operation count starts at 0.
void plat_seam_power_begin(void);
// Cuts the power just before file operation number `op` of the trial.
void plat_seam_power_cut_at(int32_t op, int32_t mode, int32_t kept);
// Cuts the power now (when the trial has not been cut yet).
void plat_seam_power_cut_now(int32_t mode, int32_t kept);
// 1 once the power is off.
int32_t plat_seam_power_is_cut(void);

#ifdef __cplusplus
}
#endif
