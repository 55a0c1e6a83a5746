// res0.cpp - the probe program: TRIG and CODE feed a PYTHON_EVAL; each answer is logged at level 2.
#include "pyprobe.h"

#include "../../../iec/iec_resource.h"

extern "C" {

void PYPROBE_init__(PYPROBE *data__, IEC_BOOL retain) {
    IEC_INIT(data__->TRIG, 0, retain);
    IEC_STRING_INIT(data__->CODE, retain);
    IEC_INIT(data__->ACK, 0, retain);
    IEC_STRING_INIT(data__->RESULT, retain);
    PYTHON_EVAL_init__(&data__->PY, retain);
    LOGGER_init__(&data__->LOG, retain);
}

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

IEC_DEFINE_RESOURCE(PYPROBE)
IEC_DEFINE_VARIABLE_TABLE(PYPROBE_VARIABLES)
