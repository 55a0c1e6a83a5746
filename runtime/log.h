// log.h - internal interface of the log rings: the scan thread's mark and its dropped messages.
#pragma once

#include "timebase.h"

extern "C" {
// Messages of the scan thread dropped since the library was loaded: appending them would have
// meant waiting for a host thread (a copy the message would lap is unfinished).
PLC_INTERNAL uint64_t plc_log_dropped(void);
// PlcLoop marks its own thread on entry (1) and clears the mark on its way out (0). A message
// from the marked thread is dropped and counted where a host writer would wait.
PLC_INTERNAL void plc_log_scan_thread(int32_t on);
}
