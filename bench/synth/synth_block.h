// synth_block.h - the block types of the synthetic benchmark applications. Their cells go on with
// the program's BOOL, INT, TIME, STRING cycle; a tenth of them are always retained.
#pragma once

#include "../../iec/iec_vartable.h"

// Ten cells from TIME on (TIME STRING BOOL INT ... STRING); C4 (a TIME) and C6 (a BOOL) are
// retained, as counters and set points would be, so that a save stays small.
struct SYNTH_BLOCK {
    TIME_CELL C0;
    STRING_CELL C1;
    BOOL_CELL C2;
    INT_CELL C3;
    TIME_CELL C4;
    STRING_CELL C5;
    BOOL_CELL C6;
    INT_CELL C7;
    TIME_CELL C8;
    STRING_CELL C9;
};

#define IEC_ROWS_SYNTH_BLOCK(X, I)                                                                 \
    X(I.C0, TIME) X(I.C1, STRING) X(I.C2, BOOL) X(I.C3, INT) X(I.C4, TIME) X(I.C5, STRING)        \
    X(I.C6, BOOL) X(I.C7, INT) X(I.C8, TIME) X(I.C9, STRING)

extern "C" inline void SYNTH_BLOCK_init__(SYNTH_BLOCK *data__, IEC_BOOL retain) {
    IEC_INIT(data__->C0, IEC_TIME_ZERO, retain);
    IEC_STRING_INIT(data__->C1, retain);
    IEC_INIT(data__->C2, 0, retain);
    IEC_INIT(data__->C3, 7, retain);
    IEC_INIT(data__->C4, IEC_TIME_ZERO, 1);
    IEC_STRING_INIT(data__->C5, retain);
    IEC_INIT(data__->C6, 0, 1);
    IEC_INIT(data__->C7, -7, retain);
    IEC_INIT(data__->C8, IEC_TIME_ZERO, retain);
    IEC_STRING_INIT(data__->C9, retain);
}

// Eighty cells: four times ten cells of its own from BOOL on (BOOL INT TIME STRING ... INT) and
// a SYNTH_BLOCK. Grouping keeps the program record's member count, and so its compile time, low.
#define SYNTH_GROUP_PART(ROW, BLOCK, P)                                                            \
    ROW(P##_0, BOOL) ROW(P##_1, INT) ROW(P##_2, TIME) ROW(P##_3, STRING) ROW(P##_4, BOOL)          \
    ROW(P##_5, INT) ROW(P##_6, TIME) ROW(P##_7, STRING) ROW(P##_8, BOOL) ROW(P##_9, INT) BLOCK(P##_B)
#define SYNTH_GROUP_PARTS(ROW, BLOCK)                                                              \
    SYNTH_GROUP_PART(ROW, BLOCK, G0) SYNTH_GROUP_PART(ROW, BLOCK, G1)                              \
    SYNTH_GROUP_PART(ROW, BLOCK, G2) SYNTH_GROUP_PART(ROW, BLOCK, G3)

#define SYNTH_GROUP_FIELD(name, T) T##_CELL name;
#define SYNTH_GROUP_BLOCK_FIELD(name) SYNTH_BLOCK name;
struct SYNTH_GROUP {
    SYNTH_GROUP_PARTS(SYNTH_GROUP_FIELD, SYNTH_GROUP_BLOCK_FIELD)
};

#define SYNTH_GROUP_ROWS_PART(X, I, P)                                                             \
    X(I.P##_0, BOOL) X(I.P##_1, INT) X(I.P##_2, TIME) X(I.P##_3, STRING) X(I.P##_4, BOOL)          \
    X(I.P##_5, INT) X(I.P##_6, TIME) X(I.P##_7, STRING) X(I.P##_8, BOOL) X(I.P##_9, INT)           \
    IEC_ROWS_SYNTH_BLOCK(X, I.P##_B)
#define IEC_ROWS_SYNTH_GROUP(X, I)                                                                 \
    SYNTH_GROUP_ROWS_PART(X, I, G0) SYNTH_GROUP_ROWS_PART(X, I, G1)                                \
    SYNTH_GROUP_ROWS_PART(X, I, G2) SYNTH_GROUP_ROWS_PART(X, I, G3)

namespace iec {
template <class Cell> constexpr decltype(Cell::value) synth_initial() { return {}; }
} // namespace iec

#define SYNTH_GROUP_INIT(name, T) IEC_INIT(data__->name, iec::synth_initial<T##_CELL>(), retain);
#define SYNTH_GROUP_BLOCK_INIT(name) SYNTH_BLOCK_init__(&data__->name, retain);
extern "C" inline void SYNTH_GROUP_init__(SYNTH_GROUP *data__, IEC_BOOL retain) {
    SYNTH_GROUP_PARTS(SYNTH_GROUP_INIT, SYNTH_GROUP_BLOCK_INIT)
}
