// retain.h - internal interface of the retain store: the walks' retain step and the restore.
#pragma once

#include "debugger.h"

extern "C" {
// The retain step of both publishing walks: write size bytes of the real value at retain_offset
// (only while a save is open) and advance retain_offset by size either way.
PLC_INTERNAL void plc_retain_step(const void *real, uint32_t size);
// The restore walk: every retained value read back from the open file, which is then closed.
PLC_INTERNAL void plc_retain_restore(void);
// Frees what a start left behind when the library is unloaded without a cleanup (a failed start,
// or __init driven directly).
PLC_INTERNAL void plc_retain_unload(void);
}
