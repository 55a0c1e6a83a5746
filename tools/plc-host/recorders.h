// recorders.h - what a run records from its traces: VCD, CSV and the terminal waveform of BOOLs.
#pragma once

#include "trace.h"

#include <cstdio>
#include <string>
#include <vector>

namespace host {

// IEEE 1364 value change dump: BOOL as 1-bit wires, integers as vectors, TIME as milliseconds,
// REAL as real; STRING values are listed in a comment only. Time is microseconds from the start.
struct VcdWriter {
    FILE *file = nullptr;
    std::vector<std::string> ids; // identifier code per traced variable
    std::string tick_id;
    int64_t last_us = -1;
    bool dumped = false; // $dumpvars written
};

bool vcd_open(VcdWriter *w, const std::string &path, std::string *error);
void vcd_header(VcdWriter *w, const std::vector<TracedVar> &vars, const std::string &module, double tick_ms);
// Writes the values that differ from previous (all of them on the first trace).
void vcd_trace(VcdWriter *w, const std::vector<TracedVar> &vars, int64_t time_ns, uint32_t tick,
               const TraceValues &values, const TraceValues *previous);
bool vcd_close(VcdWriter *w);

// One row per trace: tick, time in ms from the start, then every traced value as an IEC literal.
struct CsvWriter {
    FILE *file = nullptr;
};

bool csv_open(CsvWriter *w, const std::string &path, std::string *error);
void csv_header(CsvWriter *w, const std::vector<TracedVar> &vars);
void csv_trace(CsvWriter *w, const std::vector<TracedVar> &vars, int64_t time_ns, uint32_t tick,
               const TraceValues &values);
bool csv_close(CsvWriter *w);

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
