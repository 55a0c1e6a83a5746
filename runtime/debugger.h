// debugger.h - internal interface of the debugger and retain walks.
#pragma once

#include "timebase.h"

extern "C" {
// Calls fn for every entry of the table in index order, code 60 skipped: the rule of every walk.
PLC_INTERNAL void plc_walk_table(void (*fn)(const DbgVarDesc *entry));
}
