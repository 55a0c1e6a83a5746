// iec_time.cpp - TIME arithmetic: normalisation, addition and subtraction in wrapping 32-bit math.
#include "iec_types.h"

namespace {
// Signed 32-bit arithmetic that wraps as the hardware does, never undefined behaviour.
int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
} // namespace

extern "C" {

IEC_TIME IecTimespecNormalise(int32_t s, int32_t n) {
    // Each step once, in this order, with strict bounds: the result is not always fully normal.
    if (n < -1000000000 || (s > 0 && n < 0)) {
        s = wrap_sub(s, 1);
        n = wrap_add(n, 1000000000);
    }
    if (n > 1000000000 || (s < 0 && n > 0)) {
        s = wrap_add(s, 1);
        n = wrap_sub(n, 1000000000);
    }
    return IecTimespec{s, n};
}

IEC_TIME IecTimespecAdd(IEC_TIME a, IEC_TIME b) {
    return IecTimespecNormalise(wrap_add(a.tv_sec, b.tv_sec), wrap_add(a.tv_nsec, b.tv_nsec));
}

IEC_TIME IecTimespecSub(IEC_TIME a, IEC_TIME b) {
    return IecTimespecNormalise(wrap_sub(a.tv_sec, b.tv_sec), wrap_sub(a.tv_nsec, b.tv_nsec));
}

} // extern "C"
