// taskstats.h - the scan thread's own timing record and the real-time choice for its next start.
#pragma once

#include "timebase.h"

#include "../platform/plat.h"

extern "C" {
// startPLC, before the scan thread exists: everything starts at zero, and the first overrun or
// missed expiry of this start is reported at once.
PLC_INTERNAL void plc_stats_start(void);
// PLC_SetTimer: the period the timer now runs at.
PLC_INTERNAL void plc_stats_period(int32_t period_ms);
// Scan thread, after each timer-driven scan: what the wake served and when __run began and ended.
PLC_INTERNAL void plc_stats_scan(const plat_expiry *wake, int64_t run_begin_ns, int64_t run_end_ns);
// The PLC_SetRealtime choice for the next start.
PLC_INTERNAL void plc_realtime_choice(int32_t *priority, int32_t *cpu);
}
