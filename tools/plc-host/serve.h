// serve.h - `plc-host serve`: the live commissioning page; the PLC side, the HTTP side, their options.
#pragma once

#include "iec_literal.h"
#include "plc_lib.h"
#include "realtime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct ServeOptions {
    std::string library;
    std::string listen_host = "127.0.0.1"; // loopback unless another address is given
    int port = 8080;                       // 0: any free port (the URL printed says which)
    std::string state_dir;                 // the retain files live here; empty: plc-state/<library>
    RtOption rt;
    bool has_plc_id = false;
    std::string plc_id;
    std::string web_dir; // the page's files; empty: the directory the build recorded
};

// Parses `serve LIBRARY [options]` (argv[1] is "serve"); false with *error set to one line.
bool parse_serve_args(int argc, char **argv, ServeOptions *o, std::string *error);
int command_serve(int argc, char **argv);

// ---- PLC side (serve_plc.cpp): the running library, its debug thread and the recent traces ----

// One trace as the debug thread took it, time by the host's monotonic clock since the server start.
struct TraceRecord {
    uint64_t seq = 0; // 1, 2, ... in order of receipt; 0: empty slot
    uint32_t tick = 0;
    int64_t ns = 0;
    std::vector<uint8_t> bytes; // the decoded layout: every variable with a value, in index order
};

struct HostFigures {
    uint64_t received = 0, lost = 0, malformed = 0; // traces, since the server start
    uint32_t tick = 0;
    bool running = false;
    uint32_t starts = 0;
};

// Loads nothing: binds to an already loaded library and prepares the ring. False if no variable.
bool plc_side_init(PlcLib *lib, size_t ring_traces);
// startPLC, the debug and Python threads, every variable registered (forces applied again).
bool plc_side_start(std::string *error);
// stopPLC and the threads joined; the forces stay in the host's table for the next start.
void plc_side_stop();
bool plc_side_running();

// Control operations, serialised among themselves; each returns an empty string or the reason.
std::string plc_force(uint32_t index, const RawValue &value);
std::string plc_release(uint32_t index);
// Forces for one scan and releases; *scans says how many scans ran with it (normally 1).
std::string plc_write_once(uint32_t index, const RawValue &value, uint32_t *scans);
// The forced values by index (size = variable count; empty string = not forced).
std::vector<std::string> plc_forced_literals();

// Newest sequence number; waits up to timeout_ms for one newer than after.
uint64_t plc_wait_trace(uint64_t after, int timeout_ms);
// Copies the record with this sequence number; false when it was overwritten or not there yet.
bool plc_read_trace(uint64_t seq, TraceRecord *out);
size_t plc_ring_size();
HostFigures plc_figures();

// The variables with a value, in index order, as every trace carries them.
struct ServedVar {
    uint32_t index;
    std::string name, iec_type, group;
    int kind;
    bool retained;
};
const std::vector<ServedVar> &plc_served_vars();
PlcLib &plc_lib();

// The runtime's task statistics and retain status as JSON text, "null" where the library does not
// export them (serve_stats.cpp).
void plc_stats_bind(void *handle);
std::string plc_task_stats_json();
std::string plc_retain_status_json();
// Starts the task statistics over; false when the library cannot.
bool plc_reset_task_stats();

// ---- HTTP side (serve_http.cpp) ----
// Reads the page's files, binds the address and starts serving; *url is the one to open.
bool http_start(const ServeOptions &o, const std::string &token, std::string *url, std::string *error);
// Stops listening and ends the streams; false when connections still held threads after wait_ms
// (a client that stopped reading, until the write timeout), which the caller then leaves behind.
bool http_stop(int wait_ms);

// ---- Host figures from the operating system (serve_os_posix.cpp) ----
uint64_t host_rss_bytes();
double host_cpu_seconds();
// Options of the listening socket, which the accepted ones inherit: the address may be reused at
// once, and the kernel keeps at most send_buffer_bytes unsent for a client.
void serve_socket_options(int sock, int send_buffer_bytes);

} // namespace host
