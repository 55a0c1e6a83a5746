// plc_vartable.cpp - the debug variable table's type codes, sizes, unpacking and generic walk.
#include "debugger.h"

#include "../iec/iec_types.h"

#include <stddef.h>

namespace {

constexpr struct size_table {
    uint8_t size[TYPE_CODE_VALUE_LIMIT];
    constexpr size_table() : size() {
        for (uint32_t code = 0; code < TYPE_CODE_VALUE_LIMIT; code++) size[code] = uint8_t(iec::code_size(code));
    }
} type_code_sizes;

// Offsets inside a VarRefCell {target, flags, forced}: forced sits at its own type's alignment.
constexpr uint32_t ref_flags_offset = sizeof(void *);
constexpr uint32_t ref_forced_offset(uint32_t kind) {
    uint32_t align = iec::kind_align[kind];
    return (ref_flags_offset + 1 + align - 1) / align * align;
}

static_assert(offsetof(TIME_REF_CELL, forced) == ref_forced_offset(TYPE_KIND_TIME), "ref layout");
static_assert(offsetof(BOOL_REF_CELL, forced) == ref_forced_offset(TYPE_KIND_BOOL), "ref layout");
static_assert(offsetof(INT_REF_CELL, forced) == ref_forced_offset(TYPE_KIND_INT), "ref layout");
static_assert(offsetof(STRING_REF_CELL, forced) == ref_forced_offset(TYPE_KIND_STRING), "ref layout");
static_assert(offsetof(TIME_CELL, flags) == 8 && offsetof(STRING_CELL, flags) == 127, "cell layout");

} // namespace

extern "C" {

uint32_t TypeCodeSize(uint32_t type) { return type < TYPE_CODE_VALUE_LIMIT ? type_code_sizes.size[type] : 0; }

void *UnpackVar(const DbgVarDesc *entry, void **real_value, uint8_t *flags) {
    *flags = 0;
    uint32_t type = entry->type;
    if (type >= TYPE_CODE_VALUE_LIMIT) return *real_value;
    uint8_t *cell = static_cast<uint8_t *>(entry->cell);
    if (type < TYPE_CODE_POINTER) { // plain: value, then flags
        *real_value = cell;
        *flags = iec::load_flags(cell[TypeCodeSize(type)]);
        return cell;
    }
    uint32_t kind = type % TYPE_KIND_COUNT;
    void *target;
    memcpy(&target, cell, sizeof target);
    *real_value = target;
    *flags = iec::load_flags(cell[ref_flags_offset]);
    if (type >= TYPE_CODE_OUTPUT_POINTER) *flags |= FLAG_OUTPUT;
    return (*flags & FLAG_FORCE) ? cell + ref_forced_offset(kind) : target;
}

void plc_walk_table(void (*fn)(const DbgVarDesc *entry)) {
    for (uint32_t i = 0; i < dbgvardsc_count; i++)
        if (dbgvardsc[i].type != TYPE_CODE_SKIP) fn(&dbgvardsc[i]);
}

void __for_each_variable_do(void (*fn)(const DbgVarDesc *entry)) { plc_walk_table(fn); }

} // extern "C"
