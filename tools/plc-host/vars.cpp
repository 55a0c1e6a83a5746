// vars.cpp - `plc-host vars`: the library's debug variables, named from its own table.
#include "commands.h"
#include "iec_literal.h"
#include "plc_lib.h"

#include <cstdio>

namespace host {

// The flags and initial values come from the program's own init (config_init__), which sets
// them without starting anything: no scan thread, no retain file.
int command_vars(const Options &o) {
    PlcLib lib;
    std::string error;
    if (!plc_load(o.library, &lib, &error)) return usage_error(error);
    lib.config_init();
    size_t width = 4;
    for (uint32_t i = 0; i < lib.count(); i++)
        if (std::string(lib.var_info[i].name).size() > width) width = std::string(lib.var_info[i].name).size();
    printf("%s: %u variables, trace buffer %u bytes\n", o.library.c_str(), lib.count(), *lib.buffer_size);
    printf("%5s  %-*s  %-8s  %4s  %-8s  %s\n", "index", int(width), "name", "IEC type", "code", "retained", "initial");
    for (uint32_t i = 0; i < lib.count(); i++) {
        const DbgVarDesc &entry = lib.vars[i];
        void *real = nullptr;
        uint8_t flags = 0;
        void *visible = lib.unpack_var(&entry, &real, &flags);
        int kind = kind_of(entry.type);
        std::string initial = visible && kind >= 0 ? print_literal(kind, static_cast<const uint8_t *>(visible)) : "-";
        printf("%5u  %-*s  %-8s  %4u  %-8s  %s\n", i, int(width), lib.var_info[i].name, lib.var_info[i].iec_type,
               entry.type, flags & FLAG_RETAIN ? "yes" : "no", initial.c_str());
    }
    plc_unload(&lib);
    return 0;
}

} // namespace host
