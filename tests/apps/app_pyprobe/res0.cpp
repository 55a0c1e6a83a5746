// res0.cpp - the probe program: TRIG and CODE feed a PYTHON_EVAL; each answer is logged at level 2.
#include "pyprobe.h"

#include "../../../iec/iec_resource.h"

extern "C" {

void PYPROBE_body__(PYPROBE *data__) {
    PYPROBE &p = *data__;
    IEC_SET(p.PY.TRIG, p.TRIG.value);
    IEC_STRING_SET(p.PY.CODE, p.CODE.value);
    PYTHON_EVAL_body__(&p.PY);
    IEC_SET(p.ACK, p.PY.ACK.value);
    IEC_STRING_SET(p.RESULT, p.PY.RESULT.value);
    IEC_SET(p.LOG.TRIG, p.ACK.value);
    IEC_STRING_SET(p.LOG.MSG, p.RESULT.value);
    LOGGER_body__(&p.LOG);
}

} // extern "C"

IEC_PROGRAM_INIT(PYPROBE, PYPROBE_MEMBERS)
IEC_DEFINE_RESOURCE(PYPROBE)
IEC_DEFINE_VARIABLE_TABLE(PYPROBE_MEMBERS)
