// host_os_win32.cpp - library loading for plc-host on Windows (LoadLibrary, GetProcAddress).
#include "host_os.h"

#include <windows.h>

namespace host {

void *lib_open(const std::string &path, std::string *error) {
    // A bare file name would make LoadLibrary search the system paths; a host means the file.
    std::string file = path.find_first_of("/\\:") == std::string::npos ? ".\\" + path : path;
    HMODULE lib = LoadLibraryA(file.c_str());
    if (!lib) {
        DWORD code = GetLastError();
        char text[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       text, sizeof text, nullptr);
        size_t n = strlen(text);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
        *error = "LoadLibrary error " + std::to_string(code) + (n ? ": " + std::string(text) : "");
    }
    return lib;
}

void *lib_symbol(void *lib, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void lib_close(void *lib) { FreeLibrary(static_cast<HMODULE>(lib)); }

} // namespace host
