// ctd.cpp - CTD: down counter on the rising edges of CD, loaded from PV while LD is TRUE.
#include "../iec_types.h"

extern "C" {

void CTD_init__(CTD *data__, IEC_BOOL retain) {
    IEC_HEAD_INIT(data__, retain);
    IEC_INIT(data__->CD, 0, retain);
    IEC_INIT(data__->LD, 0, retain);
    IEC_INIT(data__->PV, 0, retain);
    IEC_INIT(data__->Q, 0, retain);
    IEC_INIT(data__->CV, 0, retain);
    R_TRIG_init__(&data__->CD_EDGE, retain);
}

void CTD_body__(CTD *data__) {
    IEC_BODY_PREAMBLE(data__);
    IEC_SET(data__->CD_EDGE.CLK, data__->CD.value);
    R_TRIG_body__(&data__->CD_EDGE);
    if (data__->LD.value) {
        IEC_SET(data__->CV, data__->PV.value);
    } else if (data__->CD_EDGE.Q.value && data__->CV.value > 0) {
        IEC_SET(data__->CV, IEC_INT(data__->CV.value - 1)); // counting stops at 0
    }
    IEC_SET(data__->Q, IEC_BOOL(data__->CV.value <= 0));
}

} // extern "C"
