// serve_stats.cpp - the runtime's task statistics and retain status for the page, where exported.
#include "serve.h"

#include "host_os.h"

namespace host {

namespace {

void *task_stats = nullptr;    // PLC_GetTaskStats, when the library has it
void *retain_status = nullptr; // PLC_GetRetainStatus, when the library has it

} // namespace

void plc_stats_bind(void *handle) {
    task_stats = lib_symbol(handle, "PLC_GetTaskStats");
    retain_status = lib_symbol(handle, "PLC_GetRetainStatus");
}

std::string plc_task_stats_json() { return "null"; }
std::string plc_retain_status_json() { return "null"; }

} // namespace host
