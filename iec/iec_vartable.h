// iec_vartable.h - derives a program's record, init and debug variable table from one member list.
//
// A program lists its members once, in record order, as VAR(name, TYPE, initial) for a cell of
// its own and FB(name, BLOCK) for an embedded block instance. From that list come the record
// (IEC_PROGRAM_RECORD), the init (IEC_PROGRAM_INIT), and dbgvardsc, the host's names, the entry
// count and the trace buffer size (IEC_DEFINE_VARIABLE_TABLE), so none of them can drift apart.
#pragma once

#include "iec_types.h"

#include "../platform/plat.h"

// Rows of each block type's cells in record order, for instance I: IEC_ROWS_<BLOCK>(X, I).
#define IEC_ROWS_R_TRIG(X, I) X(I.EN, BOOL) X(I.ENO, BOOL) X(I.CLK, BOOL) X(I.Q, BOOL) X(I.M, BOOL)
#define IEC_ROWS_F_TRIG IEC_ROWS_R_TRIG
#define IEC_ROWS_TON(X, I)                                                                         \
    X(I.EN, BOOL) X(I.ENO, BOOL) X(I.IN, BOOL) X(I.PT, TIME) X(I.Q, BOOL) X(I.ET, TIME)            \
    X(I.PHASE, SINT) X(I.LAST_IN, BOOL) X(I.NOW_TIME, TIME) X(I.STARTED_AT, TIME)
#define IEC_ROWS_CTD(X, I)                                                                         \
    X(I.EN, BOOL) X(I.ENO, BOOL) X(I.CD, BOOL) X(I.LD, BOOL) X(I.PV, INT) X(I.Q, BOOL)             \
    X(I.CV, INT) IEC_ROWS_R_TRIG(X, I.CD_EDGE)
#define IEC_ROWS_LOGGER(X, I)                                                                      \
    X(I.EN, BOOL) X(I.ENO, BOOL) X(I.TRIG, BOOL) X(I.MSG, STRING) X(I.LEVEL, DINT)                 \
    X(I.TRIG_PREV, BOOL)
#define IEC_ROWS_PYTHON_EVAL(X, I)                                                                 \
    X(I.EN, BOOL) X(I.ENO, BOOL) X(I.TRIG, BOOL) X(I.CODE, STRING) X(I.ACK, BOOL)                  \
    X(I.RESULT, STRING) X(I.REQ_STATE, DINT) X(I.XCHG, STRING) X(I.CODE_LATCH, STRING)             \
    X(I.TRIG_PREV, BOOL) X(I.PENDING, BOOL)

// The record.
#define IEC_RECORD_VAR(name, T, initial) T##_CELL name;
#define IEC_RECORD_FB(name, B) B name;
#define IEC_PROGRAM_RECORD(PROGRAM, MEMBERS)                                                       \
    struct PROGRAM {                                                                               \
        MEMBERS(IEC_RECORD_VAR, IEC_RECORD_FB)                                                     \
    }

// The init: initial values in member order, embedded instances by their own init.
#define IEC_INIT_VAR(name, T, initial) IEC_INIT(data__->name, initial, retain);
#define IEC_INIT_FB(name, B) B##_init__(&data__->name, retain);
#define IEC_PROGRAM_INIT(PROGRAM, MEMBERS)                                                         \
    extern "C" void PROGRAM##_init__(PROGRAM *data__, IEC_BOOL retain) {                           \
        MEMBERS(IEC_INIT_VAR, IEC_INIT_FB)                                                         \
    }

// One table row per cell, members and their instances' fields alike.
#define IEC_VAR_DESC(path, T) {&RES0__INSTANCE0.path, uint32_t(TYPE_CODE_PLAIN) + uint32_t(TYPE_KIND_##T)},
#define IEC_VAR_INFO(path, T) {#path, #T},
#define IEC_VAR_KIND(path, T) TYPE_KIND_##T,
#define IEC_DESC_VAR(name, T, initial) IEC_VAR_DESC(name, T)
#define IEC_DESC_FB(name, B) IEC_ROWS_##B(IEC_VAR_DESC, name)
#define IEC_INFO_VAR(name, T, initial) IEC_VAR_INFO(name, T)
#define IEC_INFO_FB(name, B) IEC_ROWS_##B(IEC_VAR_INFO, name)
#define IEC_KIND_VAR(name, T, initial) IEC_VAR_KIND(name, T)
#define IEC_KIND_FB(name, B) IEC_ROWS_##B(IEC_VAR_KIND, name)

namespace iec {
// The trace buffer's size: the value sizes of a table's kinds, summed in one constant loop (a
// sum written out term by term costs the compiler quadratic time in large tables).
constexpr uint32_t kinds_size(const uint8_t *kinds, uint32_t count) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; i++) total += kind_size[kinds[i]];
    return total;
}
} // namespace iec

// Defines the table exports of a deliverable whose program instance RES0__INSTANCE0 has MEMBERS.
#define IEC_DEFINE_VARIABLE_TABLE(MEMBERS)                                                         \
    namespace {                                                                                    \
    constexpr uint8_t iec_table_kinds[] = {MEMBERS(IEC_KIND_VAR, IEC_KIND_FB)};                    \
    constexpr uint32_t iec_table_count = sizeof iec_table_kinds;                                   \
    constexpr uint32_t iec_table_bytes = iec::kinds_size(iec_table_kinds, iec_table_count);        \
    }                                                                                              \
    extern "C" {                                                                                   \
    const DbgVarDesc dbgvardsc[] = {MEMBERS(IEC_DESC_VAR, IEC_DESC_FB)};                          \
    const DbgVarInfo dbgvarinfo[] = {MEMBERS(IEC_INFO_VAR, IEC_INFO_FB)};                         \
    const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];                      \
    const uint32_t debug_buffer_size = iec_table_bytes;                                            \
    uint8_t debug_buffer[iec_table_bytes];                                                         \
    /* the debugger's copy of forced plain values, same size as the trace buffer */               \
    PLAT_HIDDEN uint8_t plc_force_values[iec_table_bytes];                                         \
    /* the debugger's value offsets and entry sets, room for the whole table (debugger.h) */      \
    PLAT_HIDDEN uint32_t plc_value_offset[iec_table_count];                                        \
    PLAT_HIDDEN uint32_t plc_traced_set[iec_table_count];                                          \
    PLAT_HIDDEN uint32_t plc_retained_set[iec_table_count];                                        \
    PLAT_HIDDEN uint32_t plc_output_set[iec_table_count];                                          \
    /* the retain store's three save images: retained data and CRC trailer, at most the table */  \
    PLAT_HIDDEN uint8_t plc_retain_images[3 * (4 + iec_table_bytes)];                              \
    }                                                                                              \
    static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == iec_table_count, "one kind per entry");
