// run.cpp - `plc-host run`: check everything, start the PLC, trace and force, stop, summarise.
//
// The time of a trace is the host's monotonic clock when GetDebugData handed it over, counted
// from the return of startPLC; the tick says exactly which scan filled it. The scan's own time
// sample has millisecond resolution and is only traced where a program keeps it in a variable,
// so the receipt time is used throughout: it lags the scan's start by the scan's own work and
// the debug thread's wake-up, and the cycle figures include that wake-up jitter.
#include "commands.h"
#include "host_os.h"
#include "py_serve.h"
#include "run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// How long a Python request still being evaluated at the stop may take before it is abandoned.
constexpr int PYTHON_GRACE_MS = 1000;

struct Force {
    uint32_t index;
    RawValue value;
    int64_t at_ns;
    std::string shown; // NAME := literal
};

Run run;
Clock::time_point t0;

// __tick as the scan thread last wrote it (one aligned word, read without a lock).
uint32_t current_tick() { return __atomic_load_n(run.lib.tick, __ATOMIC_RELAXED); }

int64_t since_start_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(); }

// A line on standard output; a failed write (a closed pipe) stops the run and all further output.
void print_line(const std::string &line) {
    std::lock_guard<std::mutex> lock(run.out);
    if (run.output_lost) return;
    if (fputs(line.c_str(), stdout) < 0 || fputc('\n', stdout) == EOF || fflush(stdout) != 0) run.output_lost = true;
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
    int64_t us = (ns + 500) / 1000;
    if (us <= run.last_us) us = run.last_us + 1; // recorded times strictly increase
    run.last_us = us;
    const TraceValues *previous = run.have_previous ? &run.previous : nullptr;
    std::string changes;
    for (size_t i : run.order)
        if (!previous || values[i] != (*previous)[i])
            changes += " " + run.vars[i].name + "=" + print_value(run.vars[i], values[i]);
    if (!changes.empty() && !run.quiet) print_line(stamp(ns, tick) + changes);
    if (run.vcd.file) vcd_trace(&run.vcd, run.vars, us, tick, values, previous);
    if (run.csv.file) csv_trace(&run.csv, run.vars, run.order, us, tick, values);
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

// The entries to trace, in the order asked: each name or pattern adds its matches in table
// order; forced entries not asked for follow. False with *error on an unknown name.
bool select_traced(const Options &o, const std::vector<uint32_t> &forced, std::vector<uint32_t> *asked,
                   std::string *error) {
    const PlcLib &lib = run.lib;
    std::vector<std::string> names = o.trace.empty() ? std::vector<std::string>{"*"} : o.trace;
    std::vector<bool> taken(lib.count(), false);
    auto take = [&](uint32_t i) {
        if (!taken[i]) asked->push_back(i);
        taken[i] = true;
    };
    for (const std::string &name : names) {
        bool found = false;
        for (uint32_t i = 0; i < lib.count(); i++) {
            bool carries = kind_of(lib.vars[i].type) >= 0;
            if (name == "all") {
                if (carries) take(i);
                found = true;
                continue;
            }
            if (!glob(name.c_str(), lib.var_info[i].name)) continue;
            found = true;
            if (!carries) return *error = name + " carries no value and cannot be traced", false;
            take(i);
        }
        if (!found) return *error = "unknown variable " + name + " in " + o.library + " (plc-host vars lists them)", false;
    }
    for (uint32_t i : forced) take(i);
    return true;
}

bool prepare_forces(const Options &o, std::vector<Force> *forces, std::string *error) {
    const PlcLib &lib = run.lib;
    for (const ForceArg &given : o.forces) {
        int index = plc_find(lib, given.name);
        if (index < 0) return *error = "--force " + given.text + ": unknown variable " + given.name + " in " + o.library, false;
        int kind = kind_of(lib.vars[index].type);
        Force f;
        f.index = uint32_t(index);
        f.at_ns = given.at_ns;
        std::string why;
        if (!parse_literal(kind, given.value, &f.value, &why)) return *error = "--force " + given.text + ": " + why, false;
        if (o.has_duration && given.at_ns >= o.duration_ns)
            return *error = "--force " + given.text + ": comes after the end of the run", false;
        f.shown = given.name + " := " + print_literal(kind, f.value.bytes);
        forces->push_back(f);
    }
    std::stable_sort(forces->begin(), forces->end(), [](const Force &a, const Force &b) { return a.at_ns < b.at_ns; });
    return true;
}

std::string module_name(const std::string &library) {
    std::string module = base_part(library);
    size_t dot = module.rfind('.');
    if (dot != std::string::npos && dot > 0) module.resize(dot);
    return module;
}

void discard_outputs() {
    output_discard(&run.vcd_file);
    output_discard(&run.csv_file);
    run.vcd.file = run.csv.file = nullptr;
}

} // namespace

int command_run(const Options &o) {
    std::string error;
    // Every check comes before any file is created and before the start.
    run.library = canonical_path(o.library);
    if (!plc_load(o.library, &run.lib, &error)) return usage_error(error);
    const PlcLib &lib = run.lib;
    std::vector<Force> forces;
    if (!prepare_forces(o, &forces, &error)) return usage_error(error);
    std::vector<uint32_t> forced, asked;
    for (const Force &f : forces) forced.push_back(f.index);
    if (!select_traced(o, forced, &asked, &error)) return usage_error(error);
    if (o.rt.on && !lib.set_realtime) return usage_error("--rt: " + o.library + " does not export PLC_SetRealtime");
    if (!state_dir_check(o.state_dir, run.library, &run.state, &error)) return usage_error(error);
    // The runtime renames and rewrites the retain files: the library must not be one of them.
    FileInfo library_file, retain_file;
    std::string why;
    file_info(run.library, &library_file, &why);
    for (const std::string &retain : {run.state.current, run.state.backup})
        if (retain == run.library || (file_info(retain, &retain_file, &why) && same_file(library_file, retain_file)))
            return usage_error(o.library + " is a retain file of state directory " + run.state.shown +
                               "; the runtime would replace it");
    std::vector<OutputFile *> outputs;
    if (!o.vcd.empty()) outputs.push_back(&run.vcd_file);
    if (!o.csv.empty()) outputs.push_back(&run.csv_file);
    run.vcd_file.option = "--vcd";
    run.vcd_file.shown = o.vcd;
    run.csv_file.option = "--csv";
    run.csv_file.shown = o.csv;
    if (!outputs_check(outputs, {run.library, run.state.current, run.state.backup}, &error)) return usage_error(error);

    // The traced entries in table order (the trace's order) and the order asked for display.
    std::vector<uint32_t> traced = asked;
    std::sort(traced.begin(), traced.end());
    for (uint32_t i : traced) run.vars.push_back(TracedVar{i, lib.var_info[i].name, lib.vars[i].type, kind_of(lib.vars[i].type)});
    for (uint32_t i : asked) run.order.push_back(size_t(std::lower_bound(traced.begin(), traced.end(), i) - traced.begin()));
    run.tick_ms = double(*lib.ticktime) / 1e6;
    run.quiet = o.quiet;
    static std::string plc_id; // lives as long as the library may read it
    if (o.has_plc_id) {
        plc_id = o.plc_id;
        *lib.plc_id = plc_id.data();
    }

    // Files from here on: the recordings' temporary files, the state directory.
    stop_signals_install();
    for (OutputFile *f : outputs)
        if (!output_open(f, &error)) {
            discard_outputs();
            return usage_error(error);
        }
    if (!state_dir_enter(run.state, &error)) {
        discard_outputs();
        return usage_error(error);
    }
    run.vcd.file = run.vcd_file.file;
    run.csv.file = run.csv_file.file;
    if (run.vcd.file) vcd_header(&run.vcd, run.vars, module_name(run.library), run.tick_ms);
    if (run.csv.file) csv_header(&run.csv, run.vars, run.order);
    waveform_init(&run.wave, run.vars);
    std::string rt_note;
    if (!rt_apply(lib, o.rt, &rt_note, &error)) {
        discard_outputs();
        return usage_error(error);
    }

    if (!run.quiet) {
        char intro[320];
        snprintf(intro, sizeof intro, "plc-host: %s, %u variables, tick %.3g ms; tracing %zu, %zu force%s; state in %s; ",
                 o.library.c_str(), lib.count(), run.tick_ms, run.vars.size(), forces.size(),
                 forces.size() == 1 ? "" : "s", run.state.shown.c_str());
        std::string line = intro;
        if (o.has_duration) {
            char buf[64];
            snprintf(buf, sizeof buf, "running for %.3g s (Ctrl-C stops)", double(o.duration_ns) / 1e9);
            line += buf;
        } else {
            line += "running until Ctrl-C";
        }
        print_line(line);
        if (!rt_note.empty()) print_line("plc-host: " + rt_note);
    }
    RetainWatch retain_watching;

    uint32_t tick_before = *lib.tick; // no scan thread yet: a plain read is safe
    if (lib.start(0, nullptr) != 0) {
        fprintf(stderr, "plc-host: startPLC failed; nothing recorded\n");
        discard_outputs();
        return 1;
    }
    t0 = Clock::now();
    if (!run.quiet) print_line("plc-host: retain: " + retain_start_text(run));
    std::thread debug_thread(debug_loop);
    std::string py_note;
    bool python = o.python && py_start(lib.python_iterator, &py_note);
    if (!o.python) py_note = "disabled (--no-python)";

    size_t next = 0;
    std::vector<const Force *> due;
    while (next < forces.size() && forces[next].at_ns == 0) due.push_back(&forces[next++]);
    register_in_section(traced, due);
    if (!run.quiet)
        for (const Force *f : due) print_line(stamp(since_start_ns(), current_tick()) + " force " + f->shown);

    // Forces at their times, until the end of the run, a signal or a closed standard output.
    while (!stop_signal() && !run.output_lost) {
        if (output_closed()) run.output_lost = true;
        retain_watch(lib, &retain_watching);
        int64_t now = since_start_ns();
        due.clear();
        while (next < forces.size() && forces[next].at_ns <= now) due.push_back(&forces[next++]);
        if (!due.empty()) {
            register_in_section({}, due);
            if (!run.quiet)
                for (const Force *f : due) print_line(stamp(since_start_ns(), current_tick()) + " force " + f->shown);
        }
        if (o.has_duration && now >= o.duration_ns) break;
        int64_t wake = now + 10000000; // look at signals every 10 ms
        if (next < forces.size()) wake = std::min(wake, forces[next].at_ns);
        if (o.has_duration) wake = std::min(wake, o.duration_ns);
        if (wake > now) std::this_thread::sleep_for(std::chrono::nanoseconds(wake - now));
    }
    int signal = stop_signal();
    bool output_lost = run.output_lost;
    int64_t ran_ns = since_start_ns();
    run.stopping = true;
    run.stop_wall_ns = wall_clock_ns() - 10000000; // file times are kept in coarse clock steps
    lib.stop();
    debug_thread.join();
    bool python_ended = !python || py_stop(PYTHON_GRACE_MS);
    retain_watch(lib, &retain_watching); // the final save
    uint32_t last_tick = *lib.tick;
    uint32_t scans = last_tick - tick_before;

    // The recordings are complete: move them into place before anything else can go wrong.
    std::string write_error;
    bool written = true;
    for (OutputFile *f : outputs) {
        std::string why;
        if (!output_commit(f, &why)) {
            written = false;
            write_error = why;
        }
    }
    run.vcd.file = run.csv.file = nullptr;

    // Every scan from the first trace on is received or lost: the final scan's trace misses the
    // host when the stop's wake-up comes first. Scans before the registration trace nothing.
    uint32_t untraced = run.stats.received ? run.stats.first_tick - 1 - tick_before : scans;
    uint64_t traced_scans = scans - untraced;
    uint64_t lost = run.stats.received ? run.stats.lost + (last_tick - run.stats.last_tick) : 0;

    std::lock_guard<std::mutex> lock(run.out);
    if (!run.output_lost) {
        if (!run.quiet) waveform_print(run.wave, run.vars, run.tick_ms, 72, stdout);
        const char *why = signal ? signal_name(signal) : output_lost ? "standard output closed" : "end of --for";
        printf("\nstopped after %.3f s (%s)\n", double(ran_ns) / 1e9, why);
        printf("scans: %u (tick %u to %u)\n", scans, tick_before + 1, last_tick);
        printf("cycle: %s; from %llu intervals of consecutive traces, by the host's clock at receipt\n",
               cycle_summary(run.stats).c_str(), (unsigned long long)run.stats.intervals);
        print_task_stats(lib);
        printf("traces: %llu received, %llu lost", (unsigned long long)run.stats.received, (unsigned long long)lost);
        if (run.malformed) printf(", %llu malformed", (unsigned long long)run.malformed);
        printf(" of the %llu scans from the first trace on; %u scan%s before it\n", (unsigned long long)traced_scans,
               untraced, untraced == 1 ? "" : "s");
        if (!python) printf("python: %s\n", py_note.c_str());
        else if (python_ended)
            printf("python: %llu request%s evaluated\n", (unsigned long long)py_served(), py_served() == 1 ? "" : "s");
        else
            printf("python: %llu request%s evaluated; one still being evaluated was abandoned after the %d ms grace "
                   "period\n",
                   (unsigned long long)py_served(), py_served() == 1 ? "" : "s", PYTHON_GRACE_MS);
        print_logs(lib);
        print_retain(run);
        if (!o.vcd.empty() && written) printf("vcd: %s (open with: gtkwave %s)\n", o.vcd.c_str(), o.vcd.c_str());
        if (!o.csv.empty() && written) printf("csv: %s\n", o.csv.c_str());
        if (fflush(stdout) != 0) run.output_lost = true;
    }
    if (run.output_lost)
        fprintf(stderr, "plc-host: standard output closed; %s\n",
                output_lost ? "the PLC was stopped at once, the summary not printed" : "the summary was not printed");
    if (!written) fprintf(stderr, "plc-host: %s\n", write_error.c_str());
    stop_signals_restore();
    int code = written ? 0 : 1;
    if (!python_ended) exit_now(code); // the abandoned request's thread is not waited for
    return code;
}

} // namespace host
