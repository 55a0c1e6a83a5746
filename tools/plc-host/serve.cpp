// serve.cpp - `plc-host serve`: its command line, and the run from start to Ctrl-C.
#include "serve.h"

#include "commands.h"
#include "host_os.h"
#include "state_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace host {

namespace {

constexpr size_t RING_TRACES = 4096; // the recent traces the streams read from: 82 s at 20 ms

// An empty string is refused here, so `--plc-id=` ends in an error instead of setting an empty id.
bool is_hex(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// At most nine characters are taken, sign included, so std::stoll cannot overflow or throw; a lone
// "-" is refused. A number outside lo..hi is still stored in *out, so read *out only after true.
bool parse_int(const std::string &s, int64_t lo, int64_t hi, int64_t *out) {
    if (s.empty() || s.size() > 9) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); k++)
        if (!isdigit(static_cast<unsigned char>(s[k]))) return false;
    *out = std::stoll(s);
    return *out >= lo && *out <= hi;
}

// HOST:PORT, [IPV6]:PORT.
bool parse_listen(const std::string &text, ServeOptions *o) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
    // gives the host "[::1]" and the port 8080.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    int64_t port = 0;
    if (!parse_int(text.substr(colon + 1), 0, 65535, &port)) return false;
    // An opening bracket needs its closing one, and a host without brackets may hold no colon.
    // "::1:8080" is refused for that reason: it could be an address without a port.
    if (host.front() == '[' ? host.back() != ']' : host.find(':') != std::string::npos) return false;
    // Both fields are written only once the whole text has passed, so a refused value leaves the
    // defaults in place. The brackets stay on the host; http_start strips them for binding.
    o->listen_host = host;
    o->port = int(port);
    return true;
}

// Eight words of 32 bits give 64 hexadecimal digits, four bits each, the lowest four bits of a
// word first. The digits need no escaping in the URL or in the cookie, where the token travels.
std::string new_token() {
    std::random_device random;
    std::string token;
    const char *hex = "0123456789abcdef";
    for (int i = 0; i < 8; i++) {
        uint32_t word = random();
        for (int k = 0; k < 8; k++) token += hex[(word >> (4 * k)) & 15];
    }
    return token; // 256 bits
}

} // namespace

// Options and LIBRARY may come in any order, and a repeated option overrides the earlier one.
// After a failure *o holds whatever was parsed so far, so it must not be used.
bool parse_serve_args(int argc, char **argv, ServeOptions *o, std::string *error) {
    *o = ServeOptions{};
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i], value;
        bool inline_value = false;
        // `--name=value` is split at the first '=', so the value may contain more of them. A
        // library path with '=' in it stays whole, since only arguments that begin with "--" are
        // split.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            inline_value = true;
        }
        // This list decides which options take the following argument as their value. An option
        // added to the branches below must be added here too, or its separate value would be read
        // as the LIBRARY.
        bool option = arg == "--listen" || arg == "--state-dir" || arg == "--rt" || arg == "--plc-id" || arg == "--web-dir";
        if (option && !inline_value) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (arg == "--listen") {
            if (!parse_listen(value, o)) {
                *error = "--listen " + value + ": expected HOST:PORT (e.g. 127.0.0.1:8080, [::1]:8080)";
                return false;
            }
        } else if (arg == "--state-dir" || arg == "--web-dir") {
            if (value.empty()) {
                *error = arg + " needs a directory";
                return false;
            }
            (arg == "--state-dir" ? o->state_dir : o->web_dir) = value;
        } else if (arg == "--rt") {
            if (!parse_rt(value, &o->rt, error)) {
                *error = "--rt " + value + ": " + *error;
                return false;
            }
        } else if (arg == "--plc-id") {
            if (!is_hex(value)) {
                *error = "--plc-id " + value + ": expected hexadecimal digits";
                return false;
            }
            o->plc_id = value;
            o->has_plc_id = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg + " for serve; try plc-host --help";
            return false;
        } else if (o->library.empty()) {
            o->library = arg;
        } else {
            *error = "unexpected argument '" + arg + "' (one LIBRARY only)";
            return false;
        }
    }
    if (o->library.empty()) {
        *error = "missing LIBRARY (e.g. build/app_kestrel.so)";
        return false;
    }
    return true;
}

// The order matters: load and check, open the port, enter the state directory, then start the PLC.
// A bad option, a library that does not fit or a busy port is thus reported before any scan has
// run.
int command_serve(int argc, char **argv) {
    ServeOptions o;
    std::string error;
    if (!parse_serve_args(argc, argv, &o, &error)) return usage_error(error);
    // Every check comes before the state directory is entered and before the start.
    std::string library = canonical_path(o.library);
    static PlcLib lib; // lives until exit: the threads of the page use it
    if (!plc_load(library, &lib, &error)) return usage_error(error);
    lib.path = o.library;
    if (!plc_side_init(&lib, RING_TRACES)) return usage_error(o.library + " has no variable to serve or no ResetDebugVariables");
    plc_stats_bind(lib.handle);
    if (o.rt.on && !lib.set_realtime) return usage_error("--rt: " + o.library + " does not export PLC_SetRealtime");
    StateDir state;
    if (!state_dir_check(o.state_dir, library, &state, &error)) return usage_error(error);
    static std::string plc_id; // lives as long as the library may read it
    // The library is given a pointer into this static string, not a copy made here, so plc_id must
    // not be changed or reassigned afterwards.
    if (o.has_plc_id) {
        plc_id = o.plc_id;
        *lib.plc_id = plc_id.data();
    }
    std::string token = new_token(), url;
    // From here on the listener thread runs, so each failure below must go through http_stop: a
    // std::thread that is still joinable when the statics are destroyed terminates the process.
    if (!http_start(o, token, &url, &error)) return usage_error(error);
    stop_signals_install();
    std::string rt_note;
    // rt_apply runs only when the state directory was entered, and both come before
    // plc_side_start.
    if (!state_dir_enter(state, &error) || !rt_apply(lib, o.rt, &rt_note, &error)) {
        http_stop(2000);
        return usage_error(error);
    }
    // A failure here is the PLC's and not the command line's, so it is printed directly and the
    // exit status is 1.
    if (!plc_side_start(&error)) {
        fprintf(stderr, "plc-host: %s\n", error.c_str());
        http_stop(2000);
        return 1;
    }
    printf("plc-host: serving %s (%u variables, tick %.3g ms; state in %s) until Ctrl-C\n", o.library.c_str(),
           lib.count(), double(*lib.ticktime) / 1e6, state.shown.c_str());
    if (!rt_note.empty()) printf("plc-host: %s\n", rt_note.c_str());
    printf("open %s\n", url.c_str());
    // Standard output is buffered in full when it goes to a pipe or a file; without the flush the
    // URL would not appear there while the server runs.
    fflush(stdout);
    while (!stop_signal()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server gets two seconds to end its connections, then the PLC stops.
    bool all_ended = http_stop(2000);
    plc_side_stop();
    // The signal is read before the handlers are restored, for the summary line to name it.
    int signal = stop_signal();
    stop_signals_restore();
    HostFigures f = plc_figures();
    printf("stopped (%s); traces: %llu received, %llu lost; %u start%s\n", signal_name(signal),
           (unsigned long long)f.received, (unsigned long long)f.lost, f.starts, f.starts == 1 ? "" : "s");
    fflush(stdout);
    if (!all_ended) {
        // A thread still blocked writing to a stalled client would outlive the statics: leave now.
        printf("a client that stopped reading still held a connection; not waiting for it\n");
        // std::_Exit runs no static destructors and flushes no stdio buffers, so the text has to
        // be flushed first. The exit status is 0, as on the normal path.
        fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}

} // namespace host
