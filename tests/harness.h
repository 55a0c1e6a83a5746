// harness.h - loads a built deliverable as a host does (dlopen or LoadLibrary, bind by name).
#pragma once

#include "../runtime/plc_runtime.h"

#include <gtest/gtest.h>

// 1 where a test program's own malloc replaces the C library's for the libraries it loads (glibc's
// dynamic linking); 0 on Windows, where each DLL calls the msvcrt.dll it imports.
#if defined(_WIN32)
#define PLC_TEST_MALLOC_REPLACEABLE 0
#else
#define PLC_TEST_MALLOC_REPLACEABLE 1
#endif

#if defined(_WIN32)
// LoadLibrary has no binding modes: every DLL binds to its own copies. The values only keep the
// tests' load parameters meaningful on both systems.
enum { RTLD_LAZY = 1, RTLD_NOW = 2, RTLD_LOCAL = 0, RTLD_GLOBAL = 0x100 };
#else
#include <dlfcn.h>
#endif

#include <string>
#include <vector>

namespace plc_test {

// One loaded copy of a deliverable. Each load_fresh() copies the library to a new path first, so
// every test gets a library with its load values, whatever earlier tests did.
struct Lib {
    void *handle = nullptr;
    std::string path;

    void *sym(const char *name) const;
    // An optional export: null when the library does not have it (no test failure).
    void *find(const char *name) const;
    // Closes the library (after stopping nothing: the caller stops it first). A private copy
    // that Windows kept locked while loaded is deleted now.
    void close();
    std::string remove_at_close;
};

// True in the Windows build (run under Wine in CI), for the few timing tolerances that differ.
extern const bool on_windows;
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

// ---- Error codes and kinds of files, for the retain store's tests ---------------------------

// Error codes as the platform layer reports them: errno values on Linux, Win32 error codes on
// Windows (the retain file operations report GetLastError there), each the one nearest to the
// condition it is named for.
struct OsErrors {
    int access_denied;     // EACCES, ERROR_ACCESS_DENIED
    int disk_full;         // ENOSPC, ERROR_DISK_FULL
    int quota_exceeded;    // EDQUOT, ERROR_NOT_ENOUGH_QUOTA
    int file_too_large;    // EFBIG, ERROR_FILE_TOO_LARGE
    int io_error;          // EIO, ERROR_IO_DEVICE
    int read_only;         // EROFS, ERROR_WRITE_PROTECT
    int cross_device;      // EXDEV, ERROR_NOT_SAME_DEVICE
    int directory_written; // creating a file where a directory is: EISDIR, ERROR_ACCESS_DENIED
    int no_memory;         // ENOMEM, ERROR_NOT_ENOUGH_MEMORY
    int no_directory;      // a path through a missing directory: ENOENT, ERROR_PATH_NOT_FOUND
    int invalid_argument;  // EINVAL, ERROR_INVALID_PARAMETER
    int not_permitted;     // EPERM, ERROR_ACCESS_DENIED
};
extern const OsErrors os_errors;
// The OS's text for such a code as the runtime's log gives it: strerror, or FormatMessage on
// Windows without its trailing line end and full stop.
std::string os_error_text(int code);

// Makes a directory at path; false when it cannot.
bool make_directory(const std::string &path);
// Makes a FIFO, or a symbolic link at path to target; false when it cannot, as always on
// Windows (no FIFOs in the file system; a link needs a privilege that a test does not have).
bool make_fifo(const std::string &path);
bool make_symlink(const std::string &target, const std::string &path);
// Makes an existing file unreadable for this process: mode 0 (false as root, who reads it
// anyway), or on Windows an open handle that shares nothing. make_readable undoes it (mode 0600).
bool make_unreadable(const std::string &path);
void make_readable(const std::string &path);

// ---- Child processes and threads, for tests of whole programs and of blocked calls ----------

// Suffix of an executable: "", or ".exe" on Windows.
extern const char *const executable_suffix;

// A child process of the test.
struct Child {
    intptr_t id = -1; // pid, or the process handle on Windows
};
// A descriptor (a HANDLE on Windows) to take as standard output instead of the file, such as a
// pipe's write end; and, POSIX only, a user (and group of the same number) to become when the
// test runs as root.
struct ChildOptions {
    intptr_t stdout_fd = -1;
    unsigned uid = 0;
};
// Starts program with args; its standard output and error go to the files out and err
// (created or truncated in the current directory when relative). id stays -1 on failure.
Child spawn_child(const std::string &program, const std::vector<std::string> &args,
                  const std::string &out, const std::string &err, const ChildOptions &options = {});
// Waits for the child's end: its exit code, or 128 + the signal that ended it.
int wait_child(Child &child);
// True (and *code set as wait_child does) when the child has ended within ms milliseconds;
// false while it still runs.
bool poll_child(Child &child, int *code, int ms = 0);
// Sends a POSIX signal; false where there are none (Windows).
bool signal_child(const Child &child, int signal);
// Ends the child at once, as a crash would (SIGKILL, TerminateProcess).
void kill_child(const Child &child);
// Asks the child to stop as Ctrl-C does; false where the system cannot send that to a child.
bool interrupt_child(const Child &child);

// A pipe whose ends this process keeps to itself (close-on-exec, not inherited) unless one is
// given to a child as its standard output. Ends are descriptors, or HANDLEs on Windows.
struct Pipe {
    intptr_t read_end = -1, write_end = -1;
};
bool make_pipe(Pipe *pipe);
// Reads at most size bytes: the count, 0 at the end (every writer gone), -1 on an error.
int read_pipe(intptr_t end, void *buf, int size);
void close_pipe_end(intptr_t end);

// A file's last modification, in nanoseconds of the wall clock since 1970; -1 when it has none.
int64_t file_modified_ns(const std::string &path);

// For tests of read-only directories: the user a child is to become (nobody, 65534, where the
// test runs as root; 0 for this user). False where this user may write everywhere anyway, and on
// Windows, whose directories no mode makes read-only (the read-only attribute of a directory does
// not stop anyone creating files in it) and where a test cannot become another user.
bool read_only_user(unsigned *uid);

// Counts the allocations a loaded library makes through its own imports of the C library's
// malloc, calloc, realloc and _strdup into *counter, on the threads where counting() answers
// true: its import table is patched (Windows, where each DLL calls the msvcrt.dll it imports;
// what msvcrt.dll allocates inside its own functions is not seen). False where the test program's
// own malloc replaces the C library's instead (Linux), or when the library imports none of them.
bool count_library_allocations(const Lib &lib, long *counter, bool (*counting)());

// ---- For helper processes of the crash trials (no GoogleTest there) -------------------------

// The system's own loader: a library by path and an export by name; null on failure.
void *os_library_open(const std::string &path);
void *os_library_symbol(void *lib, const char *name);
// A page of the file at path shared between processes; create makes the file (one page, zero).
struct SharedPage {
    void *data = nullptr;
    intptr_t file = -1, mapping = -1;
};
SharedPage map_shared_page(const std::string &path, bool create);
void unmap_shared_page(SharedPage &page);
// False once the process that started this one has ended.
bool parent_alive();
// Limits every file this process writes to `bytes` (as a full disk does); false where the OS
// has no such limit (Windows).
bool limit_file_size(long bytes);
// Ends this process at once, as kill_child does.
[[noreturn]] void kill_self();
// The code wait_child reports for a child ended by kill_child or kill_self.
extern const int killed_code;

// ---- A thread held inside a memory access ---------------------------------------------------

// Two pages, the second one unreadable: the first thread that touches it is held in the fault
// (a SIGSEGV handler, or a vectored exception handler on Windows) until held_pages_release()
// makes the page readable and lets it go on. One set at a time.
uint8_t *held_pages_make(size_t *page_size);
void held_pages_wait(); // until a thread is held
void held_pages_release();
void held_pages_free();

// The calling thread's scheduling as the OS reports it: real_time for SCHED_FIFO (Linux) or
// THREAD_PRIORITY_TIME_CRITICAL (Windows), the FIFO priority (0 elsewhere), the CPUs it may use
// (bit i: CPU i, the first 64).
struct ThreadScheduling {
    bool real_time = false;
    int priority = 0;
    uint64_t cpus = 0;
};
ThreadScheduling current_thread_scheduling();
// The CPUs this process may use, as above.
uint64_t process_cpus();
// Every thread of this process that runs real-time (as above), with its scheduling.
std::vector<ThreadScheduling> real_time_threads();
// Gives up this process's right to real-time scheduling: CAP_SYS_NICE and its RLIMIT_RTPRIO
// limit (Linux); false when it cannot, as always on Windows, where every process may raise its
// threads to THREAD_PRIORITY_TIME_CRITICAL.
bool drop_real_time_rights();

// What the process holds, to show that an unload leaves nothing behind: open descriptors (or
// kernel handles on Windows), threads, and whether a library file is still loaded.
int process_descriptors();
int process_threads();
bool library_loaded(const std::string &path);

// Path of a shared library of the system that is not a PLC library (libm, kernel32.dll).
std::string system_library_path();

// An OS thread of this process, for thread_sleeping.
struct ThreadRef {
    uint64_t id = 0;
};
ThreadRef this_thread();
// True when the thread sleeps in the kernel now: its state is S in /proc on Linux; on Windows
// it used no processor time over a short look.
bool thread_sleeping(ThreadRef thread);

// Index of a table entry by its name path ("LOOP_COUNTER.CD_EDGE.M"), -1 when unknown.
int var_index(const Lib &lib, const char *name);

} // namespace plc_test

// Binds an exported function or variable by name with the type its declaration gives.
#define PLC_FN(lib, name) reinterpret_cast<decltype(&name)>((lib).sym(#name))
#define PLC_VAR(lib, name) (*reinterpret_cast<decltype(&name)>((lib).sym(#name)))
// An exported array of unknown bound, as a pointer to its first element.
#define PLC_ARRAY(lib, type, name) reinterpret_cast<type *>((lib).sym(#name))
