// serve_plc.cpp - the PLC side of `plc-host serve`: start and stop, the debug thread, forcing, write-once.
//
// Every variable with a value is registered, so each trace carries the whole table. The debug
// thread hands each buffer back before anything else and files a copy into a ring of recent
// traces; the streams read that ring at their own pace, so no client ever holds up the debug
// thread (it only takes the ring's lock for one copy) and through it the scan.
//
// Write-once: the library offers forcing only. A value is written once by forcing it, waiting for
// the trace of the first scan that started after the force was in place, and releasing it at once
// (the scan thread is then idle until the next expiry). The program saw the value during that
// scan and may overwrite it from the next one on; the cell keeps the value until it does.
#include "serve.h"

#include "host_os.h"
#include "py_serve.h"
#include "trace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

struct Side {
    PlcLib *lib = nullptr;
    void (*reset_variables)(void) = nullptr;
    std::vector<ServedVar> vars;
    std::vector<TracedVar> traced; // the same entries, as the trace decoder wants them
    Clock::time_point t0 = Clock::now();

    // The control operations, one at a time: start, stop, force, release, write-once.
    std::mutex control;
    std::atomic<bool> running{false};
    std::vector<bool> forced;       // by table index
    std::vector<RawValue> forced_to; // by table index
    std::mutex shown_lock;               // the forced values as literals, for the streams, which
    std::vector<std::string> forced_shown; // must not wait for a control operation in progress
    std::thread debug_thread;
    bool python = false;

    // The ring of recent traces.
    std::mutex ring_lock;
    std::condition_variable ring_changed;
    std::vector<TraceRecord> ring;
    uint64_t head = 0; // sequence number of the newest record

    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> received{0}, lost{0}, malformed{0};
    std::atomic<uint32_t> starts{0};
    uint32_t last_tick = 0; // debug thread only
    bool have_last = false;
};

Side side;

uint32_t current_tick() { return __atomic_load_n(side.lib->tick, __ATOMIC_RELAXED); }

// Registers every variable, forced ones with their values; the caller holds the debug section.
void register_all_in_section() {
    for (const ServedVar &v : side.vars) {
        void *force = side.forced[v.index] ? side.forced_to[v.index].bytes : nullptr;
        side.lib->register_variable(v.index, force);
    }
}

void file_trace(uint32_t tick, int64_t ns, const uint8_t *bytes, uint32_t size) {
    TraceValues values;
    if (!decode_trace(side.traced, bytes, size, &values)) {
        side.malformed++;
        return;
    }
    if (side.have_last) {
        uint32_t step = tick - side.last_tick;
        if (step > 1) side.lost += step - 1;
    }
    side.have_last = true;
    side.last_tick = tick;
    side.received++;
    {
        std::lock_guard<std::mutex> lock(side.ring_lock);
        TraceRecord &r = side.ring[(side.head + 1) % side.ring.size()];
        r.seq = side.head + 1;
        r.tick = tick;
        r.ns = ns;
        r.bytes.assign(bytes, bytes + size);
        side.head = r.seq;
    }
    side.ring_changed.notify_all();
}

void debug_loop() {
    std::vector<uint8_t> copy(*side.lib->buffer_size + 1);
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (side.lib->get_debug_data(&tick, &size, &buffer) != 0) break; // stopped
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - side.t0).count();
        bool stop_wake = side.stopping && size == 0; // the wake-up of a waiting host at stop
        bool fits = size <= *side.lib->buffer_size;
        if (fits && size) memcpy(copy.data(), buffer, size);
        side.lib->free_debug_data();
        if (stop_wake) break;
        if (size == 0) continue; // nothing registered (yet): a trace without values
        if (fits) file_trace(tick, ns, copy.data(), size);
        else side.malformed++;
    }
}

// Called after every change of the force table, with the control lock held.
void publish_forced() {
    std::vector<std::string> shown(side.forced.size());
    for (const ServedVar &v : side.vars)
        if (side.forced[v.index]) shown[v.index] = print_literal(v.kind, side.forced_to[v.index].bytes);
    std::lock_guard<std::mutex> lock(side.shown_lock);
    side.forced_shown.swap(shown);
}

std::string check_index(uint32_t index) {
    if (index >= side.forced.size() || kind_of(side.lib->vars[index].type) < 0) return "no variable with that index";
    if (!side.running) return "the PLC is stopped; start it first";
    return "";
}

// Reapplies the whole table without one force: the library can only clear all flags at once.
void release_in_section(uint32_t index) {
    side.forced[index] = false;
    side.reset_variables();
    register_all_in_section();
}

} // namespace

bool plc_side_init(PlcLib *lib, size_t ring_traces) {
    side.lib = lib;
    side.reset_variables = reinterpret_cast<void (*)(void)>(lib_symbol(lib->handle, "ResetDebugVariables"));
    if (!side.reset_variables) return false;
    uint32_t count = lib->count();
    side.forced.assign(count, false);
    side.forced_to.assign(count, RawValue{});
    for (uint32_t i = 0; i < count; i++) {
        int kind = kind_of(lib->vars[i].type);
        if (kind < 0) continue;
        std::string name = lib->var_info[i].name;
        size_t dot = name.rfind('.');
        ServedVar v{i, name, lib->var_info[i].iec_type, dot == std::string::npos ? "" : name.substr(0, dot), kind,
                    false};
        side.vars.push_back(v);
        side.traced.push_back(TracedVar{i, name, lib->vars[i].type, kind});
    }
    // Which entries are retained shows in their flags after the program's init, which starts
    // nothing (startPLC runs it again).
    lib->config_init();
    for (ServedVar &v : side.vars) {
        void *real = nullptr;
        uint8_t flags = 0;
        lib->unpack_var(&lib->vars[v.index], &real, &flags);
        v.retained = (flags & FLAG_RETAIN) != 0;
    }
    side.forced_shown.assign(count, "");
    side.ring.assign(ring_traces, TraceRecord{});
    for (TraceRecord &r : side.ring) r.bytes.reserve(*lib->buffer_size);
    return !side.vars.empty();
}

bool plc_side_start(std::string *error) {
    std::lock_guard<std::mutex> lock(side.control);
    if (side.running) return true;
    side.stopping = false;
    side.have_last = false;
    if (side.lib->start(0, nullptr) != 0) {
        *error = "startPLC failed";
        return false;
    }
    side.running = true;
    side.starts++;
    side.debug_thread = std::thread(debug_loop);
    std::string note;
    side.python = py_start(side.lib->python_iterator, &note);
    side.lib->suspend_debug(0);
    register_all_in_section();
    side.lib->resume_debug();
    return true;
}

void plc_side_stop() {
    std::lock_guard<std::mutex> lock(side.control);
    if (!side.running) return;
    side.stopping = true;
    side.lib->stop();
    side.debug_thread.join();
    if (side.python) py_stop(1000); // a request still evaluated after 1 s is abandoned
    side.python = false;
    side.running = false;
    side.ring_changed.notify_all();
}

bool plc_side_running() { return side.running; }

std::string plc_force(uint32_t index, const RawValue &value) {
    std::lock_guard<std::mutex> lock(side.control);
    std::string why = check_index(index);
    if (!why.empty()) return why;
    side.forced[index] = true;
    side.forced_to[index] = value;
    side.lib->suspend_debug(0);
    side.lib->register_variable(index, side.forced_to[index].bytes);
    side.lib->resume_debug();
    publish_forced();
    return "";
}

std::string plc_release(uint32_t index) {
    std::lock_guard<std::mutex> lock(side.control);
    std::string why = check_index(index);
    if (!why.empty()) return why;
    if (!side.forced[index]) return "not forced";
    side.lib->suspend_debug(0);
    release_in_section(index);
    side.lib->resume_debug();
    publish_forced();
    return "";
}

std::string plc_write_once(uint32_t index, const RawValue &value, uint32_t *scans) {
    std::lock_guard<std::mutex> lock(side.control);
    std::string why = check_index(index);
    if (!why.empty()) return why;
    if (side.forced[index]) return "forced; release the force before writing once";
    side.forced[index] = true;
    side.forced_to[index] = value;
    side.lib->suspend_debug(0);
    side.lib->register_variable(index, side.forced_to[index].bytes);
    uint32_t tick_forced = current_tick(); // scans after this one start with the force in place
    side.lib->resume_debug();
    publish_forced();

    // Wait for the trace of a scan that started after the force (at most one second).
    uint64_t seen = plc_wait_trace(0, 0);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    bool done = false;
    while (!done && Clock::now() < deadline) {
        uint64_t newest = plc_wait_trace(seen, 100);
        for (uint64_t s = seen + 1; s <= newest && !done; s++) {
            TraceRecord r;
            if (plc_read_trace(s, &r) && int32_t(r.tick - tick_forced) >= 1) done = true;
        }
        seen = newest;
    }
    side.lib->suspend_debug(0);
    release_in_section(index);
    uint32_t tick_released = current_tick();
    side.lib->resume_debug();
    publish_forced();
    *scans = tick_released - tick_forced;
    return done ? "" : "no scan ran within a second; the value was written but maybe not seen";
}

std::vector<std::string> plc_forced_literals() {
    std::lock_guard<std::mutex> lock(side.shown_lock);
    return side.forced_shown;
}

uint64_t plc_wait_trace(uint64_t after, int timeout_ms) {
    std::unique_lock<std::mutex> lock(side.ring_lock);
    if (timeout_ms > 0 && side.head <= after)
        side.ring_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [after] { return side.head > after; });
    return side.head;
}

bool plc_read_trace(uint64_t seq, TraceRecord *out) {
    std::lock_guard<std::mutex> lock(side.ring_lock);
    const TraceRecord &r = side.ring[seq % side.ring.size()];
    if (seq == 0 || r.seq != seq) return false;
    out->seq = r.seq;
    out->tick = r.tick;
    out->ns = r.ns;
    out->bytes.assign(r.bytes.begin(), r.bytes.end()); // within the capacity a reused record has
    return true;
}

size_t plc_ring_size() { return side.ring.size(); }

HostFigures plc_figures() {
    HostFigures f;
    f.received = side.received;
    f.lost = side.lost;
    f.malformed = side.malformed;
    f.tick = current_tick();
    f.running = plc_side_running();
    f.starts = side.starts;
    return f;
}

const std::vector<ServedVar> &plc_served_vars() { return side.vars; }
PlcLib &plc_lib() { return *side.lib; }

} // namespace host
