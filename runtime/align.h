// align.h - internal hooks that tell tick alignment where the scan lifecycle stands.
#pragma once

#include "timebase.h"

extern "C" {
// __init: a new start begins, no scan of it has run yet.
PLC_INTERNAL void plc_align_start(void);
// __run: a scan of the current start has begun (its __CURRENT_TIME is already stored).
PLC_INTERNAL void plc_align_scanned(void);
}
