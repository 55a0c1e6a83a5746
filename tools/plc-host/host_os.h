// host_os.h - the operating-system services plc-host needs; every OS call of the tool sits behind it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

// ---- Libraries ----------------------------------------------------------------------------------
// Loads the shared library at path with its symbols kept private; null and *error set on failure.
void *lib_open(const std::string &path, std::string *error);
// Address of an exported name, null when the library does not export it.
void *lib_symbol(void *lib, const char *name);
void lib_close(void *lib);

// ---- Files and directories ----------------------------------------------------------------------
enum FileKind { FILE_MISSING, FILE_REGULAR, FILE_DIRECTORY, FILE_OTHER };

// What a path names, links followed. device and inode identify the file itself, whatever the
// path that reaches it (hard links, symbolic links, "a/../b").
struct FileInfo {
    FileKind kind = FILE_MISSING;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0; // last modification, wall clock since 1970
};

// False with *error set when the path cannot be examined for another reason than not existing.
bool file_info(const std::string &path, FileInfo *out, std::string *error);
bool same_file(const FileInfo &a, const FileInfo &b);

// The absolute form of path: its longest existing prefix resolved by the OS, the rest appended
// with "." and ".." folded; never fails (a relative path is taken from the current directory).
std::string canonical_path(const std::string &path);
// The directory part and the last part of an absolute path.
std::string dir_part(const std::string &path);
std::string base_part(const std::string &path);
std::string join_path(const std::string &dir, const std::string &name);

// Reads a whole regular file, at most max_bytes of it, without ever blocking on a FIFO or a
// device: the file is opened non-blocking and checked to be regular on the open descriptor.
bool read_regular_file(const std::string &path, uint64_t max_bytes, std::vector<uint8_t> *bytes, std::string *error);

// Whether this process may create and remove entries in an existing directory.
bool dir_writable(const std::string &path);
// Creates one directory (its parent exists); an existing directory is no error.
bool make_dir(const std::string &path, std::string *error);
bool change_dir(const std::string &path, std::string *error);

// Creates a new, empty file beside target ("<target>.partial-XXXXXX") with the permissions a new
// file gets; returns its stdio stream and its path, or null with *error set.
std::FILE *create_temp_beside(const std::string &target, std::string *temp, std::string *error);
// Moves from onto to in one step (replacing to), so a reader sees the old file or the new one.
bool replace_file(const std::string &from, const std::string &to, std::string *error);
void remove_file(const std::string &path);

// The wall clock in nanoseconds since 1970, as file modification times are given.
int64_t wall_clock_ns();

// The text of an OS error code of this platform.
std::string os_error_text(int code);

// ---- Process ------------------------------------------------------------------------------------
// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break, closing the console on Windows) ask the run to stop:
// stop_signal() then gives the signal's number. A second one ends the process at once with
// 128 + its number, after removing the files given to remove_at_forced_exit. A write to a closed
// pipe becomes an error of that write, never a signal.
void stop_signals_install();
void stop_signals_restore();
int stop_signal();
const char *signal_name(int sig); // "SIGINT", "SIGTERM"
// Remembers a path to remove if a second signal ends the process (at most 8; the text must live on).
void remove_at_forced_exit(const char *path);
void forget_at_forced_exit(const char *path);
// For the host-OS files' stop handlers (async-signal-safe): records sig when it is the first
// stop signal, true then; and calls remove on each path given to remove_at_forced_exit.
bool note_stop_signal(int sig);
void remove_forced_exit_files(void (*remove)(const char *path));

// True when standard output is a pipe or socket whose reading end has gone (`| head -2` done).
bool output_closed();

// Locks every page of the process in memory, now and later (no page faults in the scan).
bool lock_memory(std::string *error);
// CPUs of the machine; a CPU number is below it.
int cpu_count();
// Ends the process at once with code, after flushing standard output and error; no destructors
// run, so no thread still busy elsewhere (an abandoned Python request) is waited for.
[[noreturn]] void exit_now(int code);

} // namespace host
