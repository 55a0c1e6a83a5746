// serve_http.cpp - the HTTP side of `plc-host serve`: access checks, the page's files, the API, the stream.
//
// Every request passes the same gate before any route: a bounded size, a Host that is the served
// one (no DNS rebinding), an Origin, if any, of the same site, and the access token, from the URL
// or from the cookie that the page's first load sets. The page's files are a fixed table read at
// start; nothing a client sends names a file.
#include "serve.h"

#include "trace.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace host {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t BODY_MAX = 4096;       // bytes of a request body
constexpr size_t TARGET_MAX = 2048;     // bytes of a request's path and query
constexpr size_t HEADERS_MAX = 48;      // header lines of a request
constexpr size_t LITERAL_MAX = 512;     // characters of a value typed on the page
constexpr int STREAMS_MAX = 32;         // streams open at once
// With all 32 streams open, 16 threads are left for the page's files and the API calls.
constexpr int POOL_THREADS = STREAMS_MAX + 16; // every stream holds one while it is open
constexpr uint64_t CLIENT_BACKLOG = 128; // traces (2.6 s) a stream may fall behind before it drops its oldest
constexpr int WRITE_TIMEOUT_S = 15;     // a write to a client that reads nothing
constexpr int SEND_BUFFER = 64 * 1024; // unsent bytes the kernel keeps per client
constexpr int SEND_EVERY_MS = 100;      // a stream sends its traces in batches
constexpr int STATUS_EVERY_MS = 500;    // and its figures and new log messages
constexpr uint32_t LOG_BATCH = 50;      // log messages per level and status

// Indexed by the level number that log_count and log_message take, so the order must match the
// library's levels.
const char *const level_names[LOG_LEVEL_COUNT] = {"critical", "warning", "info", "debug"};

// type is not owned: it points at the string literals in http_start's table, which live as long as
// the program.
struct StaticFile {
    std::string body;
    const char *type;
};

// State shared by the control thread, the listener and the pool's threads. Token, cookie name,
// hosts, port and files are written by http_start before the listener starts and only read
// afterwards, so they need no lock. What changes while serving is atomic, except ended, which
// ended_lock guards.
struct Http {
    httplib::Server server;
    std::thread listener;
    std::string token, cookie_name;
    std::vector<std::string> hosts; // Host header values that name this server
    bool any_address = false;        // listening on every interface: any IP literal with the port
    int port = 0;
    std::map<std::string, StaticFile> files; // URL path -> file, fixed at start
    std::atomic<int> streams{0};
    std::atomic<uint64_t> stream_drops{0}, events_sent{0};
    std::atomic<uint64_t> streams_cut{0}; // ended by a failed or timed-out write: gone or stalled
    std::atomic<bool> closing{false};
    std::mutex ended_lock; // the listener has returned
    std::condition_variable ended_cv;
    bool ended = false;
    Clock::time_point t0 = Clock::now();
};

// Static, because the handlers reach it from the pool's threads. While such a thread still runs,
// this object must not be destroyed.
Http http;

// Compares in time that depends only on the secret's length, which is public.
bool same_secret(const std::string &given, const std::string &secret) {
    // A different length sets diff at once, yet the loop still covers the whole secret, with 0
    // standing in for missing characters. Returning at the first difference would let the time
    // tell how much of the token was right.
    unsigned diff = given.size() != secret.size();
    for (size_t i = 0; i < secret.size(); i++) diff |= unsigned((i < given.size() ? given[i] : 0) ^ secret[i]);
    return diff == 0;
}

bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Compact output keeps the JSON on one line, with line breaks inside strings escaped, which
// stream_step relies on for its single "data:" line. Bytes that are not valid UTF-8, possible in
// PLC strings and log texts, are replaced; the default handler would throw.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Every reply built here gets these headers. The URL first opened carries the token in its query,
// so no-referrer keeps it out of the requests the page makes, and no-store keeps replies out of
// caches.
void common_headers(httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
}

// The body set here also tells the server's error handler to leave the reply alone, since that one
// fills in only empty bodies.
void reply_error(httplib::Response &res, int status, const std::string &message) {
    res.status = status;
    common_headers(res);
    res.set_content(dump(json{{"error", message}}), "application/json");
}

void reply_json(httplib::Response &res, const json &j) {
    common_headers(res);
    res.set_content(dump(j), "application/json");
}

bool is_ip_literal(const std::string &host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        for (char c : host.substr(1, host.size() - 2))
            if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        return true;
    }
    int dots = 0;
    for (char c : host) {
        if (c == '.') dots++;
        else if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

bool host_allowed(const std::string &value) {
    for (const std::string &h : http.hosts)
        if (value == h) return true;
    if (!http.any_address) return false;
    std::string suffix = ":" + std::to_string(http.port);
    if (value.size() <= suffix.size() || value.compare(value.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return is_ip_literal(value.substr(0, value.size() - suffix.size()));
}

// Walks the "name=value; name=value" list and compares at the start of each entry, so a cookie
// whose name merely ends in ours does not match. Returns an empty string when the cookie is
// absent, which same_secret then refuses.
std::string cookie_token(const httplib::Request &req) {
    std::string cookies = req.get_header_value("Cookie");
    std::string key = http.cookie_name + "=";
    size_t pos = 0;
    while (pos < cookies.size()) {
        while (pos < cookies.size() && (cookies[pos] == ' ' || cookies[pos] == ';')) pos++;
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        if (cookies.compare(pos, key.size(), key) == 0) return cookies.substr(pos + key.size(), end - pos - key.size());
        pos = end;
    }
    return "";
}

// The gate in front of every route.
httplib::Server::HandlerResponse gate(const httplib::Request &req, httplib::Response &res) {
    using R = httplib::Server::HandlerResponse;
    // In each refusal the comma expression writes the reply first and then yields Handled, which
    // keeps the request from reaching a route.
    if (req.headers.size() > HEADERS_MAX) return reply_error(res, 431, "too many header lines"), R::Handled;
    if (req.target.size() > TARGET_MAX) return reply_error(res, 414, "request target too long"), R::Handled;
    if (req.body.size() > BODY_MAX) return reply_error(res, 413, "request body too large"), R::Handled;
    // A repeated Host header is refused, because get_header_value would look at just one of them.
    if (req.get_header_value_count("Host") != 1 || !host_allowed(req.get_header_value("Host")))
        return reply_error(res, 403, "this server is not reached by that Host"), R::Handled;
    if (req.has_header("Origin")) {
        if (req.get_header_value_count("Origin") != 1 ||
            req.get_header_value("Origin") != "http://" + req.get_header_value("Host"))
            return reply_error(res, 403, "cross-site request refused"), R::Handled;
    }
    // Clients other than browsers do not send this header, so it is checked only when present.
    // "none" stands for a navigation the user began, such as opening the printed URL; "same-site"
    // and "cross-site" are refused.
    if (req.has_header("Sec-Fetch-Site")) {
        std::string site = req.get_header_value("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") return reply_error(res, 403, "cross-site request refused"), R::Handled;
    }
    // A token in the URL takes precedence over the cookie, so a stale one there is refused even
    // when the cookie is right.
    std::string given = req.has_param("token") ? req.get_param_value("token") : cookie_token(req);
    if (!same_secret(given, http.token)) return reply_error(res, 401, "missing or wrong access token"), R::Handled;
    // A prefix test, so "application/json; charset=utf-8" passes. A plain HTML form cannot send
    // this type, and a script on another origin would first need a CORS preflight; that OPTIONS
    // request is not let through.
    if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        return reply_error(res, 415, "expected a JSON body (Content-Type: application/json)"), R::Handled;
    if (req.method != "GET" && req.method != "POST") return reply_error(res, 405, "method not allowed"), R::Handled;
    // Unhandled lets the server go on to the routes.
    return R::Unhandled;
}

// ---- Values and figures ---------------------------------------------------------------------------

// A number for the trend: BOOL 0/1, integers, TIME in ms, REAL; null for STRING.
json trend_number(int kind, const std::string &bytes) {
    RawValue raw;
    memcpy(raw.bytes, bytes.data(), bytes.size() < VALUE_MAX ? bytes.size() : VALUE_MAX);
    // A string has no place on a trend, but null is still returned so that the row keeps one entry
    // per variable.
    if (kind == TYPE_KIND_STRING) return nullptr;
    // A NaN or an infinity ends up as null as well, because JSON has no such numbers and the
    // library writes null for them.
    if (kind == TYPE_KIND_REAL || kind == TYPE_KIND_LREAL) return real_value(kind, raw.bytes);
    if (kind == TYPE_KIND_BOOL) return raw.bytes[0] ? 1 : 0;
    return integer_value(kind, raw.bytes);
}

// Turns a record's bytes into one value per served variable. The layout is built on the first
// call, under C++'s once-only initialisation of local statics, and then kept; plc_side_init must
// have run before, and the served variables must not change afterwards.
bool decode(const TraceRecord &r, TraceValues *values) {
    static const std::vector<TracedVar> traced = [] {
        std::vector<TracedVar> t;
        for (const ServedVar &v : plc_served_vars()) t.push_back(TracedVar{v.index, v.name, plc_lib().vars[v.index].type, v.kind});
        return t;
    }();
    return decode_trace(traced, r.bytes.data(), uint32_t(r.bytes.size()), values);
}

// The array follows the position in plc_served_vars, not the variable's index, and so has the same
// order as "vars" in /api/vars. It needs a successful decode, since it reads one value for each
// variable.
json literals_of(const TraceValues &values) {
    const std::vector<ServedVar> &vars = plc_served_vars();
    json out = json::array();
    for (size_t i = 0; i < vars.size(); i++) {
        RawValue raw;
        memcpy(raw.bytes, values[i].data(), values[i].size() < VALUE_MAX ? values[i].size() : VALUE_MAX);
        out.push_back(print_literal(vars[i].kind, raw.bytes));
    }
    return out;
}

// Keyed by the variable's index as text, unlike the positional "values". Only forced variables
// appear, so with none forced the result is {}.
json forced_json() {
    std::vector<std::string> forced = plc_forced_literals();
    json out = json::object();
    for (size_t i = 0; i < forced.size(); i++)
        if (!forced[i].empty()) out[std::to_string(i)] = forced[i];
    return out;
}

json status_json() {
    HostFigures f = plc_figures();
    // Counted from the creation of the static http object, at program start, so it goes on across
    // stops and starts of the PLC.
    double up = std::chrono::duration<double>(Clock::now() - http.t0).count();
    json j = {
        {"state", f.running ? "running" : "stopped"},
        {"tick", f.tick},
        {"starts", f.starts},
        {"traces", {{"received", f.received}, {"lost", f.lost}, {"malformed", f.malformed}}},
        {"host",
         {{"uptime_s", up},
          {"rss_bytes", host_rss_bytes()},
          {"cpu_s", host_cpu_seconds()},
          {"streams", http.streams.load()},
          {"stream_drops", http.stream_drops.load()},
          {"streams_cut", http.streams_cut.load()},
          {"events_sent", http.events_sent.load()}}},
    };
    // Parsing without exceptions turns the text "null", given where the library exports no such
    // figures, into a JSON null, so both keys are present either way.
    j["task"] = json::parse(plc_task_stats_json(), nullptr, false);
    j["retain"] = json::parse(plc_retain_status_json(), nullptr, false);
    return j;
}

// ---- The stream ----------------------------------------------------------------------------------

struct StreamClient {
    uint64_t cursor = 0;  // the last trace sequence sent
    uint64_t dropped = 0; // traces skipped because this client fell behind
    uint32_t log_next[LOG_LEVEL_COUNT] = {};
    Clock::time_point next_send, next_status, last_write;
    bool first = true;
    TraceRecord record; // reused, so that copying out of the ring allocates nothing under its lock
};

// Collects the messages added since the last call, level by level, as each level has its own count
// and its own position.
json new_logs(StreamClient &c) {
    PlcLib &lib = plc_lib();
    json out = json::array();
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        uint32_t count = lib.log_count(level);
        if (count < c.log_next[level]) c.log_next[level] = 0; // the counts were reset
        // A client far behind gets the newest messages only: with 130 messages and position 0 it
        // moves to 80 and sends 80 to 129. The check above has made sure that the unsigned
        // difference does not wrap.
        if (count - c.log_next[level] > LOG_BATCH) c.log_next[level] = count - LOG_BATCH;
        for (uint32_t n = c.log_next[level]; n < count; n++) {
            char body[1024];
            uint32_t tick = 0, sec = 0, nsec = 0;
            // The returned size may exceed the buffer, so the text below is cut to the 1024 bytes
            // that body holds.
            uint32_t size = lib.log_message(level, n, body, sizeof body, &tick, &sec, &nsec);
            if (size == 0 && sec == 0 && nsec == 0) continue; // overwritten
            std::string text(body, size < sizeof body ? size : sizeof body);
            while (!text.empty() && text.back() == '\0') text.pop_back(); // stored with its NUL
            out.push_back({{"level", level}, {"level_name", level_names[level]}, {"n", n}, {"tick", tick},
                           {"sec", sec}, {"nsec", nsec}, {"text", text}});
        }
        c.log_next[level] = count;
    }
    return out;
}

// One call writes one event (or a keep-alive comment); the server calls it again while it succeeds.
bool stream_step(StreamClient &c, httplib::DataSink &sink) {
    for (;;) {
        // Checked on each pass, and the waits below are short, so a stream that is not blocked in
        // a write ends soon after http_stop sets the flag. done() writes the end of the chunked
        // body.
        if (http.closing) {
            sink.done();
            return true;
        }
        // A timeout of 0 only asks for the newest sequence number.
        uint64_t head = plc_wait_trace(c.cursor, 0);
        Clock::time_point now = Clock::now();
        bool status_due = c.first || now >= c.next_status;
        bool traces_due = head > c.cursor && now >= c.next_send;
        if (!status_due && !traces_due) {
            if (now - c.last_write >= std::chrono::seconds(10)) {
                c.last_write = now;
                return sink.write(":\n\n", 3); // keeps idle proxies and the browser's timers content
            }
            // Sleep until the next batch is due, or wait for a trace until the next status.
            if (head > c.cursor) {
                // Traces are already there but the batch is not due yet; plc_wait_trace would
                // return at once and the loop would spin.
                std::this_thread::sleep_until(std::min(c.next_send, c.next_status));
            } else {
                // Converting to milliseconds can round the rest down to 0, so at least 1 ms is
                // waited. The upper limit of 100 ms bounds how long closing goes unnoticed when no
                // trace arrives, as with a stopped PLC.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.next_status - now).count();
                plc_wait_trace(c.cursor, int(std::max<int64_t>(1, std::min<int64_t>(left, SEND_EVERY_MS))));
            }
            continue;
        }
        json event = json::object();
        if (traces_due) {
            // With the cursor at 100 and the head at 300 the client is 200 behind: 72 are counted
            // as dropped, the cursor moves to 172, and 173 to 300 are sent, 128 traces.
            if (head - c.cursor > CLIENT_BACKLOG) {
                c.dropped += head - c.cursor - CLIENT_BACKLOG;
                http.stream_drops += head - c.cursor - CLIENT_BACKLOG;
                c.cursor = head - CLIENT_BACKLOG;
            }
            json traces = json::array();
            TraceValues values, last;
            TraceRecord &r = c.record;
            for (uint64_t s = c.cursor + 1; s <= head; s++) {
                // The debug thread keeps writing while this loop reads, so a record may have been
                // overwritten meanwhile. Such a record, or one that does not decode, counts as
                // dropped and the rest still goes out.
                if (!plc_read_trace(s, &r) || !decode(r, &values)) {
                    c.dropped++;
                    http.stream_drops++;
                    continue;
                }
                // A row is the tick, the time in milliseconds, then one number per variable in the
                // order of plc_served_vars.
                json row = json::array({r.tick, double(r.ns) / 1e6});
                const std::vector<ServedVar> &vars = plc_served_vars();
                for (size_t i = 0; i < vars.size(); i++) row.push_back(trend_number(vars[i].kind, values[i]));
                traces.push_back(std::move(row));
                // Keeps the latest decoded values for the literals below. Swapping avoids a copy
                // and hands the older storage back to values for the next round.
                last.swap(values);
            }
            // Moves past the skipped records too, so they are not asked for and counted again.
            c.cursor = head;
            event["traces"] = std::move(traces);
            // Empty when no record of the batch could be read; the event then has no "values" key.
            if (!last.empty()) event["values"] = literals_of(last);
            event["forced"] = forced_json();
            // Counted from now and not from the previous due time, so a late batch is not followed
            // by a burst to catch up.
            c.next_send = now + std::chrono::milliseconds(SEND_EVERY_MS);
        }
        if (status_due) {
            json status = status_json();
            status["dropped"] = c.dropped;
            event["status"] = std::move(status);
            event["logs"] = new_logs(c);
            // Repeated with the status because no traces come while the PLC is stopped, and
            // changes to the forces should still show.
            event["forced"] = forced_json();
            c.next_status = now + std::chrono::milliseconds(STATUS_EVERY_MS);
            c.first = false;
        }
        // The framing of server-sent events: one "data:" line, ended by an empty line.
        std::string text = "data: " + dump(event) + "\n\n";
        c.last_write = now;
        http.events_sent++;
        // The write may block until the client takes the bytes or WRITE_TIMEOUT_S has passed.
        // Returning false after a failure makes the server drop the connection, which also gives
        // the stream's slot back.
        if (sink.write(text.data(), text.size())) return true;
        http.streams_cut++;
        return false;
    }
}

// ---- Requests with a body ------------------------------------------------------------------------

// Parses the body as an object holding only the allowed fields.
bool parse_body(const httplib::Request &req, std::initializer_list<const char *> allowed, json *out, std::string *error) {
    *out = json::parse(req.body, nullptr, false);
    // An empty body is refused here as well, being no valid JSON.
    if (out->is_discarded() || !out->is_object()) {
        *error = "malformed request: expected a JSON object";
        return false;
    }
    // Unknown fields are refused, so a misspelt name is reported instead of ignored. Whether the
    // required ones are there is left to the caller.
    for (auto it = out->begin(); it != out->end(); ++it) {
        bool known = false;
        for (const char *a : allowed) known = known || it.key() == a;
        if (!known) {
            *error = "unexpected field '" + it.key() + "'";
            return false;
        }
    }
    return true;
}

// Only non-negative whole numbers pass: -1, 1.5 and "3" are refused. The result points into
// plc_served_vars and is not the caller's to free.
const ServedVar *field_variable(const json &body, std::string *error) {
    if (!body.contains("index") || !body["index"].is_number_unsigned()) {
        *error = "expected \"index\": the variable's index";
        return nullptr;
    }
    // Read as 64 bits and compared without narrowing, so that 4294967296 does not wrap around to
    // variable 0.
    uint64_t index = body["index"].get<uint64_t>();
    for (const ServedVar &v : plc_served_vars())
        if (v.index == index) return &v;
    *error = "no variable with index " + std::to_string(index);
    return nullptr;
}

// The length is checked before parsing and counts bytes, so a character outside ASCII takes more
// than one. *out is to be used only after true.
bool field_literal(const json &body, const ServedVar &v, RawValue *out, std::string *error) {
    if (!body.contains("value") || !body["value"].is_string()) {
        *error = "expected \"value\": an IEC literal";
        return false;
    }
    std::string text = body["value"].get<std::string>();
    if (text.size() > LITERAL_MAX) {
        *error = v.name + ": the value is longer than " + std::to_string(LITERAL_MAX) + " characters";
        return false;
    }
    std::string why;
    if (!parse_literal(v.kind, text, out, &why)) {
        *error = v.name + " := " + text + ": " + why;
        return false;
    }
    return true;
}

// Serves both /api/force, where the value stays until released, and /api/write, where once is set
// and it holds for one scan.
void on_force(const httplib::Request &req, httplib::Response &res, bool once) {
    json body;
    std::string error;
    RawValue value;
    const ServedVar *v = nullptr;
    // The steps run in this order and stop at the first failure, which has filled error; v is set
    // before field_literal needs its kind.
    if (!parse_body(req, {"index", "value"}, &body, &error) || !(v = field_variable(body, &error)) ||
        !field_literal(body, *v, &value, &error))
        return reply_error(res, 400, error);
    uint32_t scans = 0;
    std::string why = once ? plc_write_once(v->index, value, &scans) : plc_force(v->index, value);
    // 400 means the request itself was wrong, 409 that it was understood but the PLC side turned
    // it down.
    if (!why.empty()) return reply_error(res, 409, v->name + ": " + why);
    // The value is printed back from the parsed bytes, so the reply shows what was passed on and
    // not the text as typed.
    json reply = {{"ok", true}, {"name", v->name}, {"value", print_literal(v->kind, value.bytes)}};
    if (once) reply["scans"] = scans;
    reply_json(res, reply);
}

void on_release(const httplib::Request &req, httplib::Response &res) {
    json body;
    std::string error;
    const ServedVar *v = nullptr;
    if (!parse_body(req, {"index"}, &body, &error) || !(v = field_variable(body, &error)))
        return reply_error(res, 400, error);
    // The index comes from the matched variable, so plc_release sees only indexes of served
    // variables.
    std::string why = plc_release(v->index);
    if (!why.empty()) return reply_error(res, 409, v->name + ": " + why);
    reply_json(res, {{"ok", true}, {"name", v->name}});
}

void on_plc(const httplib::Request &req, httplib::Response &res) {
    json body;
    std::string error;
    if (!parse_body(req, {"action"}, &body, &error)) return reply_error(res, 400, error);
    if (!body.contains("action") || !body["action"].is_string() ||
        (body["action"] != "stop" && body["action"] != "start"))
        return reply_error(res, 400, "expected \"action\": \"stop\" or \"start\"");
    if (body["action"] == "stop") {
        // Only the PLC stops. The server and its streams stay up, so the page can start it again,
        // and the forces are kept for that start.
        plc_side_stop();
    } else if (!plc_side_start(&error)) {
        return reply_error(res, 500, error);
    }
    // The state is asked for anew instead of being inferred from the action.
    reply_json(res, {{"ok", true}, {"state", plc_side_running() ? "running" : "stopped"}});
}

void on_stats(const httplib::Request &req, httplib::Response &res) {
    json body;
    std::string error;
    if (!parse_body(req, {"action"}, &body, &error)) return reply_error(res, 400, error);
    // A value of another type, such as a number, compares unequal to "reset" and is refused the
    // same way.
    if (!body.contains("action") || body["action"] != "reset") return reply_error(res, 400, "expected \"action\": \"reset\"");
    if (!plc_reset_task_stats()) return reply_error(res, 409, "this library keeps no task statistics");
    reply_json(res, {{"ok", true}});
}

// The order of "vars" is the key to the other replies: "values" and the numbers in a trace row,
// after its first two entries, follow it.
json vars_json() {
    PlcLib &lib = plc_lib();
    json vars = json::array();
    for (const ServedVar &v : plc_served_vars())
        vars.push_back({{"index", v.index}, {"name", v.name}, {"type", v.iec_type}, {"group", v.group},
                        {"kind", v.kind}, {"retained", v.retained}});
    // Only the file name is sent, not the path on the host: "build/app_kestrel.so" becomes
    // "app_kestrel.so", and a name without a slash stays as it is.
    std::string module = lib.path.substr(lib.path.rfind('/') == std::string::npos ? 0 : lib.path.rfind('/') + 1);
    return {{"library", module}, {"tick_ms", double(*lib.ticktime) / 1e6}, {"count", lib.count()},
            {"ring", plc_ring_size()}, {"vars", vars}};
}

// http_start must have filled http.files before this runs, since each entry gets its own route
// here; a file added later would have none.
void routes() {
    httplib::Server &s = http.server;
    for (const auto &f : http.files) {
        std::string path = f.first;
        // The path is captured by value because the loop's variable is gone when a request
        // arrives. The map does not change after the start, so at() finds the entry.
        s.Get(path, [path](const httplib::Request &, httplib::Response &res) {
            const StaticFile &file = http.files.at(path);
            common_headers(res);
            // Only the first page sets the cookie. The scripts, styles and API calls that follow
            // then pass the gate without a token in their URLs, and HttpOnly hides the cookie from
            // scripts.
            if (path == "/")
                res.set_header("Set-Cookie", http.cookie_name + "=" + http.token + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_content(file.body, file.type);
        });
    }
    s.Get("/api/vars", [](const httplib::Request &, httplib::Response &res) { reply_json(res, vars_json()); });
    s.Get("/api/status", [](const httplib::Request &, httplib::Response &res) {
        json j = status_json();
        j["forced"] = forced_json();
        TraceRecord r;
        TraceValues values;
        // Gives the newest sequence number without waiting. Until a first trace can be read, the
        // reply simply lacks "values" and "values_tick".
        uint64_t head = plc_wait_trace(0, 0);
        if (plc_read_trace(head, &r) && decode(r, &values)) {
            j["values"] = literals_of(values);
            j["values_tick"] = r.tick;
        }
        reply_json(res, j);
    });
    s.Get("/api/stream", [](const httplib::Request &, httplib::Response &res) {
        // The slot is taken first and given back if there was none, so two requests at the same
        // moment cannot both get the last one. With 32 open, fetch_add returns 32 and the request
        // is refused.
        if (http.streams.fetch_add(1) >= STREAMS_MAX) {
            http.streams--;
            return reply_error(res, 503, "too many streams open");
        }
        auto client = std::make_shared<StreamClient>();
        // The stream begins after the newest trace, so past ones are not replayed. Log positions
        // start at 0 instead, so the first event brings up to LOG_BATCH recent messages per level.
        client->cursor = plc_wait_trace(0, 0);
        for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) client->log_next[level] = 0;
        client->last_write = Clock::now();
        common_headers(res);
        // The provider's copy of the shared pointer keeps the client alive as long as the
        // response. The last callback runs when the response is over, complete or cut off, and is
        // what returns the slot.
        res.set_chunked_content_provider(
            "text/event-stream", [client](size_t, httplib::DataSink &sink) { return stream_step(*client, sink); },
            [](bool) { http.streams--; });
    });
    s.Post("/api/force", [](const httplib::Request &req, httplib::Response &res) { on_force(req, res, false); });
    s.Post("/api/write", [](const httplib::Request &req, httplib::Response &res) { on_force(req, res, true); });
    s.Post("/api/release", on_release);
    s.Post("/api/plc", on_plc);
    s.Post("/api/stats", on_stats);
}

} // namespace

// Everything a request handler reads is in place before the listener thread starts: files, token
// and routes first, then the port, and the names that depend on it. On failure no thread has been
// started.
bool http_start(const ServeOptions &o, const std::string &token, std::string *url, std::string *error) {
    std::string web = o.web_dir.empty() ? PLC_WEB_DIR : o.web_dir;
    struct Source {
        const char *url, *path, *type;
        bool dygraphs;
    };
    const Source sources[] = {
        {"/", "index.html", "text/html; charset=utf-8", false},
        {"/app.js", "app.js", "text/javascript; charset=utf-8", false},
        {"/style.css", "style.css", "text/css; charset=utf-8", false},
        {"/dygraph.min.js", "dygraph.min.js", "text/javascript; charset=utf-8", true},
        {"/dygraph.min.css", "dygraph.min.css", "text/css; charset=utf-8", true},
    };
    // All files are read into memory now, so a missing one stops the start instead of showing up
    // later as a broken page. The dygraphs files come from their own directory, whatever --web-dir
    // says.
    for (const Source &src : sources) {
        std::string path = std::string(src.dygraphs ? PLC_DYGRAPHS_DIR : web) + "/" + src.path;
        StaticFile f{"", src.type};
        if (!read_file(path, &f.body)) {
            *error = "cannot read the page's file " + path;
            return false;
        }
        http.files[src.url] = f;
    }
    http.token = token;
    // The server takes ownership of the pool and deletes it.
    http.server.new_task_queue = [] { return new httplib::ThreadPool(POOL_THREADS); };
    // Enforced by the server while it reads a body, so a longer one is not collected in memory
    // first.
    http.server.set_payload_max_length(BODY_MAX);
    http.server.set_read_timeout(5, 0);
    // A client that reads too slowly drops its oldest updates (CLIENT_BACKLOG); one that stops
    // reading altogether is cut off when a write has waited this long.
    http.server.set_write_timeout(WRITE_TIMEOUT_S, 0);
    // An idle connection occupies a pool thread too; after five seconds without a new request it
    // is closed.
    http.server.set_keep_alive_timeout(5);
    // Has to be set before the bind below, which creates the socket. The small buffer makes a slow
    // client show up soon as a blocking write instead of as data piling up in the kernel.
    http.server.set_socket_options([](socket_t sock) { serve_socket_options(sock, SEND_BUFFER); });
    http.server.set_pre_routing_handler(gate);
    // For errors the server raises itself, such as 404 for an unknown path: they get the same JSON
    // form and headers as reply_error's.
    http.server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            common_headers(res);
            res.set_content(dump(json{{"error", "HTTP status " + std::to_string(res.status)}}), "application/json");
        }
    });
    routes();
    std::string host = o.listen_host;
    // Binding takes a bare address, so "[::1]" becomes "::1"; a name or an IPv4 address is passed
    // on unchanged.
    std::string bind_host = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    int port = o.port;
    if (port == 0) port = http.server.bind_to_any_port(bind_host);
    else if (!http.server.bind_to_port(bind_host, port)) port = -1;
    // Both failures end up here as -1: no free port found, or the one asked for not available.
    if (port <= 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(o.port);
        return false;
    }
    // With port 0 the real number is known only after the bind, so the cookie name and the
    // accepted hosts are built here. No request is handled before listen_after_bind runs.
    http.port = port;
    // Browsers share cookies between the ports of a host. With the port in the name, two servers
    // on one machine do not overwrite each other's token.
    http.cookie_name = "plc_token_" + std::to_string(port);
    std::string p = ":" + std::to_string(port);
    // The first one is the address the URL shows; a loopback address may also be named localhost.
    std::string named = (bind_host.find(':') != std::string::npos ? "[" + bind_host + "]" : bind_host) + p;
    if (bind_host == "localhost") http.hosts = {"localhost" + p, "127.0.0.1" + p, "[::1]" + p};
    else if (bind_host == "127.0.0.1" || bind_host == "::1") http.hosts = {named, "localhost" + p};
    else http.hosts = {named};
    http.any_address = bind_host == "0.0.0.0" || bind_host == "::";
    if (http.any_address) http.hosts.push_back("localhost" + p);
    // A wildcard address cannot be opened in a browser, so the URL shows the loopback address in
    // its place. Otherwise it is the first accepted host without its port, which is added again
    // below.
    std::string shown = http.any_address ? (bind_host == "::" ? "[::1]" : "127.0.0.1") : http.hosts[0].substr(0, http.hosts[0].size() - p.size());
    *url = "http://" + shown + p + "/?token=" + token;
    http.listener = std::thread([] {
        http.server.listen_after_bind(); // returns when every connection's thread has ended
        // The flag is set under the lock so that http_stop cannot miss the notification between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(http.ended_lock);
        http.ended = true;
        http.ended_cv.notify_all();
    });
    return true;
}

// Called after a successful http_start, and once only, as the listener is joined or detached here.
bool http_stop(int wait_ms) {
    // Set before the server is stopped: the open streams end by this flag, and the listener
    // returns only after their threads have finished.
    http.closing = true;
    http.server.stop();
    std::unique_lock<std::mutex> lock(http.ended_lock);
    if (!http.ended_cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [] { return http.ended; })) {
        // A detached listener goes on using the static http object, so after false the caller has
        // to leave without running static destructors, as command_serve does with std::_Exit.
        http.listener.detach(); // a write to a stalled client holds its thread until the write timeout
        return false;
    }
    lock.unlock();
    // ended is the last thing the listener sets, so this join returns almost at once.
    http.listener.join();
    return true;
}

} // namespace host
