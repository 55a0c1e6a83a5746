// res0.cpp - app_wren's resource: the ELSEIF program, its instance, TASK0 and the variable table.
#include "elseif.h"

#include "../../iec/iec_resource.h"

extern "C" {

// A cycle of four scans: CLEAR, then EVALUATE (the choice), then FINISH, then idle.
void ELSEIF_body__(ELSEIF *data__) {
    ELSEIF &p = *data__;
    // 1. copies of the conditions
    IEC_SET(p.COND_1_COPY, p.COND_1.value);
    IEC_SET(p.COND_2_COPY, p.COND_2.value);
    IEC_SET(p.COND_3_COPY, p.COND_3.value);
    // 2. a trigger edge sets BUSY; FINISH of the previous scan clears it
    IEC_SET(p.TRIGGER_EDGE_1.CLK, p.TRIGGER.value);
    R_TRIG_body__(&p.TRIGGER_EDGE_1);
    IEC_SET(p.BUSY, IEC_BOOL(!p.FINISH.value && (p.TRIGGER_EDGE_1.Q.value || p.BUSY.value)));
    // 3. CLEAR in the first scan of a cycle
    IEC_SET(p.TRIGGER_EDGE_2.CLK, p.TRIGGER.value);
    R_TRIG_body__(&p.TRIGGER_EDGE_2);
    IEC_SET(p.CLEAR_EDGE.CLK, IEC_BOOL(!p.FINISH.value && (p.TRIGGER_EDGE_2.Q.value || p.BUSY.value)));
    R_TRIG_body__(&p.CLEAR_EDGE);
    IEC_SET(p.CLEAR, p.CLEAR_EDGE.Q.value);
    // 4. EVALUATE in the second
    IEC_SET(p.TRIGGER_EDGE_3.CLK, p.TRIGGER.value);
    R_TRIG_body__(&p.TRIGGER_EDGE_3);
    IEC_SET(p.EVALUATE_EDGE.CLK, IEC_BOOL(!p.CLEAR.value && !p.FINISH.value &&
                                          (p.TRIGGER_EDGE_3.Q.value || p.BUSY.value)));
    R_TRIG_body__(&p.EVALUATE_EDGE);
    IEC_SET(p.EVALUATE, p.EVALUATE_EDGE.Q.value);
    // 5..8. each branch looks at the ones written before it: the choice is exclusive, in order
    IEC_SET(p.BRANCH_1, IEC_BOOL(!p.CLEAR.value && ((p.COND_1_COPY.value && p.EVALUATE.value) || p.BRANCH_1.value)));
    IEC_SET(p.BRANCH_2, IEC_BOOL(!p.CLEAR.value && ((!p.BRANCH_1.value && p.COND_2_COPY.value && p.EVALUATE.value) ||
                                                    p.BRANCH_2.value)));
    IEC_SET(p.BRANCH_3, IEC_BOOL(!p.CLEAR.value && ((!p.BRANCH_2.value && !p.BRANCH_1.value && p.COND_3_COPY.value &&
                                                     p.EVALUATE.value) ||
                                                    p.BRANCH_3.value)));
    IEC_SET(p.BRANCH_ELSE, IEC_BOOL(!p.CLEAR.value && ((!p.BRANCH_3.value && !p.BRANCH_2.value && !p.BRANCH_1.value &&
                                                        p.EVALUATE.value) ||
                                                       p.BRANCH_ELSE.value)));
    // 9. FINISH in the third scan, read by steps 2 to 4 of the next
    IEC_SET(p.FINISH, IEC_BOOL(p.BUSY.value && !p.EVALUATE.value && !p.CLEAR.value));
}

} // extern "C"

IEC_PROGRAM_INIT(ELSEIF, ELSEIF_MEMBERS)
IEC_DEFINE_RESOURCE(ELSEIF)
IEC_DEFINE_VARIABLE_TABLE(ELSEIF_MEMBERS)

static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == 40, "app_wren has 40 variables");
static_assert(sizeof debug_buffer == 40, "app_wren traces at most 40 bytes");
