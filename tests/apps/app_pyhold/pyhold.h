// pyhold.h - a test deliverable that asks the host's Python and keeps one retained edge memory.
#pragma once

#include "../../../iec/iec_vartable.h"

// One member list expands into the program record here and into the init code and variable table
// in res0.cpp, so a member added here reaches all three. Each scan copies TRIG into both blocks.
#define PYHOLD_MEMBERS(VAR, FB)                                                                    \
    VAR(TRIG, BOOL, 0)                                                                             \
    VAR(CODE, STRING, IecString{})                                                                 \
    VAR(ACK, BOOL, 0)                                                                              \
    FB(PY, PYTHON_EVAL)                                                                            \
    FB(EDGE, R_TRIG)

IEC_PROGRAM_RECORD(PYHOLD, PYHOLD_MEMBERS);

extern "C" {
extern PYHOLD RES0__INSTANCE0;
void PYHOLD_init__(PYHOLD *data__, IEC_BOOL retain);
// Runs PY first, copies its ACK out, then runs EDGE.
void PYHOLD_body__(PYHOLD *data__);
}
