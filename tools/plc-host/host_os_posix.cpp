// host_os_posix.cpp - library loading for plc-host on POSIX systems (dlopen).
#include "host_os.h"

#include <dlfcn.h>

namespace host {

void *lib_open(const std::string &path, std::string *error) {
    // A path without a slash would make dlopen search the system paths; a host means the file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        *error = why ? why : "cannot load";
    }
    return lib;
}

void *lib_symbol(void *lib, const char *name) { return dlsym(lib, name); }

void lib_close(void *lib) { dlclose(lib); }

} // namespace host
