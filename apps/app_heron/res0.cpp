// res0.cpp - app_heron's resource: the reverse-order FORLOOP program, its instance, TASK0 and the variable table.
#include "forloop.h"

#include "../../iec/iec_resource.h"

extern "C" {

// The networks of app_kestrel's FORLOOP, last first: a signal that a network writes reaches the
// networks before it only in the next scan.
void FORLOOP_body__(FORLOOP *data__) {
    FORLOOP &p = *data__;
    // 1. the end of the run after the last step
    IEC_SET(p.END_EDGE.CLK, p.STEP_DONE.value);
    F_TRIG_body__(&p.END_EDGE);
    IEC_SET(p.LOOP_END, IEC_BOOL(p.LOOP_ACTIVE.value &&
                                 ((p.COUNT_REACHED.value && p.END_EDGE.Q.value) || p.LOOP_END.value)));
    // 2. the next step after a step that was not the last
    IEC_SET(p.NEXT_EDGE.CLK, p.STEP_DONE.value);
    F_TRIG_body__(&p.NEXT_EDGE);
    IEC_SET(p.NEXT_STEP, IEC_BOOL(!p.COUNT_REACHED.value && p.NEXT_EDGE.Q.value));
    // 3. count finished steps; load the counter at the start of a run
    IEC_SET(p.COUNT_EDGE.CLK, p.STEP_DONE.value);
    R_TRIG_body__(&p.COUNT_EDGE);
    IEC_SET(p.LOAD_EDGE.CLK, p.LOOP_ACTIVE.value);
    R_TRIG_body__(&p.LOAD_EDGE);
    IEC_SET(p.LOOP_COUNTER.CD, p.COUNT_EDGE.Q.value);
    IEC_SET(p.LOOP_COUNTER.LD, p.LOAD_EDGE.Q.value);
    IEC_SET(p.LOOP_COUNTER.PV, IEC_INT(3));
    CTD_body__(&p.LOOP_COUNTER);
    IEC_SET(p.COUNT_REACHED, p.LOOP_COUNTER.Q.value);
    // 4. the step timer
    IEC_SET(p.STEP_TIMER.IN, p.STEP_TIMING.value);
    IEC_SET(p.STEP_TIMER.PT, (IecTimespec{2, 0}));
    TON_body__(&p.STEP_TIMER);
    IEC_SET(p.STEP_DONE, p.STEP_TIMER.Q.value);
    // 5. a step is timed from the first-step edge or NEXT_STEP until STEP_DONE
    IEC_SET(p.FIRST_STEP_EDGE.CLK, p.LOOP_ACTIVE.value);
    R_TRIG_body__(&p.FIRST_STEP_EDGE);
    IEC_SET(p.STEP_TIMING, IEC_BOOL(p.LOOP_ACTIVE.value && !p.STEP_DONE.value &&
                                    (p.STEP_TIMING.value || p.FIRST_STEP_EDGE.Q.value || p.NEXT_STEP.value)));
    // 6. start edge sets LOOP_ACTIVE; LOOP_END of this scan clears it
    IEC_SET(p.START_EDGE.CLK, p.START_COPY.value);
    R_TRIG_body__(&p.START_EDGE);
    IEC_SET(p.LOOP_ACTIVE, IEC_BOOL(!p.LOOP_END.value && (p.LOOP_ACTIVE.value || p.START_EDGE.Q.value)));
    // 7. copy of START, for the next scan
    IEC_SET(p.START_COPY, p.START.value);
}

} // extern "C"

IEC_PROGRAM_INIT(FORLOOP, FORLOOP_MEMBERS)
IEC_DEFINE_RESOURCE(FORLOOP)
IEC_DEFINE_VARIABLE_TABLE(FORLOOP_MEMBERS)

static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == 60, "app_heron has 60 variables");
static_assert(sizeof debug_buffer == 90, "app_heron traces at most 90 bytes");
