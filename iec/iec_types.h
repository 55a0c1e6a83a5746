// iec_types.h - the variable model as generated code uses it: kind tables, guarded writes, init.
#pragma once

#include "../runtime/plc_runtime.h"

#include <atomic>
#include <string.h>

namespace iec {

// Value size and alignment of each kind, in TYPE_KIND order (ORDER KIND).
constexpr uint8_t kind_size[TYPE_KIND_COUNT] = {
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, // DINT LINT SINT INT UDINT ULINT USINT UINT REAL LREAL
    8, 1, 2, 4, 8, 1, 127, 8, 8, 8 // TIME BYTE WORD DWORD LWORD BOOL STRING DATE TOD DT
};
constexpr uint8_t kind_align[TYPE_KIND_COUNT] = {
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, //
    4, 1, 2, 4, 8, 1, 1, 4, 4, 4  //
};

constexpr uint32_t code_size(uint32_t code) {
    return code < TYPE_CODE_VALUE_LIMIT ? kind_size[code % TYPE_KIND_COUNT] : 0;
}

constexpr bool forced(uint8_t flags) { return (flags & FLAG_FORCE) != 0; }

// A flags byte is where host threads (forcing, resetting) meet the scan: every access is a relaxed
// atomic one, so flags never tear or race while values stay plain memory.
inline uint8_t load_flags(const uint8_t &flags) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(flags)).load(std::memory_order_relaxed);
}
inline void set_flags(uint8_t &flags, uint8_t bits) {
    std::atomic_ref<uint8_t>(flags).fetch_or(bits, std::memory_order_relaxed);
}
inline void clear_flags(uint8_t &flags, uint8_t bits) {
    std::atomic_ref<uint8_t>(flags).fetch_and(uint8_t(~bits), std::memory_order_relaxed);
}

inline void copy_string(IecString &to, const IecString &from) { memcpy(&to, &from, sizeof to); }

// The head of every standard function: ENO (when given) follows EN; false means "return the
// function's FALSE/0 result without reading an operand".
inline bool function_enabled(IEC_BOOL EN, IEC_BOOL *ENO) {
    if (ENO) *ENO = EN ? 1 : 0;
    return EN != 0;
}

// Edge detectors share one record; the edge memory M is retained whatever `retain` says.
#define IEC_EDGE_INIT(data, retain)                                                                \
    do {                                                                                           \
        IEC_HEAD_INIT(data, retain);                                                               \
        IEC_INIT((data)->CLK, 0, retain);                                                          \
        IEC_INIT((data)->Q, 0, retain);                                                            \
        IEC_INIT((data)->M, 0, 1);                                                                 \
    } while (0)

} // namespace iec

// A guarded write: skipped, expression and all, while the cell is forced.
#define IEC_SET(cell, expr)                                                                        \
    do {                                                                                           \
        if (!iec::forced(iec::load_flags((cell).flags))) (cell).value = (expr);                    \
    } while (0)

// Init writes the value whatever the flags and only ever ORs FLAG_RETAIN in.
#define IEC_INIT(cell, initial, retain)                                                            \
    do {                                                                                           \
        (cell).value = (initial);                                                                  \
        if (retain) iec::set_flags((cell).flags, FLAG_RETAIN);                                     \
    } while (0)

#define IEC_STRING_SET(cell, from)                                                                 \
    do {                                                                                           \
        if (!iec::forced(iec::load_flags((cell).flags))) iec::copy_string((cell).value, (from));   \
    } while (0)

#define IEC_STRING_INIT(cell, retain)                                                              \
    do {                                                                                           \
        memset(&(cell).value, 0, sizeof(cell).value);                                              \
        if (retain) iec::set_flags((cell).flags, FLAG_RETAIN);                                     \
    } while (0)

// The EN/ENO head of every block body: with EN FALSE only ENO changes.
#define IEC_BODY_PREAMBLE(data)                                                                    \
    do {                                                                                           \
        if (!(data)->EN.value) {                                                                   \
            IEC_SET((data)->ENO, 0);                                                               \
            return;                                                                                \
        }                                                                                          \
        IEC_SET((data)->ENO, 1);                                                                   \
    } while (0)

#define IEC_HEAD_INIT(data, retain)                                                                \
    do {                                                                                           \
        IEC_INIT((data)->EN, 1, retain);                                                           \
        IEC_INIT((data)->ENO, 1, retain);                                                          \
    } while (0)

constexpr IecTimespec IEC_TIME_ZERO = {0, 0};
