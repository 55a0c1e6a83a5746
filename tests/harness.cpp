// harness.cpp - library loading (dlopen, or LoadLibrary on Windows) and temporary directories.
#include "harness.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace plc_test {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const char *const suffix = ".dll";
unsigned long process_id() { return GetCurrentProcessId(); }
void *os_open(const std::string &path, int) { return LoadLibraryA(path.c_str()); }
void *os_sym(void *lib, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void os_close(void *lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
std::string os_error() { return "LoadLibrary error " + std::to_string(GetLastError()); }
// A loaded DLL cannot be deleted: the copy goes when the library is closed.
constexpr bool remove_while_loaded = false;
#else
const char *const suffix = ".so";
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
void *os_open(const std::string &path, int mode) { return dlopen(path.c_str(), mode); }
void *os_sym(void *lib, const char *name) { return dlsym(lib, name); }
void os_close(void *lib) { dlclose(lib); }
std::string os_error() {
    const char *e = dlerror();
    return e ? e : "dlopen failed";
}
constexpr bool remove_while_loaded = true; // the loaded image stays valid
#endif

} // namespace

const char *const library_suffix = suffix;

void *Lib::sym(const char *name) const {
    void *p = handle ? os_sym(handle, name) : nullptr;
    if (!p) ADD_FAILURE() << "missing export " << name << " in " << path;
    return p;
}

void Lib::close() {
    if (handle) os_close(handle);
    handle = nullptr;
    if (!remove_at_close.empty()) {
        std::error_code ec;
        fs::remove(remove_at_close, ec);
        fs::remove(fs::path(remove_at_close).parent_path(), ec); // once empty
        remove_at_close.clear();
    }
}

std::string library_path(const std::string &name, bool seam) {
    return seam ? std::string(PLC_BUILD_DIR) + "/test/" + name + "_seam" + suffix
                : std::string(PLC_BUILD_DIR) + "/" + name + suffix;
}

Lib load_shared(const std::string &name, bool seam, int mode) {
    Lib lib;
    lib.path = library_path(name, seam);
    lib.handle = os_open(lib.path, mode);
    if (!lib.handle) ADD_FAILURE() << "load " << lib.path << ": " << os_error();
    return lib;
}

std::string synth_library_path(const std::string &name, bool seam) {
    return std::string(PLC_BUILD_DIR) + "/bench/" + name + (seam ? "_seam" : "") + suffix;
}

Lib load_fresh(const std::string &name, bool seam, int mode) { return load_fresh_file(library_path(name, seam), mode); }

Lib load_fresh_file(const std::string &path, int mode) {
    static std::atomic<int> serial{0};
    fs::path dir = fs::temp_directory_path() / ("plc-lib-" + std::to_string(process_id()));
    fs::create_directories(dir);
    fs::path copy = dir / (fs::path(path).stem().string() + "-" + std::to_string(serial++) + suffix);
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    Lib lib;
    lib.path = copy.string();
    lib.handle = os_open(lib.path, mode);
    if (!lib.handle) ADD_FAILURE() << "load " << lib.path << ": " << os_error();
    if (remove_while_loaded || !lib.handle) {
        std::error_code ec;
        fs::remove(copy, ec);
        fs::remove(dir, ec); // once empty; nothing of a test run stays in the temporary directory
    } else {
        lib.remove_at_close = lib.path;
    }
    return lib;
}

TempDir::TempDir() {
    static std::atomic<int> serial{0};
    previous = fs::current_path().string();
    for (;;) { // a fresh name: another process may have taken one
        fs::path p = fs::temp_directory_path() /
                     ("plc-test-" + std::to_string(process_id()) + "-" + std::to_string(serial++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path = p.string();
            break;
        }
        if (ec) {
            ADD_FAILURE() << "cannot create " << p.string() << ": " << ec.message();
            return;
        }
    }
    fs::current_path(path);
}

TempDir::~TempDir() {
    fs::current_path(previous);
    std::error_code ec;
    fs::remove_all(path, ec);
}

int var_index(const Lib &lib, const char *name) {
    auto count = PLC_VAR(lib, dbgvardsc_count);
    auto info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(info[i].name, name) == 0) return int(i);
    return -1;
}

} // namespace plc_test
