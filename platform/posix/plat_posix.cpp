// plat_posix.cpp - Linux backend of the platform layer (futex, pthreads, timerfd, eventfd, poll).
#include "../plat.h"
#include "../plat_backend.h"
#include "../plat_seam.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

thread_local int32_t last_error = 0;

int32_t fail_with(int32_t code) {
    last_error = code;
    return code;
}

pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER; // thread slots only
pthread_mutex_t arm_lock = PTHREAD_MUTEX_INITIALIZER;  // serialises arming; never taken by a wait

// Slot state, one atomic word: generation in the upper half, then flags, users in the low 16 bits.
// A call enters a slot by counting itself as a user with a compare-and-swap that also checks the
// slot is open with the handle's generation; a slot is reused only with no user inside. Nothing
// here is a lock: a caller preempted inside a call delays no other caller.
constexpr uint64_t ST_USERS = 0xFFFF;
constexpr uint64_t ST_OPEN = 1u << 16;
constexpr uint64_t ST_FDS = 1u << 17; // timers: the descriptors are still to be closed

uint32_t st_gen(uint64_t st) { return uint32_t(st >> 32); }
uint64_t st_with_gen(uint32_t gen) { return uint64_t(gen) << 32; }

// Counts the caller in; false when the slot is closed or belongs to another generation.
bool slot_enter(std::atomic<uint64_t> &state, uint32_t gen) {
    uint64_t st = state.load(std::memory_order_acquire);
    for (;;) {
        if (!(st & ST_OPEN) || st_gen(st) != gen || (st & ST_USERS) == ST_USERS) return false;
        if (state.compare_exchange_weak(st, st + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

// Clears ST_OPEN; the caller is inside the slot, so the generation cannot change meanwhile.
void slot_shut(std::atomic<uint64_t> &state) { state.fetch_and(~ST_OPEN, std::memory_order_acq_rel); }

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

// ---- semaphores ----------------------------------------------------------------------------
// The count lives in one futex word with a closed bit: a try-wait or a release is a
// compare-and-swap on it, and a release wakes a sleeping waiter with FUTEX_WAKE, which never
// waits for another thread. Only a blocking wait sleeps, in FUTEX_WAIT on that word.

constexpr uint32_t SEM_CLOSED = 1u << 31;
constexpr uint32_t SEM_COUNT = SEM_CLOSED - 1;

struct sem_slot {
    std::atomic<uint64_t> state;
    std::atomic<uint32_t> word;    // count | SEM_CLOSED
    std::atomic<uint32_t> waiters; // threads inside a blocking wait
    std::atomic<int32_t> maximum;
};
sem_slot sems[SLOTS];

sem_slot *sem_enter(plat_handle h) {
    int slot;
    uint32_t gen;
    if (!decode(h, KIND_SEM, &slot, &gen)) return nullptr;
    sem_slot *s = &sems[slot];
    return slot_enter(s->state, gen) ? s : nullptr;
}

void sem_leave(sem_slot *s) { s->state.fetch_sub(1, std::memory_order_release); }

// Takes one count if there is one; never sleeps.
bool sem_take(sem_slot *s) {
    uint32_t w = s->word.load(std::memory_order_acquire);
    while ((w & SEM_COUNT) > 0)
        if (s->word.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    return false;
}

// Blocking wait (time-out in ms, or infinite). A waiter already inside when the semaphore is
// closed still takes a count released before the close (the wake-up at stop is release then
// close); otherwise the close makes it fail.
int32_t sem_sleep(sem_slot *s, int32_t timeout_ms) {
    timespec deadline{};
    if (timeout_ms > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        int64_t ns = deadline.tv_nsec + int64_t(timeout_ms % 1000) * 1000000;
        deadline.tv_sec += timeout_ms / 1000 + ns / 1000000000;
        deadline.tv_nsec = long(ns % 1000000000);
    }
    s->waiters.fetch_add(1, std::memory_order_seq_cst);
    int32_t result = 0;
    for (;;) {
        uint32_t w = s->word.load(std::memory_order_seq_cst);
        if ((w & SEM_COUNT) > 0) {
            if (s->word.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire))
                break;
            continue;
        }
        if (w & SEM_CLOSED) {
            result = EBADF;
            break;
        }
        const timespec *limit = nullptr;
        timespec left{};
        if (timeout_ms > 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t ns = (int64_t(deadline.tv_sec) - now.tv_sec) * 1000000000 + (deadline.tv_nsec - now.tv_nsec);
            if (ns <= 0) {
                result = ETIMEDOUT;
                break;
            }
            left.tv_sec = time_t(ns / 1000000000);
            left.tv_nsec = long(ns % 1000000000);
            limit = &left;
        }
        futex(&s->word, FUTEX_WAIT_PRIVATE, w, limit); // returns at once if the word moved on
    }
    s->waiters.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

// ---- timers --------------------------------------------------------------------------------
// A non-blocking timerfd and an eventfd that a close writes; the wait polls both, so neither a
// close nor a re-arm between its poll and its read can leave it blocked. The timer is armed on
// absolute monotonic times and the arm is recorded, so a wake knows the schedule it served.

struct timer_slot {
    std::atomic<uint64_t> state;
    std::atomic<int> tfd, efd;
    // The latest arm: even arm_seq when first_ns/period_ns are whole (written under arm_lock).
    std::atomic<uint32_t> arm_seq;
    std::atomic<int64_t> first_ns, period_ns;
    // The waiter's own count of expiries served since the arm it last saw.
    uint32_t served_seq;
    uint64_t served;
};
timer_slot timers[SLOTS];

int64_t monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec timespec_of(int64_t ns) {
    timespec ts;
    ts.tv_sec = time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    return ts;
}

timer_slot *timer_enter(plat_handle h) {
    int slot;
    uint32_t gen;
    if (!decode(h, KIND_TIMER, &slot, &gen)) return nullptr;
    timer_slot *t = &timers[slot];
    return slot_enter(t->state, gen) ? t : nullptr;
}

// The last user out of a closed timer closes its descriptors, exactly once.
void timer_leave(timer_slot *t) {
    uint64_t st = t->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((st & ST_OPEN) || !(st & ST_FDS) || (st & ST_USERS) != 0) return;
    int tfd = t->tfd.load(std::memory_order_relaxed), efd = t->efd.load(std::memory_order_relaxed);
    if (t->state.compare_exchange_strong(st, st & ~ST_FDS, std::memory_order_acq_rel)) {
        close(tfd);
        close(efd);
    }
}

// ---- threads -------------------------------------------------------------------------------

struct thread_slot {
    bool used, joined;
    uint32_t gen;
    pthread_t tid;
    void (*fn)(void *);
    void *arg;
};
thread_slot threads[SLOTS];
std::atomic<bool> fine_timer_slack{false};

void *thread_trampoline(void *p) {
    thread_slot *t = static_cast<thread_slot *>(p);
    // The Linux counterpart of a 1 ms timer resolution: a small slack for this thread's waits.
    if (fine_timer_slack.load(std::memory_order_relaxed)) prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0);
    t->fn(t->arg);
    return nullptr;
}

thread_slot *thread_find(plat_handle h) {
    int slot;
    uint32_t gen;
    if (!decode(h, KIND_THREAD, &slot, &gen)) return nullptr;
    thread_slot *t = &threads[slot];
    return (t->used && t->gen == gen) ? t : nullptr;
}

// Starts a thread in a free slot with the given attributes (null: defaults); 0 or the error.
int thread_start(void (*fn)(void *), void *arg, const pthread_attr_t *attr, plat_handle *out) {
    pthread_mutex_lock(&pool_lock);
    for (int i = 0; i < SLOTS; i++) {
        thread_slot *t = &threads[i];
        if (t->used) continue;
        t->used = true;
        t->joined = false;
        t->gen = gen_after(t->gen);
        t->fn = fn;
        t->arg = arg;
        int rc = pthread_create(&t->tid, attr, thread_trampoline, t);
        if (rc != 0) {
            t->used = false;
            pthread_mutex_unlock(&pool_lock);
            return rc;
        }
        *out = make_handle(KIND_THREAD, i, t->gen);
        pthread_mutex_unlock(&pool_lock);
        return 0;
    }
    pthread_mutex_unlock(&pool_lock);
    return EAGAIN;
}

} // namespace

extern "C" {

plat_handle plat_sem_create(int32_t initial, int32_t maximum) {
    if (seam_fails(PLAT_OP_SEM_CREATE)) return nullptr;
    if (maximum < 1 || uint32_t(maximum) > SEM_COUNT) maximum = int32_t(SEM_COUNT);
    if (initial < 0) initial = 0;
    if (initial > maximum) initial = maximum;
    for (int i = 0; i < SLOTS; i++) {
        sem_slot *s = &sems[i];
        uint64_t st = s->state.load(std::memory_order_acquire);
        if ((st & (ST_OPEN | ST_USERS)) != 0) continue;
        uint32_t gen = gen_after(st_gen(st));
        // Nobody holds a handle of the new generation yet, so the fields may follow the claim.
        if (!s->state.compare_exchange_strong(st, st_with_gen(gen) | ST_OPEN, std::memory_order_acq_rel)) continue;
        s->maximum.store(maximum, std::memory_order_relaxed);
        s->word.store(uint32_t(initial), std::memory_order_release);
        return make_handle(KIND_SEM, i, gen);
    }
    fail_with(ENOSPC);
    return nullptr;
}

int32_t plat_sem_wait(plat_handle h, int32_t timeout) {
    sem_slot *s = sem_enter(h);
    if (!s) return fail_with(EBADF);
    int32_t result = 0;
    if (sem_take(s))
        result = 0;
    else if (timeout == PLAT_WAIT_TRY)
        result = ETIMEDOUT;
    else
        result = sem_sleep(s, timeout < 0 ? PLAT_WAIT_INFINITE : timeout);
    if (result == 0 && timeout != PLAT_WAIT_TRY) seam_hook(PLAT_SEAM_SEM_TAKEN);
    sem_leave(s);
    return result == 0 ? 0 : fail_with(result);
}

void plat_sem_release(plat_handle h) {
    sem_slot *s = sem_enter(h);
    if (!s) return;
    uint32_t maximum = uint32_t(s->maximum.load(std::memory_order_relaxed));
    uint32_t w = s->word.load(std::memory_order_acquire);
    bool raised = false;
    while (!(w & SEM_CLOSED) && (w & SEM_COUNT) < maximum) {
        if (s->word.compare_exchange_weak(w, w + 1, std::memory_order_seq_cst, std::memory_order_acquire)) {
            raised = true;
            break;
        }
    }
    if (raised) {
        seam_hook(PLAT_SEAM_SEM_RELEASE);
        if (s->waiters.load(std::memory_order_seq_cst) > 0) futex(&s->word, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
    sem_leave(s);
}

void plat_sem_close(plat_handle h) {
    sem_slot *s = sem_enter(h);
    if (!s) return;
    slot_shut(s->state);
    s->word.fetch_or(SEM_CLOSED, std::memory_order_seq_cst);
    futex(&s->word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    sem_leave(s);
}

plat_handle plat_timer_create(const char *label) {
    (void)label;
    if (seam_fails(PLAT_OP_TIMER_CREATE)) return nullptr;
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tfd < 0) {
        fail_with(errno);
        return nullptr;
    }
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        fail_with(errno);
        close(tfd);
        return nullptr;
    }
    for (int i = 0; i < SLOTS; i++) {
        timer_slot *t = &timers[i];
        uint64_t st = t->state.load(std::memory_order_acquire);
        if ((st & (ST_OPEN | ST_FDS | ST_USERS)) != 0) continue;
        uint32_t gen = gen_after(st_gen(st));
        if (!t->state.compare_exchange_strong(st, st_with_gen(gen) | ST_OPEN | ST_FDS, std::memory_order_acq_rel))
            continue;
        t->tfd.store(tfd, std::memory_order_relaxed);
        t->efd.store(efd, std::memory_order_relaxed);
        t->first_ns.store(0, std::memory_order_relaxed);
        t->period_ns.store(0, std::memory_order_relaxed);
        t->served = 0;
        t->served_seq = t->arm_seq.load(std::memory_order_relaxed);
        return make_handle(KIND_TIMER, i, gen);
    }
    close(tfd);
    close(efd);
    fail_with(ENOSPC);
    return nullptr;
}

int32_t plat_timer_set(plat_handle h, int64_t due_100ns, int32_t period_ms) {
    seam_timer_set(due_100ns, period_ms);
    if (seam_fails(PLAT_OP_TIMER_SET)) return 0;
    timer_slot *t = timer_enter(h);
    if (!t) {
        fail_with(EBADF);
        return 0;
    }
    // Relative due times are turned into an absolute one, so the schedule is known exactly.
    int64_t period_ns = int64_t(period_ms < 1 ? 1 : period_ms) * 1000000;
    int64_t delay_ns = due_100ns < 0 ? (due_100ns < -(INT64_MAX / 200) ? INT64_MAX / 2 : -due_100ns * 100) : 0;
    pthread_mutex_lock(&arm_lock);
    int64_t first_ns = monotonic_now() + delay_ns;
    if (delay_ns == 0) first_ns -= 1; // already due: timerfd needs a time that has passed, not zero
    itimerspec arm{};
    arm.it_value = timespec_of(first_ns);
    arm.it_interval = timespec_of(period_ns);
    t->arm_seq.fetch_add(1, std::memory_order_acq_rel); // odd: the record is being rewritten
    t->first_ns.store(first_ns, std::memory_order_relaxed);
    t->period_ns.store(period_ns, std::memory_order_relaxed);
    int rc = timerfd_settime(t->tfd.load(std::memory_order_relaxed), TFD_TIMER_ABSTIME, &arm, nullptr);
    int err = errno;
    t->arm_seq.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&arm_lock);
    timer_leave(t);
    if (rc != 0) {
        fail_with(err);
        return 0;
    }
    return 1;
}

int32_t plat_timer_wait_expiry(plat_handle h, plat_expiry *out) {
    timer_slot *t = timer_enter(h);
    if (!t) return fail_with(EBADF);
    int tfd = t->tfd.load(std::memory_order_relaxed), efd = t->efd.load(std::memory_order_relaxed);
    uint32_t seq_before = t->arm_seq.load(std::memory_order_acquire);
    int32_t result = 0;
    uint64_t expiries = 0;
    int64_t woke = 0;
    for (;;) {
        pollfd fds[2] = {{tfd, POLLIN, 0}, {efd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = fail_with(errno);
            break;
        }
        if (fds[1].revents) { // closed
            result = fail_with(EBADF);
            break;
        }
        if (fds[0].revents & POLLIN) {
            woke = monotonic_now(); // the thread runs again: its wake, before the read's system call
            seam_hook(PLAT_SEAM_TIMER_POLLED);
            // Any number of missed expiries gives one wake. A re-arm since the poll empties the
            // count, and the read then fails with EAGAIN instead of blocking: poll again.
            if (read(tfd, &expiries, sizeof expiries) == ssize_t(sizeof expiries)) break;
            if (errno == EAGAIN || errno == EINTR) continue;
            result = fail_with(errno);
            break;
        }
    }
    if (result == 0 && out) {
        uint32_t seq_after = t->arm_seq.load(std::memory_order_acquire);
        int64_t first = t->first_ns.load(std::memory_order_relaxed);
        int64_t period = t->period_ns.load(std::memory_order_relaxed);
        // Without a re-arm during the wait, the expiries continue the arm's schedule. A wait that
        // raced a re-arm counts them from the new arm, which is right unless the read came first;
        // a due time that cannot be (in the future, or before the arm) is then replaced by the wake.
        if (seq_after != t->served_seq || seq_after != seq_before || (seq_after & 1)) {
            t->served_seq = seq_after;
            t->served = 0;
        }
        int64_t due = first + int64_t(t->served) * period; // the oldest expiry of this wake
        t->served += expiries;
        if (due > woke || due < first || period <= 0) due = woke;
        out->due_ns = due;
        out->woke_ns = woke;
        out->expiries = expiries > UINT32_MAX ? UINT32_MAX : uint32_t(expiries);
        out->reserved = 0;
    }
    timer_leave(t);
    return result;
}

void plat_timer_close(plat_handle h) {
    timer_slot *t = timer_enter(h);
    if (!t) return;
    slot_shut(t->state);
    uint64_t one = 1;
    ssize_t ignored = write(t->efd.load(std::memory_order_relaxed), &one, sizeof one); // wakes a wait in progress
    (void)ignored;
    timer_leave(t);
}

plat_handle plat_thread_create_rt(void (*fn)(void *), void *arg, int32_t priority, int32_t cpu,
                                  plat_rt_refusal *refused) {
    if (refused) *refused = plat_rt_refusal{0, 0};
    if (seam_fails(PLAT_OP_THREAD_CREATE)) return nullptr;
    bool want_policy = priority > 0, want_cpu = cpu >= 0;
    if (want_cpu && cpu >= CPU_SETSIZE) {
        if (refused) refused->cpu_error = EINVAL;
        want_cpu = false;
    }
    int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    int prio = priority < lo ? lo : priority > hi ? hi : priority;
    // Try what was asked for; drop first the policy, then the pinning, while the OS refuses.
    for (;;) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (want_policy) {
            sched_param param{};
            param.sched_priority = prio;
            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
            pthread_attr_setschedparam(&attr, &param);
        }
        if (want_cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_attr_setaffinity_np(&attr, sizeof set, &set);
        }
        plat_handle h = nullptr;
        int rc = thread_start(fn, arg, &attr, &h);
        pthread_attr_destroy(&attr);
        if (rc == 0) return h;
        if (want_policy && (rc == EPERM || rc == EINVAL)) {
            if (refused) refused->policy_error = rc;
            want_policy = false;
        } else if (want_cpu && rc == EINVAL) {
            if (refused) refused->cpu_error = rc;
            want_cpu = false;
        } else {
            fail_with(rc);
            return nullptr;
        }
    }
}

int32_t plat_thread_join(plat_handle h) {
    pthread_mutex_lock(&pool_lock);
    thread_slot *t = thread_find(h);
    bool can_join = t && !t->joined;
    if (can_join) t->joined = true;
    pthread_t tid = can_join ? t->tid : pthread_t();
    pthread_mutex_unlock(&pool_lock);
    if (!can_join) return fail_with(EINVAL);
    int rc = pthread_join(tid, nullptr);
    return rc == 0 ? 0 : fail_with(rc);
}

void plat_thread_close(plat_handle h) {
    pthread_mutex_lock(&pool_lock);
    thread_slot *t = thread_find(h);
    if (t) {
        if (!t->joined) pthread_detach(t->tid);
        t->used = false;
    }
    pthread_mutex_unlock(&pool_lock);
}

void plat_thread_yield(void) { sched_yield(); }

void plat_timer_resolution_1ms(void) { fine_timer_slack.store(true, std::memory_order_relaxed); }

void plat_cs_init(plat_cs *cs) {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(plat_cs), "plat_cs too small");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(cs), &attr);
    pthread_mutexattr_destroy(&attr);
}
void plat_cs_enter(plat_cs *cs) {
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(cs));
    seam_hook(PLAT_SEAM_CS_HELD);
}
void plat_cs_leave(plat_cs *cs) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(cs)); }
void plat_cs_delete(plat_cs *cs) { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t *>(cs)); }

int32_t plat_cas32(int32_t *location, int32_t expected, int32_t replacement) {
    seam_hook(PLAT_SEAM_CAS);
    __atomic_compare_exchange_n(location, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected; // on failure the builtin stores the value it found
}

void plat_clock_now(int32_t *seconds, int32_t *milliseconds) {
    seam_hook(PLAT_SEAM_CLOCK);
    if (seam_clock(seconds, milliseconds)) return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = int32_t(ts.tv_sec);
    *milliseconds = int32_t(ts.tv_nsec / 1000000);
}

int32_t plat_last_error(void) { return last_error; }

void *plat_alloc(uint32_t size) {
    if (seam_fails(PLAT_OP_ALLOC)) return nullptr;
    void *p = malloc(size ? size : 1);
    if (!p) fail_with(ENOMEM);
    return p;
}

uintptr_t plat_thread_self(void) { return uintptr_t(pthread_self()); }

} // extern "C"

#include "plat_posix_files.inc"
#include "plat_seam_impl.inc"
