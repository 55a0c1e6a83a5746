// ton.cpp - TON: on-delay timer against the scan's sampled __CURRENT_TIME.
#include "../iec_types.h"

extern "C" {

void TON_init__(TON *data__, IEC_BOOL retain) {
    IEC_HEAD_INIT(data__, retain);
    IEC_INIT(data__->IN, 0, retain);
    IEC_INIT(data__->PT, IEC_TIME_ZERO, retain);
    IEC_INIT(data__->Q, 0, retain);
    IEC_INIT(data__->ET, IEC_TIME_ZERO, retain);
    IEC_INIT(data__->PHASE, 0, retain);
    IEC_INIT(data__->LAST_IN, 0, retain);
    IEC_INIT(data__->NOW_TIME, IEC_TIME_ZERO, retain);
    IEC_INIT(data__->STARTED_AT, IEC_TIME_ZERO, retain);
}

void TON_body__(TON *data__) {
    IEC_BODY_PREAMBLE(data__);
    IEC_SET(data__->NOW_TIME, __CURRENT_TIME);
    if (data__->PHASE.value == 0 && !data__->LAST_IN.value && data__->IN.value) {
        IEC_SET(data__->PHASE, 1); // rising edge while idle: start timing
        IEC_SET(data__->Q, 0);
        IEC_SET(data__->STARTED_AT, data__->NOW_TIME.value);
    } else if (!data__->IN.value) {
        IEC_SET(data__->ET, IEC_TIME_ZERO);
        IEC_SET(data__->Q, 0);
        IEC_SET(data__->PHASE, 0);
    } else if (data__->PHASE.value == 1) {
        // The deadline is formed anew from the present PT, so a changed PT acts at once.
        IecTimespec deadline = IecTimespecAdd(data__->STARTED_AT.value, data__->PT.value);
        if (LE_TIME(1, nullptr, 2, deadline, data__->NOW_TIME.value)) {
            IEC_SET(data__->PHASE, 2);
            IEC_SET(data__->Q, 1);
            IEC_SET(data__->ET, data__->PT.value);
        } else {
            IEC_SET(data__->ET, IecTimespecSub(data__->NOW_TIME.value, data__->STARTED_AT.value));
        }
    }
    IEC_SET(data__->LAST_IN, data__->IN.value);
}

} // extern "C"
