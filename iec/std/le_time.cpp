// le_time.cpp - LE_TIME: TRUE when the TIME operands are in non-decreasing order.
#include "../iec_types.h"

#include <stdarg.h>

namespace {
// Seconds first, nanoseconds only on equal seconds; values are compared as they stand.
bool later(IecTimespec a, IecTimespec b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}
} // namespace

extern "C" IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_TIME IN1, ...) {
    if (!iec::function_enabled(EN, ENO)) return 0;
    int32_t n = int32_t(count) - 1;
    va_list ap;
    va_start(ap, IN1);
    IecTimespec previous = IN1;
    for (int32_t i = 0; i < n; i++) {
        IecTimespec operand = va_arg(ap, IecTimespec);
        if (later(previous, operand)) {
            va_end(ap);
            return 0;
        }
        previous = operand;
    }
    va_end(ap);
    return 1;
}
