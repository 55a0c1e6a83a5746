// timebase.h - internal helpers of the scan lifecycle and time base shared by runtime files.
#pragma once

#include "plc_runtime.h"

#include "../platform/plat.h"

#define PLC_INTERNAL PLAT_HIDDEN

extern "C" {
// __tick and __CURRENT_TIME are written by the scan thread only; other threads read them here,
// as one relaxed word and one consistent 64-bit pair.
PLC_INTERNAL uint32_t plc_tick_load(void);
PLC_INTERNAL void plc_tick_store(uint32_t tick);
PLC_INTERNAL IecTimespec plc_current_time_load(void);
PLC_INTERNAL int32_t plc_shutdown_load(void);
}
