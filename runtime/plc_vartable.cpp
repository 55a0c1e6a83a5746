// plc_vartable.cpp - the debug variable table's type codes, sizes, unpacking and generic walk.
#include "debugger.h"

extern "C" {

uint32_t TypeCodeSize(uint32_t type) { return type < TYPE_CODE_VALUE_LIMIT ? plc_layouts.code[type].size : 0; }

void *UnpackVar(const DbgVarDesc *entry, void **real_value, uint8_t *flags) {
    *flags = 0;
    uint32_t type = entry->type;
    if (type >= TYPE_CODE_VALUE_LIMIT) return *real_value;
    const plc_cell_layout &layout = plc_layouts.code[type];
    uint8_t *cell = static_cast<uint8_t *>(entry->cell);
    *flags = iec::load_flags(cell[layout.flags_offset]);
    if (layout.family == PLC_FAMILY_PLAIN) { // plain: value, then flags
        *real_value = cell;
        return cell;
    }
    void *target;
    memcpy(&target, cell, sizeof target);
    *real_value = target;
    if (layout.family == PLC_FAMILY_OUTPUT) *flags |= FLAG_OUTPUT;
    return (*flags & FLAG_FORCE) ? cell + layout.forced_offset : target;
}

void plc_walk_table(void (*fn)(const DbgVarDesc *entry)) {
    for (uint32_t i = 0; i < dbgvardsc_count; i++)
        if (dbgvardsc[i].type != TYPE_CODE_SKIP) fn(&dbgvardsc[i]);
}

// A null function visits nothing.
void __for_each_variable_do(void (*fn)(const DbgVarDesc *entry)) {
    if (fn) plc_walk_table(fn);
}

} // extern "C"
