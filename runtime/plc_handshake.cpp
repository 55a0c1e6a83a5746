// plc_handshake.cpp - debug and Python handshakes over the four semaphores, and compare-and-swap.
#include "timebase.h"

#include "../platform/plat.h"

#include <atomic>

extern "C" {

uint32_t __debug_tick = 0;

} // extern "C"

namespace {
// __DEBUG is written by the host and read by the scan; resumeDebug may write it without holding
// the section, so both sides use relaxed atomic accesses.
std::atomic_ref<uint8_t> debug_flag() { return std::atomic_ref<uint8_t>(__DEBUG); }
} // namespace

extern "C" {

// The scan thread only ever tries a lock (time-out 0); all blocking happens on host threads.

int32_t TryEnterDebugSection(void) {
    if (plat_sem_wait(debug_sem, PLAT_WAIT_TRY) != 0) return 0;
    if (debug_flag().load(std::memory_order_relaxed) != 0) return 1;
    plat_sem_release(debug_sem);
    return 0;
}

void LeaveDebugSection(void) { plat_sem_release(debug_sem); }

void InitiateDebugTransfer(void) {
    std::atomic_ref<uint32_t>(__debug_tick).store(plc_tick_load(), std::memory_order_relaxed);
    plat_sem_release(debug_wait_sem);
}

int32_t WaitDebugData(uint32_t *out_tick) {
    if (!out_tick) return 1; // no wait, so a published trace stays for a valid call
    int32_t rc = plat_sem_wait(debug_wait_sem, PLAT_WAIT_INFINITE);
    *out_tick = std::atomic_ref<uint32_t>(__debug_tick).load(std::memory_order_relaxed);
    return rc == 0 ? 0 : 1;
}

int32_t suspendDebug(int32_t disable) {
    plat_sem_wait(debug_sem, PLAT_WAIT_INFINITE);
    debug_flag().store(disable == 0 ? 1 : 0, std::memory_order_relaxed);
    if (disable != 0) plat_sem_release(debug_sem);
    return 0;
}

void resumeDebug(void) {
    debug_flag().store(1, std::memory_order_relaxed);
    plat_sem_release(debug_sem);
}

int32_t TryLockPython(void) { return plat_sem_wait(python_sem, PLAT_WAIT_TRY) == 0 ? 1 : 0; }

void UnLockPython(void) { plat_sem_release(python_sem); }

int32_t LockPython(void) { return plat_sem_wait(python_sem, PLAT_WAIT_INFINITE); }

void UnBlockPythonCommands(void) { plat_sem_release(python_wait_sem); }

int32_t WaitPythonCommands(void) { return plat_sem_wait(python_wait_sem, PLAT_WAIT_INFINITE); }

// A null location stores nothing and answers with a value other than `expected`: a failed exchange.
int32_t AtomicCompareExchange(int32_t *location, int32_t expected, int32_t replacement) {
    if (!location) return ~expected;
    return plat_cas32(location, expected, replacement);
}

// The CPU's own 64-bit compare-and-swap: atomic against every other change of the word, such as
// the log's reservations, which never take a lock (Atomic64CS stays for the ABI).
int64_t AtomicCompareExchange64(int64_t *location, int64_t expected, int64_t replacement) {
    if (!location) return ~expected;
    std::atomic_ref<int64_t>(*location).compare_exchange_strong(expected, replacement, std::memory_order_seq_cst);
    return expected; // on failure it holds the value found
}

} // extern "C"
