// state_dir.h - where a run keeps its retain files: one directory per library, checked, then entered.
#pragma once

#include <string>

namespace host {

// The runtime writes "retain_buffer_file" and its ".bak" in the current directory, so a run
// changes into its library's state directory before the start.
struct StateDir {
    std::string path;  // absolute
    std::string shown; // as the user gave it, or plc-state/<library name>
    std::string current, backup; // absolute paths of the two retain files
};

// The default state directory of a library: plc-state/<file name without .so or .dll>.
std::string default_state_dir(const std::string &library);

// Checks the state directory given (empty: the library's default) without creating anything:
// it is a directory or can be created in a writable parent, it is writable, and the retain files
// in it are regular files or absent. False with *error one line otherwise.
bool state_dir_check(const std::string &given, const std::string &library, StateDir *out, std::string *error);

// Creates the directory (and its missing parents) and changes into it.
bool state_dir_enter(const StateDir &dir, std::string *error);

} // namespace host
