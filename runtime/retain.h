// retain.h - internal interface of the retain store: the walks' retain step, the restore, the writer.
#pragma once

#include "debugger.h"

extern "C" {
// The retain step of both publishing walks: copy size bytes of the real value into the image at
// retain_offset (only while a save is being built) and advance retain_offset by size either way.
PLC_INTERNAL void plc_retain_step(const void *real, uint32_t size);
// Whether this publish's retain steps copy anything (a save is being built). When not, the walks
// leave the retained entries out and only advance retain_offset by the region's length.
PLC_INTERNAL bool plc_retain_saving(void);
// The restore walk: every retained value read back from the checked file, which is then dropped.
PLC_INTERNAL void plc_retain_restore(void);
// Ends the writer and frees what a start left behind when the library is unloaded without a
// cleanup (a failed start, or __init driven directly).
PLC_INTERNAL void plc_retain_unload(void);

// ---- The writer thread (plc_retain_writer.cpp) ------------------------------------------------
// Three image slots of debug_buffer_size + 4 bytes each, defined with the variable table: a
// slot holds the retained data and the CRC trailer of one save (the header comes from
// retain_info). The scan fills one, the writer writes another, the third waits between them.
PLC_INTERNAL extern uint8_t plc_retain_images[];
// Starts the writer for this start's layout (retain_info is set and stays so until the stop).
PLC_INTERNAL void plc_writer_start(void);
// Whether "retain_buffer_file" holds a valid save of this layout, as the start found it; only a
// valid current file is moved to the backup name by the next save.
PLC_INTERNAL void plc_writer_current_valid(bool valid);
// The slot the scan fills for its next save.
PLC_INTERNAL uint8_t *plc_writer_image(void);
// Hands the filled slot to the writer (an image still waiting is replaced); the writer finds it
// within a few milliseconds. Never blocks, never allocates, makes no system call: scan thread.
PLC_INTERNAL void plc_writer_hand_over(void);
// Writes the last image handed over, synced, and ends the writer; returns when all is on disk.
PLC_INTERNAL void plc_writer_stop(void);
// What the start restored from and what it found, for PLC_GetRetainStatus; clears the counts.
PLC_INTERNAL void plc_retain_status_start(int32_t restored_from, int32_t current_file, int32_t backup_file);
}
