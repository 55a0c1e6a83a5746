// recorders.h - what a run records from its traces: VCD, CSV and the terminal waveform of BOOLs.
#pragma once

#include "trace.h"

#include <cstdio>
#include <string>
#include <vector>

namespace host {

// Both recorders take the time of a trace in whole microseconds from the start, the same number
// for both, so a row of the CSV and a time stamp of the dump name the same instant.

// IEEE 1364 value change dump: BOOL as 1-bit wires, integers as vectors, TIME, DATE, TOD and DT
// as microseconds, REAL as real; STRING values are listed in a comment only.
struct VcdWriter {
    FILE *file = nullptr; // owned by the caller
    std::vector<std::string> ids; // identifier code per traced variable
    std::string tick_id;
    bool dumped = false; // $dumpvars written
};

void vcd_header(VcdWriter *w, const std::vector<TracedVar> &vars, const std::string &module, double tick_ms);
// Writes the values that differ from previous (all of them on the first trace); time_us must
// increase from one call to the next.
void vcd_trace(VcdWriter *w, const std::vector<TracedVar> &vars, int64_t time_us, uint32_t tick,
               const TraceValues &values, const TraceValues *previous);

// One row per trace: tick, time in ms from the start (three decimals: the microseconds), then the
// traced values as IEC literals in the order given (positions into vars).
struct CsvWriter {
    FILE *file = nullptr; // owned by the caller
};

void csv_header(CsvWriter *w, const std::vector<TracedVar> &vars, const std::vector<size_t> &order);
void csv_trace(CsvWriter *w, const std::vector<TracedVar> &vars, const std::vector<size_t> &order, int64_t time_us,
               uint32_t tick, const TraceValues &values);

// The traced BOOLs' edges by tick, drawn at the end as one line per variable.
struct Waveform {
    std::vector<size_t> slots;                                  // positions of the BOOLs among the traced
    std::vector<std::vector<std::pair<uint32_t, bool>>> edges;  // per BOOL: (tick, new value)
    bool started = false;
    uint32_t first_tick = 0, last_tick = 0;
};

void waveform_init(Waveform *w, const std::vector<TracedVar> &vars);
void waveform_trace(Waveform *w, uint32_t tick, const TraceValues &values, const TraceValues *previous);
// Draws at most width columns: '_' FALSE, '#' TRUE, '|' both within the column (an edge, a pulse).
void waveform_print(const Waveform &w, const std::vector<TracedVar> &vars, double tick_ms, size_t width, FILE *out);

} // namespace host
