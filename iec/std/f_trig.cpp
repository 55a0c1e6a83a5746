// f_trig.cpp - F_TRIG: TRUE for the one execution that sees CLK fall; M is always retained.
#include "../iec_types.h"

extern "C" {

void F_TRIG_init__(F_TRIG *data__, IEC_BOOL retain) {
    IEC_EDGE_INIT(data__, retain);
}

void F_TRIG_body__(F_TRIG *data__) {
    IEC_BODY_PREAMBLE(data__);
    IEC_SET(data__->Q, IEC_BOOL(!data__->CLK.value && !data__->M.value));
    IEC_SET(data__->M, IEC_BOOL(!data__->CLK.value));
}

} // extern "C"
