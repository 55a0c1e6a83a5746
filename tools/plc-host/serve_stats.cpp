// serve_stats.cpp - the runtime's task statistics and retain status for the page, where exported.
#include "serve.h"

#include "host_os.h"

#include <nlohmann/json.hpp>

namespace host {

namespace {

// All three pointers stay null until plc_stats_bind runs, and the functions below test them before
// each call. decltype takes only the signature from the declaration, so the host does not need to
// link against these symbols.
decltype(&PLC_GetTaskStats) task_stats = nullptr;       // when the library has it
decltype(&PLC_ResetTaskStats) reset_task_stats = nullptr; // when the library has it
decltype(&PLC_GetRetainStatus) retain_status = nullptr; // when the library has it

const char *const file_states[] = {"ok", "missing", "not a regular file", "wrong size", "bad content",
                                   "unreadable"};

// The code is an index into file_states, and the bound 6 must follow the length of that table. For
// example 2 gives "not a regular file", while -1 or 6 gives "unknown" instead of reading outside
// the array.
const char *file_state(int32_t v) { return v >= 0 && v < 6 ? file_states[v] : "unknown"; }

} // namespace

void plc_stats_bind(void *handle) {
    task_stats = reinterpret_cast<decltype(&PLC_GetTaskStats)>(lib_symbol(handle, "PLC_GetTaskStats"));
    reset_task_stats = reinterpret_cast<decltype(&PLC_ResetTaskStats)>(lib_symbol(handle, "PLC_ResetTaskStats"));
    retain_status = reinterpret_cast<decltype(&PLC_GetRetainStatus)>(lib_symbol(handle, "PLC_GetRetainStatus"));
}

// Without the export, or when the call returns nonzero, the result is the text null, which is
// itself valid JSON and can be embedded like the object.
std::string plc_task_stats_json() {
    PlcTaskStats t{};
    if (!task_stats || task_stats(&t) != 0) return "null";
    nlohmann::json hist = nlohmann::json::array();
    // Copied bucket by bucket, so the JSON array takes its length and order from the struct's own
    // array.
    for (uint64_t n : t.lateness_hist) hist.push_back(n);
    nlohmann::json j = {{"scans", t.scans},
                        {"missed", t.missed},
                        {"overruns", t.overruns},
                        {"log_dropped", t.log_dropped},
                        {"lateness_last_ns", t.lateness_last_ns},
                        {"lateness_min_ns", t.lateness_min_ns},
                        {"lateness_max_ns", t.lateness_max_ns},
                        {"lateness_mean_ns", t.lateness_mean_ns},
                        {"exec_last_ns", t.exec_last_ns},
                        {"exec_min_ns", t.exec_min_ns},
                        {"exec_max_ns", t.exec_max_ns},
                        {"exec_mean_ns", t.exec_mean_ns},
                        {"lateness_hist", hist},
                        {"period_ms", t.period_ms}};
    return j.dump();
}

// False means the library has no reset function. True says only that it was called, as no result
// is checked.
bool plc_reset_task_stats() {
    if (!reset_task_stats) return false;
    reset_task_stats();
    return true;
}
// The two file states go out as words through file_state, the other fields as they are; failure
// gives null as for the task statistics.
std::string plc_retain_status_json() {
    PlcRetainStatus r{};
    if (!retain_status || retain_status(&r) != 0) return "null";
    nlohmann::json j = {{"restored_from", r.restored_from}, {"current_file", file_state(r.current_file)},
                        {"backup_file", file_state(r.backup_file)}, {"last_save", r.last_save},
                        {"saves_ok", r.saves_ok}, {"saves_failed", r.saves_failed}, {"last_error", r.last_error}};
    return j.dump();
}

} // namespace host
