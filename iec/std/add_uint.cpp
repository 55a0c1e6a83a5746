// add_uint.cpp - ADD__UINT__UINT: the sum of the UINT operands modulo 65536.
#include "../iec_types.h"

#include <stdarg.h>

extern "C" IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT IN1, ...) {
    if (!iec::function_enabled(EN, ENO)) return 0;
    int32_t n = int32_t(count) - 1;
    uint32_t sum = IN1;
    va_list ap;
    va_start(ap, IN1);
    for (int32_t i = 0; i < n; i++) sum += uint32_t(va_arg(ap, int)) & 0xFFFFu; // promoted UINT
    va_end(ap);
    return IEC_UINT(sum);
}
