// pyprobe.h - a test deliverable whose program asks the host's Python and logs each answer.
#pragma once

#include "../../../iec/iec_vartable.h"

// The record here and the init code and variable table in res0.cpp all expand this one list, which
// keeps them in step. Each scan carries data through PY into ACK and RESULT, then on to LOG.
#define PYPROBE_MEMBERS(VAR, FB)                                                                   \
    VAR(TRIG, BOOL, 0)                                                                             \
    VAR(CODE, STRING, IecString{})                                                                 \
    VAR(ACK, BOOL, 0)                                                                              \
    VAR(RESULT, STRING, IecString{})                                                               \
    FB(PY, PYTHON_EVAL)                                                                            \
    FB(LOG, LOGGER)

IEC_PROGRAM_RECORD(PYPROBE, PYPROBE_MEMBERS);

extern "C" {
extern PYPROBE RES0__INSTANCE0;
void PYPROBE_init__(PYPROBE *data__, IEC_BOOL retain);
// LOG runs after PY, so it gets the ACK and RESULT of the same scan.
void PYPROBE_body__(PYPROBE *data__);
}
