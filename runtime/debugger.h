// debugger.h - internal interface of the debugger and retain walks.
#pragma once

#include "timebase.h"

extern "C" {
// Calls fn for every entry of the table in index order, code 60 skipped: the rule of every walk.
PLC_INTERNAL void plc_walk_table(void (*fn)(const DbgVarDesc *entry));

// The value of every forced plain entry, debug_buffer_size bytes defined with the table; entry i
// sits at the sum of the TypeCodeSize of the entries before it.
PLC_INTERNAL extern uint8_t plc_force_values[];
}
