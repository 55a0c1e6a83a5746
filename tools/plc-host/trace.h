// trace.h - splitting a trace buffer into the registered variables' values, and cycle statistics.
#pragma once

#include "iec_literal.h"

#include <string>
#include <vector>

namespace host {

// A variable registered for tracing: it occupies one slot of every trace, in index order.
struct TracedVar {
    uint32_t index;
    std::string name; // name path, e.g. LOOP_COUNTER.CD_EDGE.M
    uint32_t code;    // type code
    int kind;
};

// One decoded trace: the value bytes of each traced variable, as many as the trace carried.
using TraceValues = std::vector<std::string>;

// Splits size bytes of a trace into one value per variable (a STRING takes its length byte plus
// that many characters). False when the bytes do not match the variables.
bool decode_trace(const std::vector<TracedVar> &vars, const uint8_t *buffer, uint32_t size, TraceValues *out);

// Prints one decoded value as an IEC literal.
std::string print_value(const TracedVar &var, const std::string &bytes);

// Scan period as seen from the traces: intervals between consecutive ticks, by receipt time.
struct CycleStats {
    uint64_t received = 0;
    uint64_t lost = 0; // ticks between received traces that never arrived
    uint32_t first_tick = 0, last_tick = 0;
    int64_t first_ns = 0, last_ns = 0;
    uint64_t intervals = 0; // pairs of traces one tick apart
    double min_ms = 0, max_ms = 0, sum_ms = 0, sum_sq_ms = 0, peak_dev_ms = 0;
};

// timed = false counts the trace but not its interval (the final scan at stop comes early).
void cycle_add(CycleStats *s, uint32_t tick, int64_t time_ns, double nominal_ms, bool timed);
// "min 19.9 ms, mean 20.0 ms, max 20.3 ms, jitter 0.12 ms (std dev), peak 0.31 ms" or a note.
std::string cycle_summary(const CycleStats &s);

} // namespace host
