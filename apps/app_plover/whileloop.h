// whileloop.h - app_plover's WHILELOOP program: its members, in record order, and what derives from them.
#pragma once

#include "../../iec/iec_vartable.h"

// One row per member in record order; the comments give the debug numbers of its cells.
#define WHILELOOP_MEMBERS(VAR, FB) \
    VAR(START, BOOL, 0)       /* 0 */ \
    VAR(EXIT_COND, BOOL, 0)   /* 1 */ \
    VAR(START_COPY, BOOL, 0)  /* 2 */ \
    VAR(LOOP_ACTIVE, BOOL, 0) /* 3 */ \
    VAR(LOOP_END, BOOL, 0)    /* 4 */ \
    VAR(STEP_DONE, BOOL, 0)   /* 5 */ \
    VAR(STEP_TIMING, BOOL, 0) /* 6 */ \
    VAR(NEXT_STEP, BOOL, 0)   /* 7 */ \
    FB(STEP_TIMER, TON)       /* 8..17 */ \
    FB(START_EDGE, R_TRIG)    /* 18..22 */ \
    FB(ACTIVE_EDGE, R_TRIG)   /* 23..27 */ \
    FB(END_EDGE, F_TRIG)      /* 28..32 */ \
    FB(NEXT_EDGE, F_TRIG)     /* 33..37 */

IEC_PROGRAM_RECORD(WHILELOOP, WHILELOOP_MEMBERS);

extern "C" {
extern WHILELOOP RES0__INSTANCE0;
void WHILELOOP_init__(WHILELOOP *data__, IEC_BOOL retain);
void WHILELOOP_body__(WHILELOOP *data__);
}
