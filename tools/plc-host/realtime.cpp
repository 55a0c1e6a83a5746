// realtime.cpp - parsing --rt and applying it before a start: the library's priority, locked memory.
#include "realtime.h"

#include "host_os.h"
#include "plc_lib.h"

namespace host {

namespace {

// Decimal digits only, at most 4 of them (no sign, no spaces, no overflow).
bool small_number(const std::string &s, int32_t *v) {
    // The four-digit cap keeps acc at 9999 or below, so it cannot overflow. Refusing empty text
    // also rejects "80@" and "@2".
    if (s.empty() || s.size() > 4) return false;
    int32_t acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        acc = acc * 10 + (c - '0');
    }
    *v = acc;
    return true;
}

} // namespace

bool parse_rt(const std::string &text, RtOption *out, std::string *error) {
    *out = RtOption{};
    size_t at = text.find('@');
    // Without an '@', at is npos and substr takes the whole text as the priority.
    std::string priority = text.substr(0, at);
    int32_t p = 0;
    if (!small_number(priority, &p) || p < 1 || p > 99)
        return *error = "expected a priority from 1 to 99, optionally @CPU (e.g. 80 or 80@2)", false;
    int32_t cpu = -1;
    if (at != std::string::npos) {
        int cpus = cpu_count();
        // small_number never yields a negative value, so only the upper bound needs a test: with 4
        // CPUs "80@3" passes and "80@4" fails.
        if (!small_number(text.substr(at + 1), &cpu) || cpu >= cpus)
            return *error = "expected a CPU number from 0 to " + std::to_string(cpus - 1) + " after @", false;
    }
    // Filled in only after both parts have passed, so a failed parse leaves the defaults, with on
    // false.
    out->on = true;
    out->priority = p;
    out->cpu = cpu;
    return true;
}

bool rt_apply(const PlcLib &lib, const RtOption &rt, std::string *note, std::string *error) {
    if (!rt.on) return true;
    // Fails before anything has been changed.
    if (!lib.set_realtime) return *error = "--rt: " + lib.path + " does not export PLC_SetRealtime", false;
    lib.set_realtime(rt.priority, rt.cpu);
    std::string why;
    *note = "real-time priority " + std::to_string(rt.priority) +
            (rt.cpu >= 0 ? " on CPU " + std::to_string(rt.cpu) : std::string(" on any CPU"));
    *note += lock_memory(&why) ? ", memory locked" : ", memory not locked (" + why + ")";
    return true;
}

} // namespace host
