// plat_win32.cpp - Windows backend of the platform layer (kernel objects behind checked tokens).
#include "../plat.h"
#include "../plat_backend.h"
#include "../plat_seam.h"
#include "plat_win32.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/timeb.h>
#include <timeapi.h>

#include <atomic>

#if PLAT_TEST_SEAM
#include <pthread.h> // the seam's own lock (winpthread, linked statically)
#endif

extern "C" {
volatile long plat_win32_unloading = 0;
}

namespace {

// The error code of the thread's last failure is its Win32 last-error value.
int32_t fail_with(int32_t code) {
    SetLastError(DWORD(code));
    return code;
}

// Creation and the thread table; waits, releases and closes of semaphores and timers never take
// it (they are lock-free on the slot's state word).
SRWLOCK pool_lock = SRWLOCK_INIT;
SRWLOCK arm_lock = SRWLOCK_INIT; // serialises the timer arms, never taken by a wait

int64_t qpc_frequency() {
    static const int64_t f = [] {
        LARGE_INTEGER li;
        QueryPerformanceFrequency(&li);
        return int64_t(li.QuadPart);
    }();
    return f;
}

int64_t monotonic_now() {
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    int64_t f = qpc_frequency(), c = int64_t(li.QuadPart);
    return (c / f) * 1000000000 + (c % f) * 1000000000 / f;
}

// ---- semaphores and timers: a kernel object and a close event ------------------------------
//
// state: generation in bits 12-31, open in bit 11, calls in progress in bits 0-10. Every wait
// includes the close event, so a close ends it at once; the kernel handles are closed by the
// last call out of a closed slot. Hence tokens: CloseHandle alone neither wakes a wait in progress
// nor keeps a stale handle from reaching the next object that gets the same value.

constexpr uint32_t OPEN = 1u << 11;
constexpr uint32_t USERS = OPEN - 1;

struct object_slot {
    std::atomic<uint32_t> state;
    std::atomic<bool> live; // object and closed still need CloseHandle
    HANDLE object, closed;
    // A timer's schedule (plat_monotonic_ns clock), rewritten by each arm under a sequence count
    // (odd while rewritten) so that the waiting scan thread reads it without a lock.
    std::atomic<uint32_t> arm_seq;
    std::atomic<int64_t> first_ns, period_ns;
    uint32_t served_seq; // of the waiting thread only: the arm its last wake served,
    int64_t served;      // and the index of the expiry that wake served
};
object_slot sems[SLOTS], timers[SLOTS];

object_slot *slot_table(kind k) { return k == KIND_SEM ? sems : timers; }

void release_handles(object_slot *s) {
    HANDLE object = s->object, closed = s->closed; // read before the slot may be reused
    if (s->live.exchange(false, std::memory_order_acq_rel)) {
        CloseHandle(object);
        CloseHandle(closed);
    }
}

// Counts the caller in on a live handle; null when the handle is closed, stale or forged.
object_slot *object_enter(plat_handle h, kind k) {
    int slot;
    uint32_t gen;
    if (!decode(h, k, &slot, &gen)) return nullptr;
    object_slot *s = &slot_table(k)[slot];
    uint32_t v = s->state.load(std::memory_order_acquire);
    for (;;) {
        if ((v >> 12) != gen || !(v & OPEN) || (v & USERS) == USERS) return nullptr;
        if (s->state.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return s;
    }
}

void object_leave(object_slot *s) {
    uint32_t before = s->state.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & USERS) == 1 && !(before & OPEN)) release_handles(s);
}

void object_close(plat_handle h, kind k) {
    object_slot *s = object_enter(h, k);
    if (!s) return;
    uint32_t v = s->state.load(std::memory_order_acquire);
    while ((v & OPEN) && !s->state.compare_exchange_weak(v, v & ~OPEN, std::memory_order_acq_rel)) {
    }
    if (v & OPEN) SetEvent(s->closed); // ends every wait in progress
    object_leave(s);
}

plat_handle object_create(kind k, HANDLE object) {
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!closed) {
        fail_with(int32_t(GetLastError()));
        CloseHandle(object);
        return nullptr;
    }
    object_slot *table = slot_table(k);
    AcquireSRWLockExclusive(&pool_lock);
    for (int i = 0; i < SLOTS; i++) {
        object_slot *s = &table[i];
        uint32_t v = s->state.load(std::memory_order_acquire);
        if ((v & (OPEN | USERS)) || s->live.load(std::memory_order_acquire)) continue;
        uint32_t gen = gen_after(v >> 12);
        s->object = object;
        s->closed = closed;
        s->live.store(true, std::memory_order_release);
        s->state.store((gen << 12) | OPEN, std::memory_order_release);
        ReleaseSRWLockExclusive(&pool_lock);
        return make_handle(k, i, gen);
    }
    ReleaseSRWLockExclusive(&pool_lock);
    CloseHandle(object);
    CloseHandle(closed);
    fail_with(ERROR_NO_MORE_ITEMS);
    return nullptr;
}

// ---- threads -------------------------------------------------------------------------------

struct thread_slot {
    bool used, joined;
    std::atomic<bool> started; // the thread has copied fn, arg and done out of the slot
    uint32_t gen;
    HANDLE thread, done;
    void (*fn)(void *);
    void *arg;
};
thread_slot threads[SLOTS];

// Signals `done` and ends the thread without returning into this library: SetEvent returns
// straight into ExitThread. An unload that waits for `done` may unmap the library at once.
[[noreturn]] void signal_and_exit(HANDLE done) {
    void *exit_thread = reinterpret_cast<void *>(&ExitThread);
    void *set_event = reinterpret_cast<void *>(&SetEvent);
    __asm__ volatile("pushl $0\n\t"   // ExitThread's exit code
                     "pushl $0\n\t"   // ExitThread's return address, never used
                     "pushl %0\n\t"   // SetEvent's argument
                     "pushl %1\n\t"   // SetEvent returns into ExitThread
                     "jmp *%2\n\t"
                     :
                     : "r"(done), "r"(exit_thread), "r"(set_event)
                     : "memory");
    __builtin_unreachable();
}

DWORD WINAPI thread_trampoline(void *p) {
    thread_slot *t = static_cast<thread_slot *>(p);
    void (*fn)(void *) = t->fn;
    void *arg = t->arg;
    HANDLE done = t->done;
    t->started.store(true, std::memory_order_release);
    fn(arg);
    signal_and_exit(done);
}

thread_slot *thread_find(plat_handle h) {
    int slot;
    uint32_t gen;
    if (!decode(h, KIND_THREAD, &slot, &gen)) return nullptr;
    thread_slot *t = &threads[slot];
    return (t->used && t->gen == gen) ? t : nullptr;
}

std::atomic<bool> fine_resolution{false};

} // namespace

extern "C" {

plat_handle plat_sem_create(int32_t initial, int32_t maximum) {
    if (seam_fails(PLAT_OP_SEM_CREATE)) return nullptr;
    HANDLE sem = CreateSemaphoreA(nullptr, initial, maximum, nullptr);
    if (!sem) {
        fail_with(int32_t(GetLastError()));
        return nullptr;
    }
    return object_create(KIND_SEM, sem);
}

int32_t plat_sem_wait(plat_handle h, int32_t timeout) {
    object_slot *s = object_enter(h, KIND_SEM);
    if (!s) return fail_with(ERROR_INVALID_HANDLE);
    // The semaphore comes first: a release made before a close still wakes with success.
    HANDLE both[2] = {s->object, s->closed};
    DWORD r = timeout == PLAT_WAIT_TRY
                  ? WaitForSingleObject(s->object, 0)
                  : WaitForMultipleObjects(2, both, FALSE, timeout < 0 ? INFINITE : DWORD(timeout));
    if (r == WAIT_OBJECT_0 && timeout != PLAT_WAIT_TRY) seam_hook(PLAT_SEAM_SEM_TAKEN);
    object_leave(s);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_TIMEOUT) return fail_with(WAIT_TIMEOUT);
    return fail_with(r == WAIT_OBJECT_0 + 1 ? ERROR_INVALID_HANDLE : int32_t(GetLastError()));
}

void plat_sem_release(plat_handle h) {
    object_slot *s = object_enter(h, KIND_SEM);
    if (!s) return;
    // Fails at the maximum: that release is lost.
    if (ReleaseSemaphore(s->object, 1, nullptr)) seam_hook(PLAT_SEAM_SEM_RELEASE);
    object_leave(s);
}

void plat_sem_close(plat_handle h) { object_close(h, KIND_SEM); }

plat_handle plat_timer_create(const char *label) {
    (void)label; // unnamed: a named timer would be shared by every library that asks for it
    if (seam_fails(PLAT_OP_TIMER_CREATE)) return nullptr;
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    if (!timer) {
        fail_with(int32_t(GetLastError()));
        return nullptr;
    }
    return object_create(KIND_TIMER, timer);
}

int32_t plat_timer_set(plat_handle h, int64_t due_100ns, int32_t period_ms) {
    seam_timer_set(due_100ns, period_ms);
    if (seam_fails(PLAT_OP_TIMER_SET)) return 0;
    object_slot *t = object_enter(h, KIND_TIMER);
    if (!t) {
        fail_with(ERROR_INVALID_HANDLE);
        return 0;
    }
    // An auto-reset periodic timer stays signalled once however many expiries pass unwaited,
    // and its later expiries keep the phase of the due time.
    LARGE_INTEGER due;
    due.QuadPart = due_100ns < 0 ? due_100ns : -1;
    int32_t period = period_ms < 1 ? 1 : period_ms;
    AcquireSRWLockExclusive(&arm_lock);
    int64_t delay_ns = due_100ns < 0 ? (due_100ns < -(INT64_MAX / 200) ? INT64_MAX / 2 : -due_100ns * 100) : 0;
    t->arm_seq.fetch_add(1, std::memory_order_acq_rel);
    t->first_ns.store(monotonic_now() + delay_ns, std::memory_order_relaxed);
    t->period_ns.store(int64_t(period) * 1000000, std::memory_order_relaxed);
    BOOL ok = SetWaitableTimer(t->object, &due, period, nullptr, nullptr, FALSE);
    int32_t err = ok ? 0 : int32_t(GetLastError());
    t->arm_seq.fetch_add(1, std::memory_order_release);
    ReleaseSRWLockExclusive(&arm_lock);
    object_leave(t);
    if (!ok) {
        fail_with(err);
        return 0;
    }
    return 1;
}

int32_t plat_timer_wait_expiry(plat_handle h, plat_expiry *out) {
    object_slot *t = object_enter(h, KIND_TIMER);
    if (!t) return fail_with(ERROR_INVALID_HANDLE);
    HANDLE both[2] = {t->closed, t->object}; // a close wins over an expiry
    int64_t woke = 0;
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 + 1) {
            object_leave(t);
            return fail_with(r == WAIT_OBJECT_0 ? ERROR_INVALID_HANDLE : int32_t(GetLastError()));
        }
        // An arm resets the timer, so an expiry taken before it belongs to the old schedule:
        // a re-arm right after the wake discards it, and the wait goes on.
        woke = monotonic_now(); // the thread runs again: its wake
        uint32_t seq_woke = t->arm_seq.load(std::memory_order_acquire);
        seam_hook(PLAT_SEAM_TIMER_POLLED);
        if (t->arm_seq.load(std::memory_order_acquire) == seq_woke) break;
    }
    if (out) {
        // The timer does not count its expiries: they follow from the arm's schedule. The
        // kernel's timer and this clock may differ by a little, so a wake up to `slack` before
        // an expiry's time serves that expiry and counts as woken at it.
        int64_t first, period;
        uint32_t seq;
        do {
            seq = t->arm_seq.load(std::memory_order_acquire);
            first = t->first_ns.load(std::memory_order_relaxed);
            period = t->period_ns.load(std::memory_order_relaxed);
        } while ((seq & 1) || seq != t->arm_seq.load(std::memory_order_acquire));
        int64_t slack = period / 4 < 2000000 ? period / 4 : 2000000;
        int64_t index = woke + slack < first ? 0 : (woke + slack - first) / period;
        if (seq != t->served_seq) { // a new arm: its first wake serves expiries 0..index
            t->served_seq = seq;
            t->served = -1;
        }
        int64_t count = index - t->served;
        if (count < 1) { // no new expiry by this clock: the timer's own word counts
            count = 1;
            index = t->served + 1;
        }
        t->served = index;
        int64_t due = first + (index - count + 1) * period; // the oldest expiry of this wake
        int64_t latest = first + index * period;            // the newest, maybe within the slack
        out->due_ns = due;
        out->woke_ns = woke < latest ? latest : woke;
        out->expiries = count > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(count);
        out->reserved = 0;
    }
    object_leave(t);
    return 0;
}

void plat_timer_close(plat_handle h) { object_close(h, KIND_TIMER); }

plat_handle plat_thread_create_rt(void (*fn)(void *), void *arg, int32_t priority, int32_t cpu,
                                  plat_rt_refusal *refused) {
    if (refused) *refused = plat_rt_refusal{0, 0};
    if (seam_fails(PLAT_OP_THREAD_CREATE)) return nullptr;
    AcquireSRWLockExclusive(&pool_lock);
    for (int i = 0; i < SLOTS; i++) {
        thread_slot *t = &threads[i];
        if (t->used || (t->thread && !t->started.load(std::memory_order_acquire))) continue;
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!done) break;
        t->used = true;
        t->joined = false;
        t->started.store(false, std::memory_order_relaxed);
        t->gen = gen_after(t->gen);
        t->fn = fn;
        t->arg = arg;
        t->done = done;
        t->thread = CreateThread(nullptr, 0, thread_trampoline, t, CREATE_SUSPENDED, nullptr);
        if (!t->thread) {
            int32_t err = int32_t(GetLastError());
            CloseHandle(done);
            t->used = false;
            ReleaseSRWLockExclusive(&pool_lock);
            fail_with(err);
            return nullptr;
        }
        // The real-time class of a thread here is the highest priority of its process's class;
        // what the OS refuses is dropped and reported, and the thread runs anyway.
        if (priority > 0 && !SetThreadPriority(t->thread, THREAD_PRIORITY_TIME_CRITICAL) && refused)
            refused->policy_error = int32_t(GetLastError());
        if (cpu >= 0) {
            DWORD_PTR process_mask = 0, system_mask = 0;
            GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
            DWORD_PTR mask = cpu < int32_t(8 * sizeof(DWORD_PTR)) ? DWORD_PTR(1) << cpu : 0;
            int32_t err = 0;
            if (!(mask & process_mask)) err = ERROR_INVALID_PARAMETER;
            else if (!SetThreadAffinityMask(t->thread, mask)) err = int32_t(GetLastError());
            if (refused) refused->cpu_error = err;
        }
        ResumeThread(t->thread);
        plat_handle h = make_handle(KIND_THREAD, i, t->gen);
        ReleaseSRWLockExclusive(&pool_lock);
        return h;
    }
    ReleaseSRWLockExclusive(&pool_lock);
    fail_with(ERROR_NO_MORE_ITEMS);
    return nullptr;
}

int32_t plat_thread_join(plat_handle h) {
    AcquireSRWLockExclusive(&pool_lock);
    thread_slot *t = thread_find(h);
    bool can_join = t && !t->joined;
    if (can_join) t->joined = true;
    HANDLE thread = can_join ? t->thread : nullptr, done = can_join ? t->done : nullptr;
    ReleaseSRWLockExclusive(&pool_lock);
    if (!can_join) return fail_with(ERROR_INVALID_HANDLE);
    // Under the loader lock the thread cannot leave the process before the unload ends; its
    // end signal says it runs no more code of this library.
    HANDLE what = plat_win32_unloading ? done : thread;
    return WaitForSingleObject(what, INFINITE) == WAIT_OBJECT_0 ? 0 : fail_with(int32_t(GetLastError()));
}

void plat_thread_close(plat_handle h) {
    AcquireSRWLockExclusive(&pool_lock);
    thread_slot *t = thread_find(h);
    if (t) {
        // A thread closed before it was joined still signals its end event when it finishes,
        // so that event stays open (one handle) instead of reaching a reused handle value.
        if (t->joined) CloseHandle(t->done);
        CloseHandle(t->thread);
        t->done = nullptr;
        t->used = false;
    }
    ReleaseSRWLockExclusive(&pool_lock);
}

void plat_thread_yield(void) { SwitchToThread(); }

void plat_timer_resolution_1ms(void) {
    if (!fine_resolution.exchange(true)) timeBeginPeriod(1);
}

void plat_win32_release(void) {
    if (fine_resolution.exchange(false)) timeEndPeriod(1);
}

void plat_cs_init(plat_cs *cs) {
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(plat_cs), "plat_cs too small");
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(cs));
}
void plat_cs_enter(plat_cs *cs) {
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(cs));
    seam_hook(PLAT_SEAM_CS_HELD);
}
void plat_cs_leave(plat_cs *cs) { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(cs)); }
void plat_cs_delete(plat_cs *cs) { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(cs)); }

int32_t plat_cas32(int32_t *location, int32_t expected, int32_t replacement) {
    seam_hook(PLAT_SEAM_CAS);
    return int32_t(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(location),
                                              LONG(replacement), LONG(expected)));
}

void plat_clock_now(int32_t *seconds, int32_t *milliseconds) {
    seam_hook(PLAT_SEAM_CLOCK);
    if (seam_clock(seconds, milliseconds)) return;
    struct _timeb now;
    _ftime(&now);
    *seconds = int32_t(now.time);
    *milliseconds = int32_t(now.millitm);
}

uintptr_t plat_thread_self(void) { return uintptr_t(GetCurrentThreadId()); } // never 0

int32_t plat_last_error(void) { return int32_t(GetLastError()); }

void *plat_alloc(uint32_t size) {
    if (seam_fails(PLAT_OP_ALLOC)) return nullptr;
    void *p = malloc(size ? size : 1);
    if (!p) fail_with(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

} // extern "C"

#include "plat_win32_files.inc"
#include "../posix/plat_seam_impl.inc"
