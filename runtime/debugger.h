// debugger.h - internal interface of the debugger and retain walks: cell layouts and entry sets.
#pragma once

#include "timebase.h"

#include "../iec/iec_types.h"

#include <stddef.h>

// Where a cell of each type code keeps its parts, known at compile time so that a walk needs no
// call per entry: value size, flags byte offset, forced copy offset (reference cells only).
struct plc_cell_layout {
    uint8_t size;          // TypeCodeSize
    uint8_t flags_offset;  // the flags byte: after the value, or after the target pointer
    uint8_t forced_offset; // the forced copy of a reference cell, at its own type's alignment
    uint8_t family;        // PLC_FAMILY_*
    uint8_t string;        // a STRING: traced as its length byte and that many characters
};
enum { PLC_FAMILY_PLAIN, PLC_FAMILY_POINTER, PLC_FAMILY_OUTPUT }; // ORDER TYPE_CODE families

static constexpr struct plc_cell_layouts { // static: a copy per file, never exported
    plc_cell_layout code[TYPE_CODE_VALUE_LIMIT];
    constexpr plc_cell_layouts() : code() {
        for (uint32_t c = 0; c < TYPE_CODE_VALUE_LIMIT; c++) {
            uint32_t kind = c % TYPE_KIND_COUNT, align = iec::kind_align[kind];
            uint8_t size = iec::kind_size[kind];
            constexpr uint32_t ref_flags = sizeof(void *);
            code[c].size = size;
            code[c].family = uint8_t(c / TYPE_CODE_POINTER);
            code[c].flags_offset = c < TYPE_CODE_POINTER ? size : uint8_t(ref_flags);
            code[c].forced_offset = c < TYPE_CODE_POINTER ? 0 : uint8_t((ref_flags + align) / align * align);
            code[c].string = kind == TYPE_KIND_STRING;
        }
    }
} plc_layouts;

static_assert(offsetof(TIME_REF_CELL, forced) == plc_layouts.code[uint32_t(TYPE_CODE_POINTER) + TYPE_KIND_TIME].forced_offset);
static_assert(offsetof(BOOL_REF_CELL, forced) == plc_layouts.code[uint32_t(TYPE_CODE_POINTER) + TYPE_KIND_BOOL].forced_offset);
static_assert(offsetof(INT_REF_CELL, forced) == plc_layouts.code[uint32_t(TYPE_CODE_POINTER) + TYPE_KIND_INT].forced_offset);
static_assert(offsetof(STRING_REF_CELL, forced) == plc_layouts.code[uint32_t(TYPE_CODE_OUTPUT_POINTER) + TYPE_KIND_STRING].forced_offset);
static_assert(offsetof(TIME_CELL, flags) == plc_layouts.code[TYPE_KIND_TIME].flags_offset);
static_assert(offsetof(STRING_CELL, flags) == plc_layouts.code[TYPE_KIND_STRING].flags_offset);

extern "C" {
// Calls fn for every entry of the table in index order, code 60 skipped: the rule of every walk.
PLC_INTERNAL void plc_walk_table(void (*fn)(const DbgVarDesc *entry));

// The value of every forced plain entry, debug_buffer_size bytes defined with the table; entry i
// sits at plc_value_offset[i], the sum of the TypeCodeSize of the entries before it.
PLC_INTERNAL extern uint8_t plc_force_values[];
PLC_INTERNAL extern uint32_t plc_value_offset[];

// Entry sets in ascending index order, each with room for the whole table (defined with it):
// - traced: every entry registered since the last reset (a start collects it again from the
//   FLAG_DEBUG bits that cells keep across starts); RegisterDebugVariable and
//   ResetDebugVariables keep it under the debug section, and only the scan's debug section
//   reads it;
// - retained: every entry whose flags had FLAG_RETAIN at the latest collection (the start);
// - output: every output reference of the table, whose forced value each scan writes back.
// A walk over the sets still tests each entry's flags, so it does exactly what a walk over the
// whole table would do as long as no entry outside them has FLAG_DEBUG or FLAG_RETAIN.
PLC_INTERNAL extern uint32_t plc_traced_set[];
PLC_INTERNAL extern uint32_t plc_retained_set[];
PLC_INTERNAL extern uint32_t plc_output_set[];

// Collects the retained and output sets from the flags as they are now (after the
// configuration's init) and returns the total TypeCodeSize of the retained entries: the retained
// region's length. Runs at a start, before the scan thread.
PLC_INTERNAL uint32_t plc_retain_collect(void);
}
