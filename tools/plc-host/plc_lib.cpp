// plc_lib.cpp - loading a deliverable and binding its exports by name, as any host does.
#include "plc_lib.h"

#include "host_os.h"
#include "lib_check.h"

#include <string.h>

namespace host {

namespace {

// Binds one export; records the first missing name.
template <typename T> void bind(void *handle, const char *name, T *slot, const char **missing) {
    *slot = reinterpret_cast<T>(lib_symbol(handle, name));
    // Binding continues after a gap, but the first missing name is kept for the message.
    if (!*slot && !*missing) *missing = name;
}

// Binds an export a library may lack (older runtimes); the slot stays null then.
template <typename T> void optional(void *handle, const char *name, T *slot) {
    *slot = reinterpret_cast<T>(lib_symbol(handle, name));
}

} // namespace

bool plc_load(const std::string &path, PlcLib *lib, std::string *error) {
    // Runs before lib_open because opening a library already maps it and runs its initializers.
    if (!check_library_file(path, error)) return false;
    std::string why;
    void *handle = lib_open(path, &why);
    if (!handle) {
        *error = "cannot load " + path + ": " + why;
        return false;
    }
    *lib = PlcLib{};
    // Set before the binding starts, since the failure path below closes the library through this
    // field. The assignment above has overwritten whatever lib held, so a library loaded into it
    // earlier must be unloaded first.
    lib->handle = handle;
    lib->path = path;
    const char *missing = nullptr;
    bind(handle, "startPLC", &lib->start, &missing);
    bind(handle, "stopPLC", &lib->stop, &missing);
    bind(handle, "suspendDebug", &lib->suspend_debug, &missing);
    bind(handle, "resumeDebug", &lib->resume_debug, &missing);
    bind(handle, "RegisterDebugVariable", &lib->register_variable, &missing);
    bind(handle, "GetDebugData", &lib->get_debug_data, &missing);
    bind(handle, "FreeDebugData", &lib->free_debug_data, &missing);
    bind(handle, "GetLogCount", &lib->log_count, &missing);
    bind(handle, "GetLogMessage", &lib->log_message, &missing);
    bind(handle, "config_init__", &lib->config_init, &missing);
    bind(handle, "UnpackVar", &lib->unpack_var, &missing);
    bind(handle, "PLC_ID", &lib->plc_id, &missing);
    // For data exports the symbol is the variable's address, so tick, ticktime and var_count point
    // at live values inside the library and are dereferenced at each use. For the two tables the
    // address is that of the first entry.
    bind(handle, "__tick", &lib->tick, &missing);
    bind(handle, "common_ticktime__", &lib->ticktime, &missing);
    bind(handle, "dbgvardsc_count", &lib->var_count, &missing);
    bind(handle, "debug_buffer_size", &lib->buffer_size, &missing);
    bind(handle, "dbgvardsc", &lib->vars, &missing);
    bind(handle, "dbgvarinfo", &lib->var_info, &missing);
    // Looked up without bind, so a library lacking it still loads; py_start then meets a null
    // iterator and declines to start a thread.
    lib->python_iterator = reinterpret_cast<decltype(&PythonIterator)>(lib_symbol(handle, "PythonIterator"));
    lib->retain_info = static_cast<const RetainInfo *>(lib_symbol(handle, "retain_info"));
    optional(handle, "PLC_SetRealtime", &lib->set_realtime);
    optional(handle, "PLC_GetTaskStats", &lib->get_task_stats);
    optional(handle, "PLC_ResetTaskStats", &lib->reset_task_stats);
    optional(handle, "PLC_GetRetainStatus", &lib->get_retain_status);
    // Tested after the lookups are done; the optional names never set missing.
    if (missing) {
        *error = path + " is not a PLC library: it does not export " + missing;
        plc_unload(lib);
        return false;
    }
    return true;
}

// Clears the handle alone, which makes a second call harmless. The bound pointers keep their old
// addresses and must not be used after this, count() included.
void plc_unload(PlcLib *lib) {
    if (lib->handle) lib_close(lib->handle);
    lib->handle = nullptr;
}

// A linear search for an exact, case-sensitive match; the first entry wins if a name occurs twice.
// The library must be loaded, because count() reads through var_count.
int plc_find(const PlcLib &lib, const std::string &name) {
    for (uint32_t i = 0; i < lib.count(); i++)
        if (name == lib.var_info[i].name) return int(i);
    return -1;
}

} // namespace host
