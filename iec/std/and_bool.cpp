// and_bool.cpp - AND__BOOL__BOOL: the conjunction of the BOOL operands, reading no more than needed.
#include "../iec_types.h"

#include <stdarg.h>

extern "C" IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_BOOL IN1, ...) {
    if (!iec::function_enabled(EN, ENO)) return 0;
    int32_t n = int32_t(count) - 1;
    IEC_BOOL result = IN1; // with no further operand, IN1 as passed
    va_list ap;
    va_start(ap, IN1);
    for (int32_t i = 0; i < n && result; i++) result = va_arg(ap, int) != 0 ? 1 : 0;
    va_end(ap);
    return result;
}
