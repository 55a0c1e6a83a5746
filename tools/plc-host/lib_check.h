// lib_check.h - a library file judged before it is loaded: ELF or PE headers and segments in the file.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// True when the bytes are an ELF shared object or a PE image whose headers, program headers,
// segments and section contents all lie inside the file; otherwise false with *why saying what
// is wrong in a few words ("truncated: segment 3 ends at byte 20480 of 4096"). A loader maps
// segments straight from the file, so one that reaches past its end faults on first use.
bool check_library_image(const uint8_t *bytes, uint64_t size, std::string *why);

// Reads and checks the library at path: a regular readable file with a sound image, else false
// with *error one line ("cannot load x.so: a FIFO, not a library file").
bool check_library_file(const std::string &path, std::string *error);

} // namespace host
