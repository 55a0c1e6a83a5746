// r_trig.cpp - R_TRIG: TRUE for the one execution that sees CLK rise; M is always retained.
#include "../iec_types.h"

extern "C" {

void R_TRIG_init__(R_TRIG *data__, IEC_BOOL retain) {
    IEC_EDGE_INIT(data__, retain);
}

void R_TRIG_body__(R_TRIG *data__) {
    IEC_BODY_PREAMBLE(data__);
    IEC_SET(data__->Q, IEC_BOOL(data__->CLK.value && !data__->M.value));
    IEC_SET(data__->M, data__->CLK.value);
}

} // extern "C"
