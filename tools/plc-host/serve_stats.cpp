// serve_stats.cpp - the runtime's task statistics and retain status for the page, where exported.
#include "serve.h"

#include "host_os.h"

#include <nlohmann/json.hpp>

namespace host {

namespace {

void *task_stats = nullptr;    // PLC_GetTaskStats, when the library has it
decltype(&PLC_GetRetainStatus) retain_status = nullptr; // when the library has it

const char *const file_states[] = {"ok", "missing", "not a regular file", "wrong size", "bad content",
                                   "unreadable"};

const char *file_state(int32_t v) { return v >= 0 && v < 6 ? file_states[v] : "unknown"; }

} // namespace

void plc_stats_bind(void *handle) {
    task_stats = lib_symbol(handle, "PLC_GetTaskStats");
    retain_status = reinterpret_cast<decltype(&PLC_GetRetainStatus)>(lib_symbol(handle, "PLC_GetRetainStatus"));
}

std::string plc_task_stats_json() { return "null"; }
std::string plc_retain_status_json() {
    PlcRetainStatus r{};
    if (!retain_status || retain_status(&r) != 0) return "null";
    nlohmann::json j = {{"restored_from", r.restored_from}, {"current_file", file_state(r.current_file)},
                        {"backup_file", file_state(r.backup_file)}, {"last_save", r.last_save},
                        {"saves_ok", r.saves_ok}, {"saves_failed", r.saves_failed}, {"last_error", r.last_error}};
    return j.dump();
}

} // namespace host
