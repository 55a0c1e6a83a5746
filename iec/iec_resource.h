// iec_resource.h - the configuration, resource and task that every deliverable generates alike.
#pragma once

#include "iec_vartable.h"

// Config0: the common tick and the tick modulus (0: __tick counts up to the 32-bit wrap).
#define IEC_DEFINE_CONFIGURATION(TICK_NS)                                                          \
    extern "C" {                                                                                   \
    uint64_t common_ticktime__ = (TICK_NS);                                                        \
    uint32_t greatest_tick_count__;                                                                \
    void config_init__(void) { RES0_init__(); }                                                    \
    void config_run__(uint32_t tick) { RES0_run__(tick); }                                         \
    }

// Res0: one program instance run by TASK0 in every tick, initialised with retain FALSE.
#define IEC_DEFINE_RESOURCE(PROGRAM)                                                               \
    extern "C" {                                                                                   \
    IEC_BOOL TASK0;                                                                                \
    PROGRAM RES0__INSTANCE0;                                                                       \
    void RES0_init__(void) {                                                                       \
        TASK0 = 0;                                                                                 \
        PROGRAM##_init__(&RES0__INSTANCE0, 0);                                                     \
    }                                                                                              \
    void RES0_run__(uint32_t tick) {                                                               \
        (void)tick;                                                                                \
        TASK0 = 1;                                                                                 \
        PROGRAM##_body__(&RES0__INSTANCE0);                                                        \
    }                                                                                              \
    }
