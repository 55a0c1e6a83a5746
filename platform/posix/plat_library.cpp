// plat_library.cpp - runs the library's load and unload hooks as ELF constructor and destructor.
#include "../plat.h"

namespace {
__attribute__((constructor)) void library_loaded() { plat_hook_load(); }
__attribute__((destructor)) void library_unloading() { plat_hook_unload(); }
} // namespace
