// harness.cpp - library loading and temporary directories for the tests.
#include "harness.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace plc_test {

void *Lib::sym(const char *name) const {
    void *p = handle ? dlsym(handle, name) : nullptr;
    if (!p) ADD_FAILURE() << "missing export " << name << " in " << path;
    return p;
}

void Lib::close() {
    if (handle) dlclose(handle);
    handle = nullptr;
}

std::string library_path(const std::string &name, bool seam) {
    return seam ? std::string(PLC_BUILD_DIR) + "/test/" + name + "_seam.so"
                : std::string(PLC_BUILD_DIR) + "/" + name + ".so";
}

Lib load_shared(const std::string &name, bool seam, int mode) {
    Lib lib;
    lib.path = library_path(name, seam);
    lib.handle = dlopen(lib.path.c_str(), mode);
    if (!lib.handle) ADD_FAILURE() << "dlopen " << lib.path << ": " << dlerror();
    return lib;
}

std::string synth_library_path(const std::string &name, bool seam) {
    return std::string(PLC_BUILD_DIR) + "/bench/" + name + (seam ? "_seam.so" : ".so");
}

Lib load_fresh(const std::string &name, bool seam, int mode) { return load_fresh_file(library_path(name, seam), mode); }

Lib load_fresh_file(const std::string &path, int mode) {
    static std::atomic<int> serial{0};
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("plc-lib-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path copy = dir / (fs::path(path).stem().string() + "-" + std::to_string(serial++) + ".so");
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    Lib lib;
    lib.path = copy.string();
    lib.handle = dlopen(lib.path.c_str(), mode);
    if (!lib.handle) ADD_FAILURE() << "dlopen " << lib.path << ": " << dlerror();
    fs::remove(copy); // the loaded image stays valid
    return lib;
}

TempDir::TempDir() {
    char buf[] = "/tmp/plc-test-XXXXXX";
    path = mkdtemp(buf);
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

TempDir::~TempDir() {
    std::filesystem::current_path(previous);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

int var_index(const Lib &lib, const char *name) {
    auto count = PLC_VAR(lib, dbgvardsc_count);
    auto info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(info[i].name, name) == 0) return int(i);
    return -1;
}

} // namespace plc_test
