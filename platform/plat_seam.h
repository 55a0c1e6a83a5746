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

#ifdef __cplusplus
}
#endif
