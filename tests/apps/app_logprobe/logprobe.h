// logprobe.h - a test deliverable whose program logs one message in every scan through LOGGER blocks.
#pragma once

#include "../../../iec/iec_vartable.h"

#define LOGPROBE_MEMBERS(VAR, FB)                                                                  \
    VAR(SENT, DINT, 0)    /* messages handed to a LOGGER so far */                                 \
    VAR(LEVEL, DINT, 3)                                                                            \
    VAR(MSG, STRING, IecString{})                                                                  \
    FB(LOG_EVEN, LOGGER)  /* logs in the scans where SENT is even */                               \
    FB(LOG_ODD, LOGGER)

IEC_PROGRAM_RECORD(LOGPROBE, LOGPROBE_MEMBERS);

extern "C" {
extern LOGPROBE RES0__INSTANCE0;
void LOGPROBE_init__(LOGPROBE *data__, IEC_BOOL retain);
void LOGPROBE_body__(LOGPROBE *data__);
}
