// plc_main.cpp - control interface and scan lifecycle: startPLC, stopPLC, __init, __run, __cleanup.
#include "align.h"
#include "retain.h"
#include "taskstats.h"

#include "../platform/plat.h"

static_assert(sizeof(PlcCriticalSection) == sizeof(plat_cs), "critical section storage");

extern "C" {

char *PLC_ID = nullptr;
uint32_t __tick = 0;
uint8_t __DEBUG = 0;
alignas(8) IecTimespec __CURRENT_TIME = {0, 0};
PlcHandle PLC_timer = nullptr;
PlcHandle PLC_thread = nullptr;
int32_t PLC_shutdown = 0;
PlcHandle debug_sem = nullptr;
PlcHandle debug_wait_sem = nullptr;
PlcHandle python_sem = nullptr;
PlcHandle python_wait_sem = nullptr;
PlcCriticalSection Atomic64CS;
int32_t init_level = 0;

} // extern "C"

namespace {

// Where the host's start/stop alternation stands. A failed start leaves its objects open (nothing
// is rolled back) until stopPLC, or the next startPLC, closes them.
enum start_state { NOT_STARTED, START_FAILED, RUNNING };
start_state state = NOT_STARTED;
bool init_ran = false;    // __init was called by the current start
bool thread_made = false; // the scan thread of the current start exists

plat_cs *atomic64_cs() { return reinterpret_cast<plat_cs *>(&Atomic64CS); }


// Closes whatever the current start created, in the order stopPLC gives.
void close_objects() {
    plat_sem_close(debug_wait_sem);
    plat_sem_close(debug_sem);
    plat_sem_close(python_wait_sem);
    plat_sem_close(python_sem);
    if (thread_made) plat_thread_close(PLC_thread);
}

// One semaphore of the start sequence; false (with the message printed) when it cannot be made.
bool create_sem(PlcHandle *handle, int32_t initial, const char *message) {
    *handle = plat_sem_create(initial, 1);
    if (*handle) return true;
    printf(message, plat_last_error());
    return false;
}


} // namespace

extern "C" {

// Run by the platform layer when the library is loaded and before it is unloaded. A host that
// unloads without stopPLC (a running PLC, or a failed start it never stopped) gets the stop it
// skipped: the scan thread ends before its code goes away, and every object of the start is closed.
void plat_hook_load(void) { plat_cs_init(atomic64_cs()); }
void plat_hook_unload(void) {
    stopPLC();
    plc_retain_unload();
    plat_cs_delete(atomic64_cs());
}

int32_t startPLC(int32_t argc, char **argv) {
    if (state == RUNNING) return 1;
    if (state == START_FAILED) { // the host never stopped the failed start: release it first
        plat_timer_close(PLC_timer);
        close_objects();
    }
    state = START_FAILED;
    init_ran = thread_made = false;
    // Each start creates new objects; handles of an earlier start are already closed.
    PLC_timer = debug_sem = debug_wait_sem = python_sem = python_wait_sem = nullptr;

    plat_numeric_locale_c();
    if (!create_sem(&debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n")) return 1;
    if (!create_sem(&debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n")) return 1;
    if (!create_sem(&python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n")) return 1;
    if (!create_sem(&python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n")) return 1;
    plat_timer_resolution_1ms();
    PLC_timer = plat_timer_create("WaitableTimer");
    if (!PLC_timer) {
        printf("CreateWaitableTimer failed (%d)\n", plat_last_error());
        return 1;
    }
    init_ran = true;
    plc_stats_start();
    if (__init(argc, argv) != 0) return 1;
    // A tick beyond the signed range is a very late first scan, not an immediate one.
    uint64_t first = common_ticktime__ > uint64_t(INT64_MAX) ? uint64_t(INT64_MAX) : common_ticktime__;
    PLC_SetTimer(int64_t(first), common_ticktime__);
    int32_t priority, cpu;
    plc_realtime_choice(&priority, &cpu);
    plat_rt_refusal refused;
    PLC_thread = plat_thread_create_rt(PlcLoop, nullptr, priority, cpu, &refused);
    if (PLC_thread && refused.policy_error != 0)
        printf("startPLC real-time priority %d refused (error %d): the scan thread runs with the default policy\n",
               priority, refused.policy_error);
    if (PLC_thread && refused.cpu_error != 0)
        printf("startPLC CPU %d refused (error %d): the scan thread runs on any CPU\n", cpu, refused.cpu_error);
    if (!PLC_thread) {
        printf("startPLC CreateThread error: %d\n", plat_last_error());
        return 1;
    }
    thread_made = true;
    state = RUNNING;
    return 0;
}

void stopPLC(void) {
    if (state == NOT_STARTED) return;
    plat_timer_close(PLC_timer);
    if (thread_made) plat_thread_join(PLC_thread);
    if (init_ran) __cleanup();
    close_objects();
    state = NOT_STARTED;
}

int32_t ForceSaveRetainReq(void) { return plc_shutdown_load(); }

int32_t __init(int32_t argc, char **argv) {
    init_level = 0;
    plc_align_start();
    if (common_ticktime__ == 0) common_ticktime__ = 1000000;
    config_init__();
    __init_debug();
    init_level = 1;
    return __init_py_ext(argc, argv);
}

void __run(void) {
    uint32_t tick = plc_tick_load() + 1u;
    if (greatest_tick_count__ != 0) tick %= greatest_tick_count__;
    plc_tick_store(tick);
    plc_align_scanned();
    __retrieve_py_ext();
    config_run__(tick);
    __publish_debug();
    __publish_py_ext();
}

void __cleanup(void) {
    if (init_level > 0) __cleanup_py_ext();
    __cleanup_debug();
}

} // extern "C"
