// harness.h - loads a built deliverable as a host does (dlopen or LoadLibrary, bind by name).
#pragma once

#include "../runtime/plc_runtime.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
// LoadLibrary has no binding modes: every DLL binds to its own copies. The values only keep the
// tests' load parameters meaningful on both systems.
enum { RTLD_LAZY = 1, RTLD_NOW = 2, RTLD_LOCAL = 0, RTLD_GLOBAL = 0x100 };
#else
#include <dlfcn.h>
#endif

#include <string>

namespace plc_test {

// One loaded copy of a deliverable. Each load_fresh() copies the library to a new path first, so
// every test gets a library with its load values, whatever earlier tests did.
struct Lib {
    void *handle = nullptr;
    std::string path;

    void *sym(const char *name) const;
    // Closes the library (after stopping nothing: the caller stops it first). A private copy
    // that Windows kept locked while loaded is deleted now.
    void close();
    std::string remove_at_close;
};

// Suffix of a shared library: ".so", or ".dll" on Windows.
extern const char *const library_suffix;
// Path of a built library: build/NAME.so, or build/test/NAME_seam.so with seam = true.
std::string library_path(const std::string &name, bool seam = false);
// Loads a fresh private copy of the library; fails the test when it cannot.
Lib load_fresh(const std::string &name, bool seam = false, int mode = RTLD_NOW | RTLD_LOCAL);
// Path of a synthetic benchmark application: build/bench/NAME.so or NAME_seam.so.
std::string synth_library_path(const std::string &name, bool seam = false);
// Loads a fresh private copy of the library file at path; fails the test when it cannot.
Lib load_fresh_file(const std::string &path, int mode = RTLD_NOW | RTLD_LOCAL);
// Loads the library from its build path (a second load of the same path shares its state).
Lib load_shared(const std::string &name, bool seam = false, int mode = RTLD_NOW | RTLD_LOCAL);

// Makes a fresh temporary directory, changes into it, and changes back and removes it at the end.
struct TempDir {
    std::string path, previous;
    TempDir();
    ~TempDir();
};

// Index of a table entry by its name path ("LOOP_COUNTER.CD_EDGE.M"), -1 when unknown.
int var_index(const Lib &lib, const char *name);

} // namespace plc_test

// Binds an exported function or variable by name with the type its declaration gives.
#define PLC_FN(lib, name) reinterpret_cast<decltype(&name)>((lib).sym(#name))
#define PLC_VAR(lib, name) (*reinterpret_cast<decltype(&name)>((lib).sym(#name)))
// An exported array of unknown bound, as a pointer to its first element.
#define PLC_ARRAY(lib, type, name) reinterpret_cast<type *>((lib).sym(#name))
