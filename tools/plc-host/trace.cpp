// trace.cpp - trace decoding by the registered entries' type codes, and scan period statistics.
#include "trace.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {

// Values lie back to back in the order of vars, with no separators or indexes, so one wrong length
// would shift everything after it. On false, *out may be partly filled and must not be used.
bool decode_trace(const std::vector<TracedVar> &vars, const uint8_t *buffer, uint32_t size, TraceValues *out) {
    out->assign(vars.size(), std::string());
    uint32_t pos = 0;
    for (size_t i = 0; i < vars.size(); i++) {
        uint32_t length = kind_size(vars[i].kind);
        if (vars[i].kind == TYPE_KIND_STRING) {
            if (pos >= size) return false;
            // A string starts with a signed length byte and takes only the characters it holds:
            // length 5 occupies 6 bytes.
            int chars = int8_t(buffer[pos]);
            if (chars < 0 || chars > IEC_STRING_MAX) return false;
            length = uint32_t(chars) + 1;
        }
        // Comparing with the bytes left, rather than adding pos and length, cannot overflow; the
        // first test keeps the subtraction from wrapping.
        if (pos > size || length > size - pos) return false;
        (*out)[i].assign(reinterpret_cast<const char *>(buffer + pos), length);
        pos += length;
    }
    // Leftover bytes mean the trace does not match the table, so it is rejected as a whole.
    return pos == size;
}

std::string print_value(const TracedVar &var, const std::string &bytes) {
    RawValue raw;
    memcpy(raw.bytes, bytes.data(), bytes.size() < VALUE_MAX ? bytes.size() : VALUE_MAX);
    return print_literal(var.kind, raw.bytes);
}

// A step from tick 10 to 14 counts 3 lost scans. Such a gap spans several periods, so only a step
// of exactly 1 yields an interval. With timed false the trace is still counted and becomes the
// base for the next interval.
void cycle_add(CycleStats *s, uint32_t tick, int64_t time_ns, double nominal_ms, bool timed) {
    if (s->received > 0) {
        uint32_t step = tick - s->last_tick; // wraps with the 32-bit counter
        if (step > 1) s->lost += step - 1;
        if (step == 1 && timed) {
            double ms = double(time_ns - s->last_ns) / 1e6;
            if (s->intervals == 0 || ms < s->min_ms) s->min_ms = ms;
            if (s->intervals == 0 || ms > s->max_ms) s->max_ms = ms;
            s->sum_ms += ms;
            s->sum_sq_ms += ms * ms;
            double dev = std::fabs(ms - nominal_ms);
            if (dev > s->peak_dev_ms) s->peak_dev_ms = dev;
            s->intervals++;
        }
    } else {
        s->first_tick = tick;
        s->first_ns = time_ns;
    }
    s->received++;
    s->last_tick = tick;
    s->last_ns = time_ns;
}

std::string cycle_summary(const CycleStats &s) {
    if (s.intervals == 0) return "not measured (fewer than two consecutive traces)";
    double n = double(s.intervals);
    double mean = s.sum_ms / n;
    // Mean of squares minus square of the mean: intervals of 9 and 11 ms give 101 - 100 = 1, a
    // jitter of 1 ms. Rounding can push it slightly below zero, hence the clamp before the root.
    // The peak is measured from the nominal period, not from this mean.
    double var = s.sum_sq_ms / n - mean * mean;
    char buf[160];
    snprintf(buf, sizeof buf, "min %.2f ms, mean %.2f ms, max %.2f ms, jitter %.2f ms (std dev), peak %.2f ms",
             s.min_ms, mean, s.max_ms, std::sqrt(var > 0 ? var : 0), s.peak_dev_ms);
    return buf;
}

} // namespace host
