// elseif.h - app_wren's ELSEIF program: its record and its variable rows.
#pragma once

#include "../../iec/iec_vartable.h"

struct ELSEIF {
    BOOL_CELL TRIGGER, COND_1, COND_2, COND_3, BUSY, CLEAR, FINISH, EVALUATE;
    BOOL_CELL COND_1_COPY, COND_2_COPY, COND_3_COPY, BRANCH_1, BRANCH_2, BRANCH_3, BRANCH_ELSE;
    R_TRIG TRIGGER_EDGE_1, TRIGGER_EDGE_2, CLEAR_EDGE, TRIGGER_EDGE_3, EVALUATE_EDGE;
};

// One row per cell of the record, in record order: the debug numbers 0 to 39.
#define ELSEIF_VARIABLES(X)                                                                        \
    X(TRIGGER, BOOL)                  /* 0 */                                                      \
    X(COND_1, BOOL)                   /* 1 */                                                      \
    X(COND_2, BOOL)                   /* 2 */                                                      \
    X(COND_3, BOOL)                   /* 3 */                                                      \
    X(BUSY, BOOL)                     /* 4 */                                                      \
    X(CLEAR, BOOL)                    /* 5 */                                                      \
    X(FINISH, BOOL)                   /* 6 */                                                      \
    X(EVALUATE, BOOL)                 /* 7 */                                                      \
    X(COND_1_COPY, BOOL)              /* 8 */                                                      \
    X(COND_2_COPY, BOOL)              /* 9 */                                                      \
    X(COND_3_COPY, BOOL)              /* 10 */                                                     \
    X(BRANCH_1, BOOL)                 /* 11 */                                                     \
    X(BRANCH_2, BOOL)                 /* 12 */                                                     \
    X(BRANCH_3, BOOL)                 /* 13 */                                                     \
    X(BRANCH_ELSE, BOOL)              /* 14 */                                                     \
    IEC_EDGE_ROWS(X, TRIGGER_EDGE_1)  /* 15..19 */                                                 \
    IEC_EDGE_ROWS(X, TRIGGER_EDGE_2)  /* 20..24 */                                                 \
    IEC_EDGE_ROWS(X, CLEAR_EDGE)      /* 25..29 */                                                 \
    IEC_EDGE_ROWS(X, TRIGGER_EDGE_3)  /* 30..34 */                                                 \
    IEC_EDGE_ROWS(X, EVALUATE_EDGE)   /* 35..39 */

extern "C" {
extern ELSEIF RES0__INSTANCE0;
void ELSEIF_init__(ELSEIF *data__, IEC_BOOL retain);
void ELSEIF_body__(ELSEIF *data__);
}
