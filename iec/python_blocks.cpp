// python_blocks.cpp - the LOGGER, PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR blocks every resource carries.
#include "iec_types.h"

namespace {

// Logs messages and hands Python code to __PythonEvalFB. The eval and poll blocks share one
// initialiser and differ only in the first argument of that call, 0 or 1. The gear block counts
// its own executions and drives an embedded eval block, copying inputs in before the call and
// outputs back after it. State lives in each instance, so its init function has to run before its
// first body call.
void eval_init(PYTHON_EVAL *data__, IEC_BOOL retain) {
    IEC_HEAD_INIT(data__, retain);
    IEC_INIT(data__->TRIG, 0, retain);
    IEC_STRING_INIT(data__->CODE, retain);
    IEC_INIT(data__->ACK, 0, retain);
    IEC_STRING_INIT(data__->RESULT, retain);
    IEC_INIT(data__->REQ_STATE, EVAL_IDLE, retain);
    IEC_STRING_INIT(data__->XCHG, retain);
    IEC_STRING_INIT(data__->CODE_LATCH, retain);
    IEC_INIT(data__->TRIG_PREV, 0, retain);
    IEC_INIT(data__->PENDING, 0, retain);
}

} // namespace

extern "C" {

void LOGGER_init__(LOGGER *data__, IEC_BOOL retain) {
    IEC_HEAD_INIT(data__, retain);
    IEC_INIT(data__->TRIG, 0, retain);
    IEC_STRING_INIT(data__->MSG, retain);
    IEC_INIT(data__->LEVEL, 2, retain);
    IEC_INIT(data__->TRIG_PREV, 0, retain);
}

// Logs MSG at LEVEL on each rising edge of TRIG; the message is stored without a terminator.
void LOGGER_body__(LOGGER *data__) {
    IEC_BODY_PREAMBLE(data__);
    // A TRIG held TRUE logs once: 0, 1, 1, 0, 1 logs on the second and fifth executions.
    if (data__->TRIG.value && !data__->TRIG_PREV.value)
        LogMessage(uint8_t(data__->LEVEL.value), data__->MSG.value.chars,
                   uint32_t(int32_t(data__->MSG.value.length)));
    // Stored even when nothing was logged, since a FALSE seen here is what arms the next edge.
    IEC_SET(data__->TRIG_PREV, data__->TRIG.value);
}

void PYTHON_EVAL_init__(PYTHON_EVAL *data__, IEC_BOOL retain) { eval_init(data__, retain); }

void PYTHON_EVAL_body__(PYTHON_EVAL *data__) {
    IEC_BODY_PREAMBLE(data__);
    __PythonEvalFB(0, data__);
}

void PYTHON_POLL_init__(PYTHON_POLL *data__, IEC_BOOL retain) { eval_init(data__, retain); }

void PYTHON_POLL_body__(PYTHON_POLL *data__) {
    IEC_BODY_PREAMBLE(data__);
    __PythonEvalFB(1, data__);
}

void PYTHON_GEAR_init__(PYTHON_GEAR *data__, IEC_BOOL retain) {
    IEC_HEAD_INIT(data__, retain);
    IEC_INIT(data__->N, 0, retain);
    IEC_INIT(data__->TRIG, 0, retain);
    IEC_STRING_INIT(data__->CODE, retain);
    IEC_INIT(data__->ACK, 0, retain);
    IEC_STRING_INIT(data__->RESULT, retain);
    PYTHON_EVAL_init__(&data__->INNER_EVAL, retain);
    IEC_INIT(data__->COUNTER, 0, retain);
    IEC_INIT(data__->COUNT_NEXT, 0, retain);
    IEC_INIT(data__->AT_N, 0, retain);
    IEC_INIT(data__->COUNT_NEW, 0, retain);
    IEC_INIT(data__->FIRE, 0, retain);
}

// Triggers the inner eval block on every N-th execution while TRIG is TRUE (N = 0: every 65536th).
void PYTHON_GEAR_body__(PYTHON_GEAR *data__) {
    IEC_BODY_PREAMBLE(data__);
    PYTHON_GEAR &g = *data__;
    IEC_SET(g.COUNT_NEXT, ADD__UINT__UINT(1, nullptr, 2, g.COUNTER.value, IEC_UINT(1)));
    IEC_SET(g.AT_N, EQ__BOOL__UINT(1, nullptr, 2, g.N.value, g.COUNT_NEXT.value));
    // With N = 3 COUNTER runs 1, 2, 0. The match is on equality, so lowering N from 10 to 3 at
    // COUNTER 5 gives no match until the count has wrapped past 65535.
    IEC_SET(g.COUNT_NEW, g.AT_N.value ? IEC_UINT(0) : g.COUNT_NEXT.value);
    IEC_SET(g.COUNTER, g.COUNT_NEW.value);
    // Counting ignores TRIG, so an N-th execution with TRIG FALSE is skipped, not postponed.
    IEC_SET(g.FIRE, AND__BOOL__BOOL(1, nullptr, 2, g.AT_N.value, g.TRIG.value));
    IEC_SET(g.INNER_EVAL.TRIG, g.FIRE.value);
    IEC_STRING_SET(g.INNER_EVAL.CODE, g.CODE.value);
    // Called on every execution, so the inner block also sees its TRIG go back to FALSE.
    PYTHON_EVAL_body__(&g.INNER_EVAL);
    IEC_SET(g.ACK, g.INNER_EVAL.ACK.value);
    IEC_STRING_SET(g.RESULT, g.INNER_EVAL.RESULT.value);
}

} // extern "C"
