// whileloop.h - app_plover's WHILELOOP program: its record and its variable rows.
#pragma once

#include "../../iec/iec_vartable.h"

struct WHILELOOP {
    BOOL_CELL START, EXIT_COND, START_COPY, LOOP_ACTIVE, LOOP_END, STEP_DONE, STEP_TIMING, NEXT_STEP;
    TON STEP_TIMER;
    R_TRIG START_EDGE, ACTIVE_EDGE;
    F_TRIG END_EDGE, NEXT_EDGE;
};

// One row per cell of the record, in record order: the debug numbers 0 to 37.
#define WHILELOOP_VARIABLES(X)                                                                     \
    X(START, BOOL)                  /* 0 */                                                        \
    X(EXIT_COND, BOOL)              /* 1 */                                                        \
    X(START_COPY, BOOL)             /* 2 */                                                        \
    X(LOOP_ACTIVE, BOOL)            /* 3 */                                                        \
    X(LOOP_END, BOOL)               /* 4 */                                                        \
    X(STEP_DONE, BOOL)              /* 5 */                                                        \
    X(STEP_TIMING, BOOL)            /* 6 */                                                        \
    X(NEXT_STEP, BOOL)              /* 7 */                                                        \
    IEC_TON_ROWS(X, STEP_TIMER)     /* 8..17: EN ENO IN PT Q ET PHASE LAST_IN NOW_TIME STARTED_AT */ \
    IEC_EDGE_ROWS(X, START_EDGE)    /* 18..22 */                                                   \
    IEC_EDGE_ROWS(X, ACTIVE_EDGE)   /* 23..27 */                                                   \
    IEC_EDGE_ROWS(X, END_EDGE)      /* 28..32 */                                                   \
    IEC_EDGE_ROWS(X, NEXT_EDGE)     /* 33..37 */

extern "C" {
extern WHILELOOP RES0__INSTANCE0;
void WHILELOOP_init__(WHILELOOP *data__, IEC_BOOL retain);
void WHILELOOP_body__(WHILELOOP *data__);
}
