// eq_uint.cpp - EQ__BOOL__UINT: TRUE when all UINT operands are equal.
#include "../iec_types.h"

#include <stdarg.h>

extern "C" IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT IN1, ...) {
    if (!iec::function_enabled(EN, ENO)) return 0;
    int32_t n = int32_t(count) - 1;
    va_list ap;
    va_start(ap, IN1);
    for (int32_t i = 0; i < n; i++) {
        if (IEC_UINT(va_arg(ap, int)) != IN1) { // compared as 16-bit values
            va_end(ap);
            return 0;
        }
    }
    va_end(ap);
    return 1;
}
