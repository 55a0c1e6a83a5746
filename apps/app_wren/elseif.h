// elseif.h - app_wren's ELSEIF program: its members, in record order, and what derives from them.
#pragma once

#include "../../iec/iec_vartable.h"

// One row per member in record order; the comments give the debug numbers of its cells.
#define ELSEIF_MEMBERS(VAR, FB) \
    VAR(TRIGGER, BOOL, 0)      /* 0 */ \
    VAR(COND_1, BOOL, 0)       /* 1 */ \
    VAR(COND_2, BOOL, 0)       /* 2 */ \
    VAR(COND_3, BOOL, 0)       /* 3 */ \
    VAR(BUSY, BOOL, 0)         /* 4 */ \
    VAR(CLEAR, BOOL, 0)        /* 5 */ \
    VAR(FINISH, BOOL, 0)       /* 6 */ \
    VAR(EVALUATE, BOOL, 0)     /* 7 */ \
    VAR(COND_1_COPY, BOOL, 0)  /* 8 */ \
    VAR(COND_2_COPY, BOOL, 0)  /* 9 */ \
    VAR(COND_3_COPY, BOOL, 0)  /* 10 */ \
    VAR(BRANCH_1, BOOL, 0)     /* 11 */ \
    VAR(BRANCH_2, BOOL, 0)     /* 12 */ \
    VAR(BRANCH_3, BOOL, 0)     /* 13 */ \
    VAR(BRANCH_ELSE, BOOL, 0)  /* 14 */ \
    FB(TRIGGER_EDGE_1, R_TRIG) /* 15..19 */ \
    FB(TRIGGER_EDGE_2, R_TRIG) /* 20..24 */ \
    FB(CLEAR_EDGE, R_TRIG)     /* 25..29 */ \
    FB(TRIGGER_EDGE_3, R_TRIG) /* 30..34 */ \
    FB(EVALUATE_EDGE, R_TRIG)  /* 35..39 */

IEC_PROGRAM_RECORD(ELSEIF, ELSEIF_MEMBERS);

extern "C" {
extern ELSEIF RES0__INSTANCE0;
void ELSEIF_init__(ELSEIF *data__, IEC_BOOL retain);
void ELSEIF_body__(ELSEIF *data__);
}
