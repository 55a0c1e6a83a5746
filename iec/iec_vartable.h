// iec_vartable.h - builds a deliverable's debug variable table from its one list of variable rows.
//
// A program lists its cells once, as X(path, TYPE) rows in record order; dbgvardsc, the host's
// names, the entry count and the trace buffer size are all derived from that list here.
#pragma once

#include "iec_types.h"

#define IEC_VAR_DESC(path, T) {&RES0__INSTANCE0.path, uint32_t(TYPE_CODE_PLAIN) + uint32_t(TYPE_KIND_##T)},
#define IEC_VAR_INFO(path, T) {#path, #T},
#define IEC_VAR_SIZE(path, T) +iec::kind_size[TYPE_KIND_##T]

// Defines the table exports of a deliverable whose rows are ROWS(X) over RES0__INSTANCE0.
#define IEC_DEFINE_VARIABLE_TABLE(ROWS)                                                            \
    extern "C" {                                                                                   \
    const DbgVarDesc dbgvardsc[] = {ROWS(IEC_VAR_DESC)};                                          \
    const DbgVarInfo dbgvarinfo[] = {ROWS(IEC_VAR_INFO)};                                         \
    const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];                      \
    const uint32_t debug_buffer_size = 0 ROWS(IEC_VAR_SIZE);                                       \
    uint8_t debug_buffer[0 ROWS(IEC_VAR_SIZE)];                                                    \
    /* the debugger's copy of forced plain values, same size as the trace buffer */               \
    __attribute__((visibility("hidden"))) uint8_t plc_force_values[0 ROWS(IEC_VAR_SIZE)];          \
    }

// Rows of the standard blocks' cells, in record order, for instance I.
#define IEC_EDGE_ROWS(X, I) X(I.EN, BOOL) X(I.ENO, BOOL) X(I.CLK, BOOL) X(I.Q, BOOL) X(I.M, BOOL)
#define IEC_TON_ROWS(X, I)                                                                         \
    X(I.EN, BOOL) X(I.ENO, BOOL) X(I.IN, BOOL) X(I.PT, TIME) X(I.Q, BOOL) X(I.ET, TIME)            \
    X(I.PHASE, SINT) X(I.LAST_IN, BOOL) X(I.NOW_TIME, TIME) X(I.STARTED_AT, TIME)
#define IEC_CTD_ROWS(X, I)                                                                         \
    X(I.EN, BOOL) X(I.ENO, BOOL) X(I.CD, BOOL) X(I.LD, BOOL) X(I.PV, INT) X(I.Q, BOOL)             \
    X(I.CV, INT) IEC_EDGE_ROWS(X, I.CD_EDGE)
