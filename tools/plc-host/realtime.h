// realtime.h - the --rt option: a real-time priority for the scan thread, optionally a CPU.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct PlcLib;

struct RtOption {
    bool on = false;
    int32_t priority = 0; // 1..99, SCHED_FIFO on Linux
    int32_t cpu = -1;     // -1: any CPU
};

// Parses "PRIORITY" or "PRIORITY@CPU" ("80", "80@2"); false with *error naming the problem.
bool parse_rt(const std::string &text, RtOption *out, std::string *error);

// Before startPLC: hands the priority to the library and locks the host's memory. False with
// *error when the library cannot run real-time at all; *note says what was done or not done.
bool rt_apply(const PlcLib &lib, const RtOption &rt, std::string *note, std::string *error);

} // namespace host
