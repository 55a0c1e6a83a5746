// res0.cpp - the log probe's program: two LOGGERs take turns, so every scan logs MSG once.
#include "logprobe.h"

#include "../../../iec/iec_resource.h"

extern "C" {

void LOGPROBE_body__(LOGPROBE *data__) {
    LOGPROBE &p = *data__;
    if (p.MSG.value.length == 0) { // a 100-character text on the first scan
        IecString text{};
        text.length = 100;
        for (int i = 0; i < 100; i++) text.chars[i] = char('a' + i % 26);
        IEC_STRING_SET(p.MSG, text);
    }
    bool even = (p.SENT.value & 1) == 0;
    IEC_SET(p.LOG_EVEN.TRIG, even);
    IEC_SET(p.LOG_ODD.TRIG, !even);
    IEC_SET(p.LOG_EVEN.LEVEL, p.LEVEL.value);
    IEC_SET(p.LOG_ODD.LEVEL, p.LEVEL.value);
    IEC_STRING_SET(p.LOG_EVEN.MSG, p.MSG.value);
    IEC_STRING_SET(p.LOG_ODD.MSG, p.MSG.value);
    LOGGER_body__(&p.LOG_EVEN);
    LOGGER_body__(&p.LOG_ODD);
    // SENT is read by hosts while the scan runs: one relaxed atomic store.
    __atomic_store_n(&p.SENT.value, p.SENT.value + 1, __ATOMIC_RELAXED);
}

} // extern "C"

IEC_PROGRAM_INIT(LOGPROBE, LOGPROBE_MEMBERS)
IEC_DEFINE_RESOURCE(LOGPROBE)
IEC_DEFINE_VARIABLE_TABLE(LOGPROBE_MEMBERS)
