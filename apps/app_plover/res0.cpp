// res0.cpp - app_plover's resource: the WHILELOOP program, its instance, TASK0 and the variable table.
#include "whileloop.h"

#include "../../iec/iec_resource.h"

extern "C" {

void WHILELOOP_body__(WHILELOOP *data__) {
    WHILELOOP &p = *data__;
    // 1. copy of START
    IEC_SET(p.START_COPY, p.START.value);
    // 2, 3. a start edge while EXIT_COND is FALSE sets LOOP_ACTIVE; LOOP_END of the previous scan clears it
    IEC_SET(p.START_EDGE.CLK, p.START_COPY.value);
    R_TRIG_body__(&p.START_EDGE);
    IEC_SET(p.LOOP_ACTIVE, IEC_BOOL(!p.LOOP_END.value &&
                                    ((!p.EXIT_COND.value && p.START_EDGE.Q.value) || p.LOOP_ACTIVE.value)));
    // 4. executed every scan; nothing reads its Q
    IEC_SET(p.ACTIVE_EDGE.CLK, p.LOOP_ACTIVE.value);
    R_TRIG_body__(&p.ACTIVE_EDGE);
    // 5, 6. every step is timed while the run is active, with one untimed scan after STEP_DONE
    IEC_SET(p.STEP_TIMING, IEC_BOOL(p.LOOP_ACTIVE.value && !p.STEP_DONE.value));
    IEC_SET(p.STEP_TIMER.IN, p.STEP_TIMING.value);
    IEC_SET(p.STEP_TIMER.PT, (IecTimespec{2, 0}));
    TON_body__(&p.STEP_TIMER);
    IEC_SET(p.STEP_DONE, p.STEP_TIMER.Q.value);
    // 7. EXIT_COND at the end of a step ends the run
    IEC_SET(p.END_EDGE.CLK, p.STEP_DONE.value);
    F_TRIG_body__(&p.END_EDGE);
    IEC_SET(p.LOOP_END, IEC_BOOL(p.LOOP_ACTIVE.value &&
                                 ((p.EXIT_COND.value && p.END_EDGE.Q.value) || p.LOOP_END.value)));
    // 8. otherwise the next step; reads the LOOP_END just written
    IEC_SET(p.NEXT_EDGE.CLK, p.STEP_DONE.value);
    F_TRIG_body__(&p.NEXT_EDGE);
    IEC_SET(p.NEXT_STEP, IEC_BOOL(!p.LOOP_END.value && p.NEXT_EDGE.Q.value));
}

} // extern "C"

IEC_PROGRAM_INIT(WHILELOOP, WHILELOOP_MEMBERS)
IEC_DEFINE_RESOURCE(WHILELOOP)
IEC_DEFINE_VARIABLE_TABLE(WHILELOOP_MEMBERS)

static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == 38, "app_plover has 38 variables");
static_assert(sizeof debug_buffer == 66, "app_plover traces at most 66 bytes");
