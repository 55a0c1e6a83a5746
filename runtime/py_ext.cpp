// py_ext.cpp - Python bridge: the eval request queue between the scan and the host's Python thread.
//
// EvalFBs is a ring of request slots under the Python lock. Current_PLC_EvalFB is the slot the
// scan fills next and Current_Python_EvalFB the slot the host serves next (oldest first); a slot
// stays taken from queuing until the host has answered, so a queued or busy request is never
// overwritten, and a block that finds the ring full keeps its request for a later scan.
//
// PythonState is written by the scan thread (and at stop by the control thread once the scan
// thread has ended); the host's thread reads its shutdown bit without the lock.
#include "timebase.h"

#include "../iec/iec_types.h"

#include <atomic>
#include <string.h>

extern "C" {

PYTHON_EVAL *EvalFBs[EVAL_FB_SLOTS];
uint32_t Current_PLC_EvalFB = 0;
uint32_t Current_Python_EvalFB = 0;
uint32_t PythonState = 0;

} // extern "C"

namespace {

// The text handed to the host: a copy of XCHG with its terminator, valid until the host's next
// call. Only the host's Python thread touches it.
char handout[IEC_STRING_MAX + 1];

std::atomic_ref<uint32_t> state() { return std::atomic_ref<uint32_t>(PythonState); }

uint32_t state_load() { return state().load(std::memory_order_acquire); }

void state_store(uint32_t bits) { state().store(bits, std::memory_order_release); }

uint32_t next_slot(uint32_t slot) { return (slot + 1) % EVAL_FB_SLOTS; }

// The number of characters of a STRING value, 0..126 whatever its length byte holds.
uint32_t string_length(const IecString &s) {
    return s.length < 0 ? 0 : s.length > IEC_STRING_MAX ? IEC_STRING_MAX : uint32_t(s.length);
}

// Writes the host's answer into XCHG, a null one as the empty string. A forced XCHG keeps its
// length and gets only its characters overwritten by a text answer, zero-filled where it is shorter.
void store_answer(PYTHON_EVAL *b, const char *result) {
    IecString &x = b->XCHG.value;
    bool forced = iec::forced(iec::load_flags(b->XCHG.flags));
    if (!result) {
        if (!forced) x.length = 0;
    } else if (forced) {
        strncpy(x.chars, result, string_length(x));
    } else {
        uint32_t n = uint32_t(strnlen(result, IEC_STRING_MAX)); // a longer answer is cut
        x.length = int8_t(n);
        memcpy(x.chars, result, n);
    }
}

// Under the lock: the oldest queued request, or null. A slot at the head whose block is no longer
// queued (its record was initialised again meanwhile) is given up, so it cannot hold up the rest.
PYTHON_EVAL *oldest_queued() {
    for (uint32_t i = 0; i < EVAL_FB_SLOTS; i++) {
        PYTHON_EVAL *b = EvalFBs[Current_Python_EvalFB];
        if (!b || b->REQ_STATE.value == EVAL_QUEUED) return b;
        EvalFBs[Current_Python_EvalFB] = nullptr;
        Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
    }
    return nullptr;
}

// Queues the block's latched request in the scan's next slot; false when the ring is full.
bool queue_request(int32_t poll, PYTHON_EVAL *b) {
    if (EvalFBs[Current_PLC_EvalFB]) return false;
    EvalFBs[Current_PLC_EvalFB] = b;
    IEC_STRING_SET(b->XCHG, b->CODE_LATCH.value);
    if (poll)
        IEC_SET(b->PENDING, 0);
    else
        IEC_SET(b->ACK, 0);
    IEC_SET(b->REQ_STATE, EVAL_QUEUED);
    state_store(state_load() | PYSTATE_WAKE_HOST);
    Current_PLC_EvalFB = next_slot(Current_PLC_EvalFB);
    return true;
}

} // namespace

extern "C" {

int32_t __init_py_ext(int32_t argc, char **argv) {
    (void)argc;
    (void)argv;
    memset(EvalFBs, 0, sizeof EvalFBs);
    Current_PLC_EvalFB = 0;
    Current_Python_EvalFB = 0;
    state_store(0);
    return 0;
}

void __retrieve_py_ext(void) { state_store(TryLockPython() ? PYSTATE_SCAN_LOCKED : 0); }

void __publish_py_ext(void) {
    uint32_t bits = state_load();
    if (!(bits & PYSTATE_SCAN_LOCKED)) return;
    if (bits & PYSTATE_WAKE_HOST) UnBlockPythonCommands(); // before the unlock: the host finds the queue
    UnLockPython();
}

void __cleanup_py_ext(void) {
    state_store(PYSTATE_SHUTDOWN);
    UnBlockPythonCommands();
}

// One execution of an eval block on the scan thread; poll 0 is eval mode, 1 poll mode.
void __PythonEvalFB(int32_t poll, PYTHON_EVAL *data__) {
    PYTHON_EVAL *b = data__;
    // Steps on the block's own cells, with or without the lock.
    if (!b->TRIG.value) IEC_SET(b->ACK, 0);
    if (b->TRIG.value && (!b->TRIG_PREV.value || poll) && !b->PENDING.value) {
        IEC_SET(b->PENDING, 1);
        IEC_STRING_SET(b->CODE_LATCH, b->CODE.value);
    }
    IEC_SET(b->TRIG_PREV, b->TRIG.value);
    if (!(state_load() & PYSTATE_SCAN_LOCKED)) return; // the exchange waits for a scan with the lock

    if (b->REQ_STATE.value == EVAL_DONE) {
        IEC_STRING_SET(b->RESULT, b->XCHG.value);
        IEC_SET(b->ACK, 1);
        IEC_SET(b->REQ_STATE, EVAL_IDLE);
        if (!poll) IEC_SET(b->PENDING, 0);
    } else if (poll) {
        IEC_SET(b->ACK, 0);
    }
    if (b->PENDING.value == 1 && b->REQ_STATE.value == EVAL_IDLE) queue_request(poll, b);
}

// The host's Python thread: hands back the result of the request it was given last and returns
// the next request's text, waiting for one when none is queued; null once the bridge stops.
const char *PythonIterator(const char *result, void **id) {
    if (state_load() & PYSTATE_SHUTDOWN) return nullptr;
    // A lock that cannot be taken means the semaphores are gone: the bridge has stopped.
    if (LockPython() != 0) return nullptr;
    PYTHON_EVAL *b = EvalFBs[Current_Python_EvalFB];
    if (b && b->REQ_STATE.value == EVAL_BUSY) {
        store_answer(b, result);
        EvalFBs[Current_Python_EvalFB] = nullptr;
        IEC_SET(b->REQ_STATE, EVAL_DONE);
        Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
    } // otherwise nothing is being evaluated and the result is dropped
    b = oldest_queued();
    while (!b) {
        UnLockPython(); // never held while waiting
        if (WaitPythonCommands() != 0) return nullptr;
        if (state_load() & PYSTATE_SHUTDOWN) return nullptr;
        if (LockPython() != 0) return nullptr;
        b = oldest_queued();
    }
    IEC_SET(b->REQ_STATE, EVAL_BUSY); // the slot keeps b, so the next call finds it
    uint32_t n = string_length(b->XCHG.value);
    memcpy(handout, b->XCHG.value.chars, n);
    handout[n] = '\0';
    if (id) *id = b;
    UnLockPython();
    return handout;
}

} // extern "C"
