// pyprobe.h - a test deliverable whose program asks the host's Python and logs each answer.
#pragma once

#include "../../../iec/iec_vartable.h"

struct PYPROBE {
    BOOL_CELL TRIG;
    STRING_CELL CODE;
    BOOL_CELL ACK;
    STRING_CELL RESULT;
    PYTHON_EVAL PY;
    LOGGER LOG;
};

#define PYPROBE_VARIABLES(X)                                                                       \
    X(TRIG, BOOL) X(CODE, STRING) X(ACK, BOOL) X(RESULT, STRING)                                   \
    X(PY.EN, BOOL) X(PY.ENO, BOOL) X(PY.TRIG, BOOL) X(PY.CODE, STRING) X(PY.ACK, BOOL)             \
    X(PY.RESULT, STRING) X(PY.REQ_STATE, DINT) X(PY.XCHG, STRING) X(PY.CODE_LATCH, STRING)         \
    X(PY.TRIG_PREV, BOOL) X(PY.PENDING, BOOL)                                                      \
    X(LOG.EN, BOOL) X(LOG.ENO, BOOL) X(LOG.TRIG, BOOL) X(LOG.MSG, STRING) X(LOG.LEVEL, DINT)       \
    X(LOG.TRIG_PREV, BOOL)

extern "C" {
extern PYPROBE RES0__INSTANCE0;
void PYPROBE_init__(PYPROBE *data__, IEC_BOOL retain);
void PYPROBE_body__(PYPROBE *data__);
}
