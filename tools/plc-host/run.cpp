// run.cpp - `plc-host run`: start the PLC, trace and force its variables, stop, summarise.
//
// The time of a trace is the host's monotonic clock when GetDebugData handed it over, counted
// from the return of startPLC; the tick says exactly which scan filled it. The scan's own time
// sample has millisecond resolution and is only traced where a program keeps it in a variable,
// so the receipt time is used throughout: it lags the scan's start by the scan's own work and
// the debug thread's wake-up, and the cycle figures include that wake-up jitter.
#include "commands.h"
#include "plc_lib.h"
#include "py_serve.h"
#include "recorders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

struct Force {
    uint32_t index;
    RawValue value;
    int64_t at_ns;
    std::string shown; // NAME := literal
};

// State shared by the control thread and the debug thread of one run.
struct Run {
    PlcLib lib;
    std::vector<TracedVar> vars;
    Clock::time_point t0;
    double tick_ms = 20;
    bool quiet = false;
    std::atomic<bool> stopping{false};
    std::mutex out; // one line at a time on standard output
    bool use_vcd = false, use_csv = false;
    VcdWriter vcd;
    CsvWriter csv;
    Waveform wave;
    CycleStats stats;
    TraceValues previous;
    bool have_previous = false;
    uint64_t malformed = 0;
};

Run run;
volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) { interrupted = 1; }

// __tick as the scan thread last wrote it (one aligned word, read without a lock).
uint32_t current_tick() { return __atomic_load_n(run.lib.tick, __ATOMIC_RELAXED); }

int64_t since_start_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run.t0).count();
}

void print_line(const std::string &line) {
    std::lock_guard<std::mutex> lock(run.out);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string stamp(int64_t ns, uint32_t tick) {
    char buf[48];
    snprintf(buf, sizeof buf, "%8.3f s  tick %6u ", double(ns) / 1e9, tick);
    return buf;
}

// '*' matches any run of characters within one part of a name path.
bool glob(const char *p, const char *s) {
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
        for (const char *t = s;; t++) {
            if (glob(p + 1, t)) return true;
            if (*t == '\0' || *t == '.') return false;
        }
    }
    return *p == *s && glob(p + 1, s + 1);
}

void on_trace(uint32_t tick, int64_t ns, const uint8_t *buffer, uint32_t size) {
    TraceValues values;
    if (!decode_trace(run.vars, buffer, size, &values)) {
        run.malformed++;
        return;
    }
    cycle_add(&run.stats, tick, ns, run.tick_ms, !run.stopping);
    const TraceValues *previous = run.have_previous ? &run.previous : nullptr;
    std::string changes;
    for (size_t i = 0; i < run.vars.size(); i++)
        if (!previous || values[i] != (*previous)[i])
            changes += " " + run.vars[i].name + "=" + print_value(run.vars[i], values[i]);
    if (!changes.empty() && !run.quiet) print_line(stamp(ns, tick) + changes);
    if (run.use_vcd) vcd_trace(&run.vcd, run.vars, ns, tick, values, previous);
    if (run.use_csv) csv_trace(&run.csv, run.vars, ns, tick, values);
    waveform_trace(&run.wave, tick, values, previous);
    run.previous = values;
    run.have_previous = true;
}

// The host's debug thread: takes each trace, copies it, hands the buffer back at once.
void debug_loop() {
    std::vector<uint8_t> copy(*run.lib.buffer_size + 1);
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (run.lib.get_debug_data(&tick, &size, &buffer) != 0) break; // stopped
        int64_t ns = since_start_ns();
        bool stop_wake = run.stopping && size == 0; // the wake-up of a waiting host at stop
        bool fits = size <= *run.lib.buffer_size;
        if (fits && size) memcpy(copy.data(), buffer, size);
        run.lib.free_debug_data();
        if (stop_wake) break;
        if (fits) on_trace(tick, ns, copy.data(), size);
        else run.malformed++;
    }
}

// Registers entries while the debug section is held, so that no scan publishes half of it.
void register_in_section(const std::vector<uint32_t> &traced, const std::vector<const Force *> &forces) {
    run.lib.suspend_debug(0);
    for (uint32_t i : traced) run.lib.register_variable(i, nullptr);
    for (const Force *f : forces) run.lib.register_variable(f->index, const_cast<uint8_t *>(f->value.bytes));
    run.lib.resume_debug();
}

void print_logs() {
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        uint32_t count = run.lib.log_count(level);
        printf("log level %u: %u message%s\n", level, count, count == 1 ? "" : "s");
        constexpr uint32_t SHOWN = 20; // the newest ones; older ones may be overwritten anyway
        uint32_t first = count > SHOWN ? count - SHOWN : 0;
        if (first > 0) printf("  (%u older not shown)\n", first);
        for (uint32_t n = first; n < count; n++) {
            char body[LOG_MESSAGE_MAX + 1];
            uint32_t tick = 0, sec = 0, nsec = 0;
            uint32_t size = run.lib.log_message(level, n, body, LOG_MESSAGE_MAX, &tick, &sec, &nsec);
            if (size == 0 && sec == 0 && nsec == 0) {
                printf("  #%u (overwritten)\n", n);
                continue;
            }
            std::string text(body, size < LOG_MESSAGE_MAX ? size : LOG_MESSAGE_MAX);
            while (!text.empty() && text.back() == '\0') text.pop_back(); // stored with its NUL
            unsigned day_s = sec % 86400;
            printf("  #%u tick %u %02u:%02u:%02u.%03u UTC  %s\n", n, tick, day_s / 3600, day_s / 60 % 60, day_s % 60,
                   nsec / 1000000, text.c_str());
        }
    }
}

} // namespace

int command_run(const Options &o) {
    std::string error;
    if (!plc_load(o.library, &run.lib, &error)) return usage_error(error);
    const PlcLib &lib = run.lib;
    uint32_t count = lib.count();

    // Which entries to trace: names, patterns or all; forced entries always.
    std::vector<bool> selected(count, false);
    bool all = o.trace.empty() || std::find(o.trace.begin(), o.trace.end(), "all") != o.trace.end();
    for (uint32_t i = 0; i < count; i++) selected[i] = all && kind_of(lib.vars[i].type) >= 0;
    for (const std::string &name : o.trace) {
        if (name == "all") continue;
        bool found = false;
        for (uint32_t i = 0; i < count; i++) {
            if (!glob(name.c_str(), lib.var_info[i].name)) continue;
            found = true;
            if (kind_of(lib.vars[i].type) < 0) return usage_error(name + " carries no value and cannot be traced");
            selected[i] = true;
        }
        if (!found) return usage_error("unknown variable " + name + " in " + o.library + " (plc-host vars lists them)");
    }
    std::vector<Force> forces;
    for (const ForceArg &given : o.forces) {
        int index = plc_find(lib, given.name);
        if (index < 0)
            return usage_error("--force " + given.text + ": unknown variable " + given.name + " in " + o.library);
        int kind = kind_of(lib.vars[index].type);
        Force f;
        f.index = uint32_t(index);
        f.at_ns = given.at_ns;
        if (!parse_literal(kind, given.value, &f.value, &error)) return usage_error("--force " + given.text + ": " + error);
        if (o.has_duration && given.at_ns >= o.duration_ns)
            return usage_error("--force " + given.text + ": comes after the end of the run");
        f.shown = given.name + " := " + print_literal(kind, f.value.bytes);
        forces.push_back(f);
        selected[f.index] = true;
    }
    std::stable_sort(forces.begin(), forces.end(), [](const Force &a, const Force &b) { return a.at_ns < b.at_ns; });
    std::vector<uint32_t> traced;
    for (uint32_t i = 0; i < count; i++) {
        if (!selected[i]) continue;
        traced.push_back(i);
        run.vars.push_back(TracedVar{i, lib.var_info[i].name, lib.vars[i].type, kind_of(lib.vars[i].type)});
    }

    std::string module = o.library.substr(o.library.rfind('/') == std::string::npos ? 0 : o.library.rfind('/') + 1);
    if (module.size() > 3 && module.compare(module.size() - 3, 3, ".so") == 0) module.resize(module.size() - 3);
    run.tick_ms = double(*lib.ticktime) / 1e6;
    run.quiet = o.quiet;
    if (!o.vcd.empty()) {
        if (!vcd_open(&run.vcd, o.vcd, &error)) return usage_error(error);
        run.use_vcd = true;
        vcd_header(&run.vcd, run.vars, module, run.tick_ms);
    }
    if (!o.csv.empty()) {
        if (!csv_open(&run.csv, o.csv, &error)) return usage_error(error);
        run.use_csv = true;
        csv_header(&run.csv, run.vars);
    }
    waveform_init(&run.wave, run.vars);
    static std::string plc_id; // lives as long as the library may read it
    if (o.has_plc_id) {
        plc_id = o.plc_id;
        *lib.plc_id = plc_id.data();
    }

    char intro[256];
    snprintf(intro, sizeof intro, "plc-host: %s, %u variables, tick %.3g ms; tracing %zu, %zu force%s; ",
             o.library.c_str(), count, run.tick_ms, run.vars.size(), forces.size(), forces.size() == 1 ? "" : "s");
    if (o.has_duration) {
        snprintf(intro + strlen(intro), sizeof intro - strlen(intro), "running for %.3g s (Ctrl-C stops)",
                 double(o.duration_ns) / 1e9);
    } else {
        snprintf(intro + strlen(intro), sizeof intro - strlen(intro), "running until Ctrl-C");
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    print_line(intro);

    uint32_t tick_before = *lib.tick; // no scan thread yet: a plain read is safe
    if (lib.start(0, nullptr) != 0) {
        fprintf(stderr, "plc-host: startPLC failed\n");
        return 1;
    }
    run.t0 = Clock::now();
    std::thread debug_thread(debug_loop);
    std::string py_note;
    bool python = o.python && py_start(lib.python_iterator, &py_note);
    if (!o.python) py_note = "disabled (--no-python)";

    size_t next = 0;
    std::vector<const Force *> due;
    while (next < forces.size() && forces[next].at_ns == 0) due.push_back(&forces[next++]);
    register_in_section(traced, due);
    for (const Force *f : due) print_line(stamp(since_start_ns(), current_tick()) + " force " + f->shown);

    // Forces at their times, until the end of the run or Ctrl-C.
    while (!interrupted) {
        int64_t now = since_start_ns();
        due.clear();
        while (next < forces.size() && forces[next].at_ns <= now) due.push_back(&forces[next++]);
        if (!due.empty()) {
            register_in_section({}, due);
            for (const Force *f : due) print_line(stamp(since_start_ns(), current_tick()) + " force " + f->shown);
        }
        if (o.has_duration && now >= o.duration_ns) break;
        int64_t wake = now + 10000000; // look at Ctrl-C every 10 ms
        if (next < forces.size()) wake = std::min(wake, forces[next].at_ns);
        if (o.has_duration) wake = std::min(wake, o.duration_ns);
        if (wake > now) std::this_thread::sleep_for(std::chrono::nanoseconds(wake - now));
    }
    int64_t ran_ns = since_start_ns();
    run.stopping = true;
    lib.stop();
    debug_thread.join();
    uint64_t evaluated = python ? py_join() : 0;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    uint32_t scans = *lib.tick - tick_before;

    std::lock_guard<std::mutex> lock(run.out);
    waveform_print(run.wave, run.vars, run.tick_ms, 72, stdout);
    printf("\nstopped after %.3f s (%s)\n", double(ran_ns) / 1e9, interrupted ? "Ctrl-C" : "end of --for");
    printf("scans: %u (tick %u to %u)\n", scans, tick_before + 1, *lib.tick);
    printf("cycle: %s; from %llu intervals of consecutive traces, by the host's clock at receipt\n",
           cycle_summary(run.stats).c_str(), (unsigned long long)run.stats.intervals);
    printf("traces: %llu received, %llu lost", (unsigned long long)run.stats.received,
           (unsigned long long)run.stats.lost);
    if (run.malformed) printf(", %llu malformed", (unsigned long long)run.malformed);
    printf("\n");
    if (python) printf("python: %llu request%s evaluated\n", (unsigned long long)evaluated, evaluated == 1 ? "" : "s");
    else printf("python: %s\n", py_note.c_str());
    print_logs();
    bool written = vcd_close(&run.vcd) && csv_close(&run.csv);
    if (!o.vcd.empty()) printf("vcd: %s (open with: gtkwave %s)\n", o.vcd.c_str(), o.vcd.c_str());
    if (!o.csv.empty()) printf("csv: %s\n", o.csv.c_str());
    fflush(stdout);
    if (!written) fprintf(stderr, "plc-host: writing the recordings failed\n");
    return written ? 0 : 1;
}

} // namespace host
