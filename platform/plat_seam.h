// plat_seam.h - test seam of the platform layer: injected failures, a manual clock, timer arms.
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

// ---- Files ------------------------------------------------------------------------------------
// From now on the monotonic clock reads this many milliseconds (without it, a manual wall clock
// drives the monotonic clock too; plat_seam_reset and plat_seam_real_clock end both).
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
