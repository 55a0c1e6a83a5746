// forloop.h - app_heron's FORLOOP program: its members, in record order, and what derives from them.
#pragma once

#include "../../iec/iec_vartable.h"

// The edge detectors stand in the order in which the reversed scan executes them.
// One row per member in record order; the comments give the debug numbers of its cells.
#define FORLOOP_MEMBERS(VAR, FB) \
    VAR(START, BOOL, 0)         /* 0 */ \
    VAR(LOOP_END, BOOL, 0)      /* 1 */ \
    VAR(LOOP_ACTIVE, BOOL, 0)   /* 2 */ \
    VAR(STEP_DONE, BOOL, 0)     /* 3 */ \
    VAR(STEP_TIMING, BOOL, 0)   /* 4 */ \
    VAR(NEXT_STEP, BOOL, 0)     /* 5 */ \
    VAR(COUNT_REACHED, BOOL, 0) /* 6 */ \
    VAR(START_COPY, BOOL, 0)    /* 7 */ \
    FB(STEP_TIMER, TON)         /* 8..17 */ \
    FB(LOOP_COUNTER, CTD)       /* 18..29 */ \
    FB(END_EDGE, F_TRIG)        /* 30..34 */ \
    FB(NEXT_EDGE, F_TRIG)       /* 35..39 */ \
    FB(COUNT_EDGE, R_TRIG)      /* 40..44 */ \
    FB(LOAD_EDGE, R_TRIG)       /* 45..49 */ \
    FB(FIRST_STEP_EDGE, R_TRIG) /* 50..54 */ \
    FB(START_EDGE, R_TRIG)      /* 55..59 */

IEC_PROGRAM_RECORD(FORLOOP, FORLOOP_MEMBERS);

extern "C" {
extern FORLOOP RES0__INSTANCE0;
void FORLOOP_init__(FORLOOP *data__, IEC_BOOL retain);
void FORLOOP_body__(FORLOOP *data__);
}
