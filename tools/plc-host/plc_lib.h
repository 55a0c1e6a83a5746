// plc_lib.h - a loaded deliverable: its exports bound by name with the types of the public header.
#pragma once

#include "plc_runtime.h"

#include <string>

namespace host {

struct PlcLib {
    void *handle = nullptr;
    std::string path;

    // Control and debugger.
    decltype(&startPLC) start = nullptr;
    decltype(&stopPLC) stop = nullptr;
    decltype(&suspendDebug) suspend_debug = nullptr;
    decltype(&resumeDebug) resume_debug = nullptr;
    decltype(&RegisterDebugVariable) register_variable = nullptr;
    decltype(&GetDebugData) get_debug_data = nullptr;
    decltype(&FreeDebugData) free_debug_data = nullptr;
    decltype(&GetLogCount) log_count = nullptr;
    decltype(&GetLogMessage) log_message = nullptr;
    decltype(&config_init__) config_init = nullptr;
    decltype(&UnpackVar) unpack_var = nullptr;
    decltype(&PythonIterator) python_iterator = nullptr; // optional: null when not exported

    // Optional additions of newer runtimes; null when the library does not export them.
    decltype(&PLC_SetRealtime) set_realtime = nullptr;
    decltype(&PLC_GetTaskStats) get_task_stats = nullptr;
    decltype(&PLC_ResetTaskStats) reset_task_stats = nullptr;
    decltype(&PLC_GetRetainStatus) get_retain_status = nullptr;
    const RetainInfo *retain_info = nullptr; // the retain store's sizes, set at each start

    // State and the variable table.
    decltype(&PLC_ID) plc_id = nullptr;
    decltype(&__tick) tick = nullptr;
    decltype(&common_ticktime__) ticktime = nullptr;
    decltype(&dbgvardsc_count) var_count = nullptr;
    decltype(&debug_buffer_size) buffer_size = nullptr;
    const DbgVarDesc *vars = nullptr;
    const DbgVarInfo *var_info = nullptr;

    uint32_t count() const { return *var_count; }
};

// Checks the file (check_library_file), loads the library and binds every export plc-host uses.
// On failure returns false with *error set to one line saying what is wrong (a file that is no
// sound library, one the loader refuses, or the first missing export).
bool plc_load(const std::string &path, PlcLib *lib, std::string *error);
void plc_unload(PlcLib *lib);

// Index of the entry with this name path, or -1.
int plc_find(const PlcLib &lib, const std::string &name);

} // namespace host
