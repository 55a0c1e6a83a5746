// plat.h - the platform layer: every OS service the runtime uses, behind one interface.
//
// A backend lives in platform/<os>/ and provides exactly these functions; the build picks the
// backend's sources. Handles are opaque tokens, never freed memory: a wait, release or close on a
// closed or null handle fails at once instead of touching a dead object.
#pragma once

#include <stdint.h>

// Internal names stay out of a library's exports. PE has no hidden visibility: there the build
// exports from a list that leaves out every plc_ and plat_ name (plat_seam_ aside), so internal
// helpers keep those prefixes.
#if defined(_WIN32)
#define PLAT_HIDDEN
#define PLAT_EXPORTED
#else
#define PLAT_HIDDEN __attribute__((visibility("hidden")))
#define PLAT_EXPORTED __attribute__((visibility("default")))
#endif
#define PLAT_API PLAT_HIDDEN

typedef void *plat_handle;

enum { PLAT_WAIT_TRY = 0, PLAT_WAIT_INFINITE = -1 };

// Storage for a critical section; the backend's lock must fit in it.
typedef struct plat_cs { uint64_t opaque[8]; } plat_cs;

// Operations a test build can make fail (see plat_seam.h).
enum plat_op {
    PLAT_OP_SEM_CREATE,
    PLAT_OP_TIMER_CREATE,
    PLAT_OP_TIMER_SET,
    PLAT_OP_THREAD_CREATE,
    PLAT_OP_ALLOC,
    // file operations of the retain store, and its writer's wake-up
    PLAT_OP_FILE_CREATE,
    PLAT_OP_FILE_WRITE,
    PLAT_OP_FILE_SYNC,
    PLAT_OP_FILE_CLOSE,
    PLAT_OP_FILE_REPLACE,
    PLAT_OP_FILE_REMOVE,
    PLAT_OP_DIR_SYNC,
    PLAT_OP_FILE_READ,
    PLAT_OP_EVENT_CREATE,
    PLAT_OP_COUNT
};

extern "C" {

// Counting semaphore with a maximum: a release at the maximum is lost. A try-wait and a release
// complete in bounded time whatever other threads do (no lock a blocked or preempted thread may
// hold); only a wait with a time-out sleeps. timeout: PLAT_WAIT_TRY, PLAT_WAIT_INFINITE or ms.
PLAT_API plat_handle plat_sem_create(int32_t initial, int32_t maximum);
// 0 when taken; non-zero on time-out or on a closed, null or invalid handle.
PLAT_API int32_t plat_sem_wait(plat_handle sem, int32_t timeout);
PLAT_API void plat_sem_release(plat_handle sem);
PLAT_API void plat_sem_close(plat_handle sem);

// Auto-reset periodic timer. Missed expiries do not accumulate: a wait after any number of them
// returns once, and the next expiry keeps the timer's own phase (no catch-up burst). "label" is
// only a name for diagnostics; every timer is private to the library that created it.
PLAT_API plat_handle plat_timer_create(const char *label);
// due_100ns < 0: relative due time in units of 100 ns; >= 0: expire at once. period_ms >= 1.
// Non-zero on success. May be called from any thread while another waits.
PLAT_API int32_t plat_timer_set(plat_handle timer, int64_t due_100ns, int32_t period_ms);
// 0 when the timer expired; non-zero when it was closed (also while waiting) or is invalid. Only
// one thread waits on a timer; a close or a re-arm at any instant never leaves it blocked.
PLAT_API int32_t plat_timer_wait(plat_handle timer);
PLAT_API void plat_timer_close(plat_handle timer);

// One thread running fn(arg), started at once.
PLAT_API plat_handle plat_thread_create(void (*fn)(void *), void *arg);
PLAT_API int32_t plat_thread_join(plat_handle thread); // 0 when joined
PLAT_API void plat_thread_close(plat_handle thread);
// Gives the rest of the calling thread's time slice to another ready thread.
PLAT_API void plat_thread_yield(void);

// Raise the timer resolution of the scan threads started from now on to about 1 ms.
PLAT_API void plat_timer_resolution_1ms(void);

// Mutual exclusion between threads; no recursion. Priority inheritance where the OS has it, so a
// host thread preempted inside the section is lifted to the priority of a scan thread waiting.
PLAT_API void plat_cs_init(plat_cs *cs);
PLAT_API void plat_cs_enter(plat_cs *cs);
PLAT_API void plat_cs_leave(plat_cs *cs);
PLAT_API void plat_cs_delete(plat_cs *cs);

// 32-bit compare-and-swap with a full barrier; returns the prior value.
PLAT_API int32_t plat_cas32(int32_t *location, int32_t expected, int32_t replacement);

// Wall clock: whole seconds since 1970-01-01 UTC (32-bit) and the millisecond within it.
PLAT_API void plat_clock_now(int32_t *seconds, int32_t *milliseconds);

// Numeric formatting in the "C" locale, process-wide.
PLAT_API void plat_numeric_locale_c(void);

// Error code of the calling thread's last failed platform call.
PLAT_API int32_t plat_last_error(void);

// Moves file `from` to `to`, replacing `to` atomically when it exists. 0 when done, else the
// OS error code (also for a missing `from`).
PLAT_API int32_t plat_file_replace(const char *from, const char *to);

// The library's load and unload hooks, defined by the runtime; the backend runs them when the
// library is loaded and before it is unloaded by its host.
PLAT_API void plat_hook_load(void);
PLAT_API void plat_hook_unload(void);

// Heap block for the retain identity (never called on the scan thread).
PLAT_API void *plat_alloc(uint32_t size);
PLAT_API void plat_free(void *block);

// ---- Scan-thread timing and real-time scheduling ----------------------------------------------

// A monotonic clock in nanoseconds (any origin; never goes back).
PLAT_API int64_t plat_monotonic_ns(void);

// What one timer wake served: the scheduled time of the oldest expiry it covers, the one the wake
// answers (plat_monotonic_ns clock), when the wait returned, and how many expiries it covered
// (more than 1: the later ones were missed).
typedef struct plat_expiry {
    int64_t due_ns;
    int64_t woke_ns;
    uint32_t expiries;
    uint32_t reserved;
} plat_expiry;
// plat_timer_wait that also fills *out (out may be null); out is filled only on a 0 result.
PLAT_API int32_t plat_timer_wait_expiry(plat_handle timer, plat_expiry *out);

// What a real-time thread creation could not get: 0 each when granted, else the OS error code.
typedef struct plat_rt_refusal {
    int32_t policy_error; // the real-time policy at that priority was refused
    int32_t cpu_error;    // pinning to that CPU was refused
} plat_rt_refusal;
// plat_thread_create with a real-time policy at `priority` (> 0; 0 keeps the default policy) and,
// for cpu >= 0, pinned to that CPU. A refused policy or pinning is dropped, the thread still runs,
// and *refused (may be null) says what was dropped.
PLAT_API plat_handle plat_thread_create_rt(void (*fn)(void *), void *arg, int32_t priority, int32_t cpu,
                                           plat_rt_refusal *refused);

// ---- Log support --------------------------------------------------------------------------------

// An identifier of the calling thread: never 0, and unique among the threads that are running.
PLAT_API uintptr_t plat_thread_self(void);
// A point inside a runtime operation (a plat_seam_point) where a test build can run its hook;
// returns at once in production builds.
PLAT_API void plat_test_point(int32_t point);

// ---- Files and the retain writer's wake-up ---------------------------------------------------
// File and event handles are plain OS objects: valid from their creation to their close, never
// used after it. Operations returning int32_t give 0 on success, else the OS error code (also
// left in plat_last_error). Paths are relative to the current directory.

// A new empty file opened for writing; an existing file of that name is truncated. Null on failure.
PLAT_API plat_handle plat_file_create(const char *path);
// Writes all size bytes (short writes are continued); a write that cannot complete is an error.
PLAT_API int32_t plat_file_write(plat_handle file, const void *data, uint32_t size);
// Puts the file's data and size on the storage device (fsync; FlushFileBuffers).
PLAT_API int32_t plat_file_sync(plat_handle file);
// Closes the file; the handle is gone even when an error is reported.
PLAT_API int32_t plat_file_close(plat_handle file);
// (plat_file_replace above gives a file a new name: rename; MoveFileEx with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. Both names in the same directory.)
PLAT_API int32_t plat_file_remove(const char *path);
// Puts the names of the directory holding `path` on the storage device (after renames).
PLAT_API int32_t plat_dir_sync(const char *path);

enum plat_read_result {
    PLAT_READ_OK = 0,
    PLAT_READ_MISSING = 1,     // no such file
    PLAT_READ_NOT_REGULAR = 2, // a directory, FIFO, device or socket (after following links)
    PLAT_READ_BAD_SIZE = 3,    // a regular file of another length
    PLAT_READ_UNREADABLE = 4   // it could not be opened or read
};
// Reads a regular file of exactly `size` bytes into buf. The file is opened without blocking (a
// FIFO without writer or a device never stalls the caller), checked with fstat before anything is
// read, and read in one request. plat_last_error holds the OS error of a failure, 0 otherwise.
PLAT_API int32_t plat_file_read_exact(const char *path, void *buf, uint32_t size);

// Auto-reset event for one waiting thread. A signal never blocks and is kept until the next wait;
// several signals before a wait wake it once.
PLAT_API plat_handle plat_event_create(void);
PLAT_API void plat_event_signal(plat_handle event);
// 0 when signalled; non-zero after timeout_ms (PLAT_WAIT_INFINITE: no limit) or on a bad handle.
PLAT_API int32_t plat_event_wait(plat_handle event, int32_t timeout_ms);
PLAT_API void plat_event_close(plat_handle event);

// Whether an error code means "no such file".
PLAT_API int32_t plat_error_missing(int32_t code);
// The OS's text for an error code, NUL-terminated and cut to size bytes.
PLAT_API void plat_error_text(int32_t code, char *buf, uint32_t size);

} // extern "C"
