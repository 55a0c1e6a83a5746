// plat_backend.h - what both platform backends share: handle tokens, seam hooks, the calls alike on every OS.
//
// Included once by each backend's .cpp, before its own code; not part of the platform's interface.
#pragma once

#include "plat.h"
#include "plat_seam.h"

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

// Test seam hooks, defined per build in posix/plat_seam_impl.inc. seam_file_op comes before the
// real file operation (true: fail it; the error is set), seam_file_done after its success.
bool seam_fails(plat_op op);
bool seam_clock(int32_t *s, int32_t *ms);
void seam_timer_set(int64_t due, int32_t period);
void seam_hook(int32_t point);
bool seam_monotonic(int64_t *ns);
bool seam_file_op(plat_op op, const char *a, const char *b);
void seam_file_done(plat_op op, uintptr_t file, const char *a, const char *b, const void *data, uint32_t size);

int64_t monotonic_now(); // the backend's monotonic clock in ns

// Handles are tokens, never a raw OS handle: kind in bits 0-1, slot in bits 2-9, generation
// above. Closing a slot bumps its generation, so every later use of the old token fails.
enum kind { KIND_SEM = 1, KIND_TIMER = 2, KIND_THREAD = 3 };
constexpr int SLOTS = 64;
constexpr uint32_t GEN_LIMIT = 1u << 20; // a token of a 32-bit build keeps 22 bits for it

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

// The generation a slot takes when it is reused: wraps below GEN_LIMIT and skips 0.
uint32_t gen_after(uint32_t gen) { return gen + 1 >= GEN_LIMIT ? 1 : gen + 1; }

} // namespace

extern "C" {

plat_handle plat_thread_create(void (*fn)(void *), void *arg) {
    return plat_thread_create_rt(fn, arg, 0, -1, nullptr);
}

int32_t plat_timer_wait(plat_handle h) { return plat_timer_wait_expiry(h, nullptr); }

int64_t plat_monotonic_ns(void) {
    int64_t ns;
    if (seam_monotonic(&ns)) return ns; // a test's manual monotonic clock
    return monotonic_now();
}

void plat_test_point(int32_t point) {
    if (point >= 0 && point < PLAT_SEAM_POINT_COUNT) seam_hook(point);
}

void plat_numeric_locale_c(void) { setlocale(LC_NUMERIC, "C"); }

void plat_free(void *block) { free(block); }

} // extern "C"
