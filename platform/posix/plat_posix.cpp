// plat_posix.cpp - Linux backend of the platform layer (pthreads, timerfd, eventfd, poll).
#include "../plat.h"

#include <errno.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

thread_local int32_t last_error = 0;

bool seam_fails(plat_op op);          // defined below, per build
bool seam_clock(int32_t *s, int32_t *ms);
void seam_timer_set(int64_t due, int32_t period);

int32_t fail_with(int32_t code) {
    last_error = code;
    return code;
}

// Handles are tokens: kind in bits 0-1, slot in bits 2-9, generation above. Closing a slot bumps
// its generation, so every later use of the old token fails; slots are reused only when nobody
// is inside a call on them.
enum kind { KIND_SEM = 1, KIND_TIMER = 2, KIND_THREAD = 3 };
constexpr int SLOTS = 64;

plat_handle make_handle(kind k, int slot, uint32_t gen) {
    return reinterpret_cast<plat_handle>((uintptr_t(gen) << 10) | (uintptr_t(slot) << 2) | k);
}

bool decode(plat_handle h, kind k, int *slot, uint32_t *gen) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || (v & 3) != uintptr_t(k)) return false;
    *slot = int((v >> 2) & 0xFF);
    *gen = uint32_t(v >> 10);
    return *slot < SLOTS;
}

pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;

// ---- semaphores ----------------------------------------------------------------------------

struct sem_slot {
    pthread_mutex_t m;
    pthread_cond_t c;
    std::atomic<bool> inited; // m and c are ready; set once, under pool_lock
    bool open;
    uint32_t gen;
    int32_t count, maximum, users;
};
sem_slot sems[SLOTS];

// Locks the slot of a live handle and counts the caller as a user; null when the handle is dead.
sem_slot *sem_enter(plat_handle h) {
    int slot;
    uint32_t gen;
    if (!decode(h, KIND_SEM, &slot, &gen)) return nullptr;
    sem_slot *s = &sems[slot];
    // No pool lock here: the scan thread's try-waits take only the slot's own lock.
    if (!s->inited.load(std::memory_order_acquire)) return nullptr;
    pthread_mutex_lock(&s->m);
    if (!s->open || s->gen != gen) {
        pthread_mutex_unlock(&s->m);
        return nullptr;
    }
    s->users++;
    return s;
}

void sem_leave(sem_slot *s) {
    s->users--;
    pthread_mutex_unlock(&s->m);
}

// ---- timers --------------------------------------------------------------------------------

struct timer_slot {
    pthread_mutex_t m;
    std::atomic<bool> inited; // m is ready; set once, under pool_lock
    bool open;
    uint32_t gen;
    int tfd, efd;
    int32_t users; // calls in progress; the last one out of a closed timer closes its fds
};
timer_slot timers[SLOTS];

void timer_release_fds(timer_slot *t) {
    if (!t->open && t->users == 0 && t->tfd >= 0) {
        close(t->tfd);
        close(t->efd);
        t->tfd = t->efd = -1;
    }
}

timer_slot *timer_enter(plat_handle h) {
    int slot;
    uint32_t gen;
    if (!decode(h, KIND_TIMER, &slot, &gen)) return nullptr;
    timer_slot *t = &timers[slot];
    if (!t->inited.load(std::memory_order_acquire)) return nullptr;
    pthread_mutex_lock(&t->m);
    if (!t->open || t->gen != gen) {
        pthread_mutex_unlock(&t->m);
        return nullptr;
    }
    t->users++;
    return t;
}

void timer_leave_locked(timer_slot *t) {
    t->users--;
    timer_release_fds(t);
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

} // namespace

extern "C" {

plat_handle plat_sem_create(int32_t initial, int32_t maximum) {
    if (seam_fails(PLAT_OP_SEM_CREATE)) return nullptr;
    pthread_mutex_lock(&pool_lock);
    for (int i = 0; i < SLOTS; i++) {
        sem_slot *s = &sems[i];
        if (!s->inited.load(std::memory_order_relaxed)) {
            pthread_mutex_init(&s->m, nullptr);
            pthread_cond_init(&s->c, nullptr);
            s->inited.store(true, std::memory_order_release);
        }
        pthread_mutex_lock(&s->m);
        bool free_slot = !s->open && s->users == 0;
        if (free_slot) {
            s->open = true;
            s->gen++;
            if (s->gen >= (1u << 20)) s->gen = 1;
            s->count = initial;
            s->maximum = maximum;
        }
        uint32_t gen = s->gen;
        pthread_mutex_unlock(&s->m);
        if (free_slot) {
            pthread_mutex_unlock(&pool_lock);
            return make_handle(KIND_SEM, i, gen);
        }
    }
    pthread_mutex_unlock(&pool_lock);
    fail_with(ENOSPC);
    return nullptr;
}

int32_t plat_sem_wait(plat_handle h, int32_t timeout) {
    sem_slot *s = sem_enter(h);
    if (!s) return fail_with(EBADF);
    uint32_t gen = s->gen;
    while (s->count == 0) {
        if (timeout == PLAT_WAIT_TRY) {
            sem_leave(s);
            return fail_with(ETIMEDOUT);
        }
        pthread_cond_wait(&s->c, &s->m);
        // Closed while we waited: a release that came before the close still wakes us with
        // success (the wake-up at stop is release-then-close); otherwise the wait fails.
        if (s->count == 0 && (!s->open || s->gen != gen)) {
            sem_leave(s);
            return fail_with(EBADF);
        }
    }
    s->count--;
    sem_leave(s);
    return 0;
}

void plat_sem_release(plat_handle h) {
    sem_slot *s = sem_enter(h);
    if (!s) return;
    if (s->count < s->maximum) {
        s->count++;
        pthread_cond_signal(&s->c);
    }
    sem_leave(s);
}

void plat_sem_close(plat_handle h) {
    sem_slot *s = sem_enter(h);
    if (!s) return;
    s->open = false;
    pthread_cond_broadcast(&s->c);
    sem_leave(s);
}

plat_handle plat_timer_create(const char *label) {
    (void)label;
    if (seam_fails(PLAT_OP_TIMER_CREATE)) return nullptr;
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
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
    pthread_mutex_lock(&pool_lock);
    for (int i = 0; i < SLOTS; i++) {
        timer_slot *t = &timers[i];
        if (!t->inited.load(std::memory_order_relaxed)) {
            pthread_mutex_init(&t->m, nullptr);
            t->tfd = t->efd = -1;
            t->inited.store(true, std::memory_order_release);
        }
        pthread_mutex_lock(&t->m);
        bool free_slot = !t->open && t->users == 0 && t->tfd < 0;
        if (free_slot) {
            t->open = true;
            t->gen++;
            if (t->gen >= (1u << 20)) t->gen = 1;
            t->tfd = tfd;
            t->efd = efd;
        }
        uint32_t gen = t->gen;
        pthread_mutex_unlock(&t->m);
        if (free_slot) {
            pthread_mutex_unlock(&pool_lock);
            return make_handle(KIND_TIMER, i, gen);
        }
    }
    pthread_mutex_unlock(&pool_lock);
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
    itimerspec arm{};
    // A due time that is not in the future expires at once; timerfd needs a non-zero value.
    int64_t first_ns = due_100ns < 0 ? -due_100ns * 100 : 1;
    arm.it_value.tv_sec = time_t(first_ns / 1000000000);
    arm.it_value.tv_nsec = long(first_ns % 1000000000);
    int64_t period_ns = int64_t(period_ms < 1 ? 1 : period_ms) * 1000000;
    arm.it_interval.tv_sec = time_t(period_ns / 1000000000);
    arm.it_interval.tv_nsec = long(period_ns % 1000000000);
    int rc = timerfd_settime(t->tfd, 0, &arm, nullptr);
    int err = errno;
    timer_leave_locked(t);
    pthread_mutex_unlock(&t->m);
    if (rc != 0) {
        fail_with(err);
        return 0;
    }
    return 1;
}

int32_t plat_timer_wait(plat_handle h) {
    timer_slot *t = timer_enter(h);
    if (!t) return fail_with(EBADF);
    int tfd = t->tfd, efd = t->efd;
    pthread_mutex_unlock(&t->m);
    int32_t result = 0;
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
            uint64_t expiries; // any number of missed expiries gives one wake
            if (read(tfd, &expiries, sizeof expiries) == ssize_t(sizeof expiries)) break;
            if (errno == EAGAIN || errno == EINTR) continue;
            result = fail_with(errno);
            break;
        }
    }
    pthread_mutex_lock(&t->m);
    timer_leave_locked(t);
    pthread_mutex_unlock(&t->m);
    return result;
}

void plat_timer_close(plat_handle h) {
    timer_slot *t = timer_enter(h);
    if (!t) return;
    t->open = false;
    uint64_t one = 1;
    ssize_t ignored = write(t->efd, &one, sizeof one); // wakes a wait in progress
    (void)ignored;
    timer_leave_locked(t);
    pthread_mutex_unlock(&t->m);
}

plat_handle plat_thread_create(void (*fn)(void *), void *arg) {
    if (seam_fails(PLAT_OP_THREAD_CREATE)) return nullptr;
    pthread_mutex_lock(&pool_lock);
    for (int i = 0; i < SLOTS; i++) {
        thread_slot *t = &threads[i];
        if (t->used) continue;
        t->used = true;
        t->joined = false;
        t->gen++;
        if (t->gen >= (1u << 20)) t->gen = 1;
        t->fn = fn;
        t->arg = arg;
        int rc = pthread_create(&t->tid, nullptr, thread_trampoline, t);
        if (rc != 0) {
            t->used = false;
            pthread_mutex_unlock(&pool_lock);
            fail_with(rc);
            return nullptr;
        }
        plat_handle h = make_handle(KIND_THREAD, i, t->gen);
        pthread_mutex_unlock(&pool_lock);
        return h;
    }
    pthread_mutex_unlock(&pool_lock);
    fail_with(EAGAIN);
    return nullptr;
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
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(cs), nullptr);
}
void plat_cs_enter(plat_cs *cs) { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(cs)); }
void plat_cs_leave(plat_cs *cs) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(cs)); }
void plat_cs_delete(plat_cs *cs) { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t *>(cs)); }

int32_t plat_cas32(int32_t *location, int32_t expected, int32_t replacement) {
    __atomic_compare_exchange_n(location, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected; // on failure the builtin stores the value it found
}

void plat_clock_now(int32_t *seconds, int32_t *milliseconds) {
    if (seam_clock(seconds, milliseconds)) return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = int32_t(ts.tv_sec);
    *milliseconds = int32_t(ts.tv_nsec / 1000000);
}

void plat_numeric_locale_c(void) { setlocale(LC_NUMERIC, "C"); }

int32_t plat_last_error(void) { return last_error; }

void *plat_alloc(uint32_t size) {
    if (seam_fails(PLAT_OP_ALLOC)) return nullptr;
    void *p = malloc(size ? size : 1);
    if (!p) fail_with(ENOMEM);
    return p;
}

void plat_free(void *block) { free(block); }

} // extern "C"

#include "plat_posix_files.inc"
#include "plat_seam_impl.inc"
