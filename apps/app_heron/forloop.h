// forloop.h - app_heron's FORLOOP program: its record and its variable rows.
#pragma once

#include "../../iec/iec_vartable.h"

// The edge detectors stand in the order in which the reversed scan executes them.
struct FORLOOP {
    BOOL_CELL START, LOOP_END, LOOP_ACTIVE, STEP_DONE, STEP_TIMING, NEXT_STEP, COUNT_REACHED, START_COPY;
    TON STEP_TIMER;
    CTD LOOP_COUNTER;
    F_TRIG END_EDGE, NEXT_EDGE;
    R_TRIG COUNT_EDGE, LOAD_EDGE, FIRST_STEP_EDGE, START_EDGE;
};

// One row per cell of the record, in record order: the debug numbers 0 to 59.
#define FORLOOP_VARIABLES(X)                                                                       \
    X(START, BOOL)                  /* 0 */                                                        \
    X(LOOP_END, BOOL)               /* 1 */                                                        \
    X(LOOP_ACTIVE, BOOL)            /* 2 */                                                        \
    X(STEP_DONE, BOOL)              /* 3 */                                                        \
    X(STEP_TIMING, BOOL)            /* 4 */                                                        \
    X(NEXT_STEP, BOOL)              /* 5 */                                                        \
    X(COUNT_REACHED, BOOL)          /* 6 */                                                        \
    X(START_COPY, BOOL)             /* 7 */                                                        \
    IEC_TON_ROWS(X, STEP_TIMER)            /* 8..17: EN ENO IN PT Q ET PHASE LAST_IN NOW_TIME STARTED_AT */ \
    IEC_CTD_ROWS(X, LOOP_COUNTER)          /* 18..29: EN ENO CD LD PV Q CV, CD_EDGE EN ENO CLK Q M */ \
    IEC_EDGE_ROWS(X, END_EDGE)             /* 30..34 */                                            \
    IEC_EDGE_ROWS(X, NEXT_EDGE)            /* 35..39 */                                            \
    IEC_EDGE_ROWS(X, COUNT_EDGE)           /* 40..44 */                                            \
    IEC_EDGE_ROWS(X, LOAD_EDGE)            /* 45..49 */                                            \
    IEC_EDGE_ROWS(X, FIRST_STEP_EDGE)      /* 50..54 */                                            \
    IEC_EDGE_ROWS(X, START_EDGE)           /* 55..59 */

extern "C" {
extern FORLOOP RES0__INSTANCE0;
void FORLOOP_init__(FORLOOP *data__, IEC_BOOL retain);
void FORLOOP_body__(FORLOOP *data__);
}
