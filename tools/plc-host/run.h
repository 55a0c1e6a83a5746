// run.h - the state of one `plc-host run`, shared by its control thread, debug thread and summary.
#pragma once

#include "output_file.h"
#include "plc_lib.h"
#include "recorders.h"
#include "state_dir.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace host {

struct Run {
    PlcLib lib;
    std::string library; // absolute path
    std::vector<TracedVar> vars; // in table order: the order of the trace buffer
    std::vector<size_t> order;   // positions into vars in the order asked, for lines and CSV
    double tick_ms = 20;
    bool quiet = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> output_lost{false}; // standard output closed or failing: stop, print nothing more
    std::mutex out;                       // one line at a time on standard output
    OutputFile vcd_file, csv_file;
    VcdWriter vcd;
    CsvWriter csv;
    Waveform wave;
    CycleStats stats;
    TraceValues previous;
    bool have_previous = false;
    int64_t last_us = -1; // time of the latest trace, so that recorded times strictly increase
    uint64_t malformed = 0;
    StateDir state;
    int64_t stop_wall_ns = 0; // when stopPLC was called, by the wall clock of file times
};

// The summary's retain, log and runtime-statistics lines (report.cpp).
void print_logs(const PlcLib &lib);
void print_retain(const Run &run);
// "task: 400 scans, lateness ...": the runtime's own figures of its scans, where it reports them.
void print_task_stats(const PlcLib &lib);
// What the start restored, one line without "retain: "; empty when the library does not say.
std::string retain_start_text(const Run &run);

// Failing saves while the run goes on: told once on standard error when saving starts failing,
// and once when it works again.
struct RetainWatch {
    uint32_t failed_seen = 0, ok_seen = 0;
    bool failing = false;
};
void retain_watch(const PlcLib &lib, RetainWatch *watch);

} // namespace host
