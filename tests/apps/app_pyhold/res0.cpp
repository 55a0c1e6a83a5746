// res0.cpp - the program: TRIG feeds a PYTHON_EVAL with CODE and an R_TRIG whose memory is retained.
#include "pyhold.h"

#include "../../../iec/iec_resource.h"

extern "C" {

void PYHOLD_body__(PYHOLD *data__) {
    PYHOLD &p = *data__;
    IEC_SET(p.PY.TRIG, p.TRIG.value);
    IEC_STRING_SET(p.PY.CODE, p.CODE.value);
    PYTHON_EVAL_body__(&p.PY);
    IEC_SET(p.ACK, p.PY.ACK.value);
    IEC_SET(p.EDGE.CLK, p.TRIG.value);
    R_TRIG_body__(&p.EDGE);
}

} // extern "C"

IEC_PROGRAM_INIT(PYHOLD, PYHOLD_MEMBERS)
IEC_DEFINE_RESOURCE(PYHOLD)
IEC_DEFINE_VARIABLE_TABLE(PYHOLD_MEMBERS)
