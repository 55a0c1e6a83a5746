// host_os.h - the few operating-system services plc-host needs: loading a library by path.
#pragma once

#include <string>

namespace host {

// Loads the shared library at path with its symbols kept private; null and *error set on failure.
void *lib_open(const std::string &path, std::string *error);
// Address of an exported name, null when the library does not export it.
void *lib_symbol(void *lib, const char *name);
void lib_close(void *lib);

} // namespace host
