// plc_log.cpp - four log rings: append from any thread, read back by message number without a lock.
//
// A reader must never pair a message number with bytes that are not that message's own. Every
// ring byte is stored with release and loaded with acquire (plain moves on x86): a reader that
// sees any byte of a message also sees everything its writer did before that byte. On that:
// - A trailer's number is stored last; the reader takes the number first, then the other fields,
//   and checks the number again.
// - A writer stores into its range only after its reservation, so a reader that has seen any
//   byte of a newer message also sees that message's cursor word. After each trailer the reader
//   loads the cursor again and gives up when the messages reserved since its walk began may have
//   reached that trailer; before reading a trailer it checks that the messages already counted
//   have not.
// - A reservation is published only after the new trailer's number slot is known not to hold the
//   new number already (stale bytes: a fresh zeroed ring for number 0, an older round after a
//   reset); such a slot gets a marker first, inside the same critical section.
// - No writer is ever lapped: a reservation that would reach bytes an older writer has not
//   finished copying (one ring behind) waits for that writer. Without this, a writer stalled for
//   a whole ring would land its late bytes on newer trailers whose numbers stay valid.
#include "log.h"

#include "../platform/plat.h"

#include <atomic>
#include <bit>
#include <stddef.h>

namespace {

constexpr uint32_t RING_MASK = LOG_RING_BYTES - 1;
constexpr uint32_t TRAILER_BYTES = sizeof(LogTrailer);
constexpr uint32_t SEQ_WRITING = 0xFFFFFFFFu; // never taken for a found number
static_assert(TRAILER_BYTES == 20 && offsetof(LogTrailer, size) == 4 && offsetof(LogTrailer, stamp_nsec) == 16,
              "trailer layout");
static_assert((LOG_RING_BYTES & RING_MASK) == 0, "ring size is a power of two");
static_assert(std::endian::native == std::endian::little, "trailer fields are copied as stored");

const char too_big[] = "Logging error : message too big";
static_assert(sizeof too_big == 32, "the report is stored with its NUL");

plat_cs *atomic64_cs() { return reinterpret_cast<plat_cs *>(&Atomic64CS); }

void ring_put(uint8_t *ring, uint32_t offset, const void *src, uint32_t n) {
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (uint32_t i = 0; i < n; i++)
        std::atomic_ref<uint8_t>(ring[(offset + i) & RING_MASK]).store(s[i], std::memory_order_release);
}

void ring_get(const uint8_t *ring, uint32_t offset, void *dst, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (uint32_t i = 0; i < n; i++)
        d[i] = std::atomic_ref<uint8_t>(const_cast<uint8_t &>(ring[(offset + i) & RING_MASK]))
                   .load(std::memory_order_acquire);
}

uint32_t ring_get_u32(const uint8_t *ring, uint32_t offset) {
    uint8_t b[4];
    ring_get(ring, offset, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void ring_put_u32(uint8_t *ring, uint32_t offset, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    ring_put(ring, offset, b, 4);
}

// The scan thread never waits for a host: where a host writer would wait, its message is dropped.
std::atomic<uintptr_t> scan_thread{0};
std::atomic<uint64_t> dropped{0};

bool on_scan_thread() {
    uintptr_t scan = scan_thread.load(std::memory_order_relaxed);
    return scan != 0 && scan == plat_thread_self();
}

std::atomic_ref<int64_t> cursor(uint8_t level) { return std::atomic_ref<int64_t>(LogCursor[level]); }

// Copies still running, per level, by unwrapped start position. `appended` is the unwrapped
// position after the last reservation; the next one starts at the first position at or after it
// that matches the cursor's write_offset (the same one, unless a reset or a direct exchange moved
// the cursor). Slots are claimed under Atomic64CS and freed by their writer with a release store,
// so a reservation that sees a slot free also sees every byte that copy wrote.
constexpr int INFLIGHT_SLOTS = 32;
constexpr uint64_t SLOT_FREE = ~uint64_t(0);
struct inflight_table {
    std::atomic<uint64_t> start[INFLIGHT_SLOTS];
    int used; // slots 0..used-1 have been claimed at some time
    constexpr inflight_table() : start(), used(0) {}
};
inflight_table inflight[LOG_LEVEL_COUNT];
uint64_t appended[LOG_LEVEL_COUNT];

// A free slot, or -1 when the new range [from, from + bytes) must wait: the table is full or an
// unfinished copy lies less than a ring before the range's end.
int inflight_claim(inflight_table &table, uint64_t from, uint32_t bytes) {
    int free_slot = -1;
    for (int i = 0; i < table.used; i++) {
        uint64_t start = table.start[i].load(std::memory_order_acquire);
        if (start == SLOT_FREE) {
            if (free_slot < 0) free_slot = i;
        } else if (from + bytes > start + LOG_RING_BYTES) {
            return -1;
        }
    }
    if (free_slot < 0 && table.used < INFLIGHT_SLOTS) free_slot = table.used++;
    return free_slot;
}

struct reservation {
    int64_t old_word;
    int slot; // -1: not reserved, the message is dropped
};

// Reserves size + 20 bytes and the next number of a level. Runs under the critical section that
// also serialises AtomicCompareExchange64 and ResetLogCount; waits (yielding) only while an older
// copy a ring behind is unfinished.
reservation reserve(uint8_t level, uint32_t size) {
    for (;;) {
        plat_cs_enter(atomic64_cs());
        int64_t old_word = cursor(level).load(std::memory_order_relaxed);
        uint32_t offset = LOG_CURSOR_WRITE_OFFSET(old_word), count = LOG_CURSOR_COUNT(old_word);
        uint64_t from = appended[level] + ((offset - appended[level]) & RING_MASK);
        int slot = inflight_claim(inflight[level], from, size + TRAILER_BYTES);
        if (slot < 0) {
            plat_cs_leave(atomic64_cs());
            if (on_scan_thread()) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return {0, -1};
            }
            plat_thread_yield();
            continue;
        }
        inflight[level].start[slot].store(from, std::memory_order_relaxed);
        appended[level] = from + size + TRAILER_BYTES;
        uint32_t next = (offset + size + TRAILER_BYTES) & RING_MASK;
        uint8_t *ring = LogBuff[level];
        uint32_t number_slot = (offset + size) & RING_MASK;
        if (ring_get_u32(ring, number_slot) == count) ring_put_u32(ring, number_slot, SEQ_WRITING);
        cursor(level).store(int64_t(uint64_t(count + 1) << 32 | next), std::memory_order_release);
        plat_cs_leave(atomic64_cs());
        return {old_word, slot};
    }
}

void copy_done(uint8_t level, int slot) { inflight[level].start[slot].store(SLOT_FREE, std::memory_order_release); }

// Reads the trailer at offset; false when its number is not `expected` or changed while read.
bool trailer_read(const uint8_t *ring, uint32_t offset, uint32_t expected, LogTrailer *t) {
    uint32_t seq = ring_get_u32(ring, offset);
    if (seq != expected || seq == SEQ_WRITING) return false;
    ring_get(ring, offset + 4, &t->size, TRAILER_BYTES - 4);
    if (ring_get_u32(ring, offset) != seq) return false;
    t->seq = seq;
    return true;
}

// True when no message reserved after `walk_word` can have reached a trailer that lies `span`
// bytes before that word's write offset: every byte read so far was then written by its own
// message. A reset since then counts as reached.
bool still_in_ring(uint8_t level, int64_t walk_word, uint32_t span) {
    int64_t now = cursor(level).load(std::memory_order_acquire);
    if (now == walk_word) return true;
    uint32_t added = LOG_CURSOR_COUNT(now) - LOG_CURSOR_COUNT(walk_word);
    if (int32_t(added) <= 0) return false;
    uint32_t advance = (LOG_CURSOR_WRITE_OFFSET(now) - LOG_CURSOR_WRITE_OFFSET(walk_word)) & RING_MASK;
    if (uint64_t(added) * TRAILER_BYTES > advance) return false; // a whole round went by
    return span + advance <= LOG_RING_BYTES;
}

} // namespace

extern "C" {

alignas(8) uint8_t LogBuff[LOG_LEVEL_COUNT][LOG_RING_BYTES];
alignas(8) int64_t LogCursor[LOG_LEVEL_COUNT];

int32_t LogMessage(uint8_t level, const char *buf, uint32_t size) {
    if (level >= LOG_LEVEL_COUNT) return 0; // never reaches outside the four rings
    if (size > LOG_MESSAGE_MAX) {
        LogMessage(0, too_big, sizeof too_big);
        return 0;
    }
    if (!buf && size != 0) return 0;
    LogTrailer t;
    t.size = size;
    t.tick = plc_tick_load();
    IecTimespec now;
    PLC_GetTime(&now);
    t.stamp_sec = now.tv_sec;
    t.stamp_nsec = now.tv_nsec;

    reservation r = reserve(level, size);
    if (r.slot < 0) return 0;
    int64_t old_word = r.old_word;
    t.seq = LOG_CURSOR_COUNT(old_word);
    uint8_t *ring = LogBuff[level];
    uint32_t body = LOG_CURSOR_WRITE_OFFSET(old_word);
    uint32_t trailer = (body + size) & RING_MASK;
    ring_put(ring, body, buf, size);
    ring_put(ring, trailer + 4, &t.size, TRAILER_BYTES - 4);
    ring_put_u32(ring, trailer, t.seq);
    copy_done(level, r.slot);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    return LOG_CURSOR_COUNT(cursor(level).load(std::memory_order_acquire));
}

uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max, uint32_t *tick,
                       uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (level >= LOG_LEVEL_COUNT || !tick || !tv_sec || !tv_nsec || (!buf && max != 0)) return 0;
    int64_t word = cursor(level).load(std::memory_order_acquire);
    if (word == 0) return 0;
    const uint8_t *ring = LogBuff[level];
    uint32_t expected = LOG_CURSOR_COUNT(word);
    uint32_t position = LOG_CURSOR_WRITE_OFFSET(word);
    uint32_t previous_size = 0;
    uint32_t span = 0; // bytes from the current trailer to the write offset
    LogTrailer t;
    uint32_t offset;
    for (;;) { // walk back one trailer per pass
        span += TRAILER_BYTES + previous_size;
        if (span > LOG_RING_BYTES) return 0; // overwritten by the messages after it
        offset = (position - TRAILER_BYTES - previous_size) & RING_MASK;
        expected--;
        if (!trailer_read(ring, offset, expected, &t)) return 0;
        if (!still_in_ring(level, word, span)) return 0;
        if (t.seq <= msgidx) break;
        position = offset;
        previous_size = t.size;
    }
    if (t.seq != msgidx) return 0;
    *tick = t.tick;
    *tv_sec = uint32_t(t.stamp_sec);
    *tv_nsec = uint32_t(t.stamp_nsec);
    ring_get(ring, (offset - t.size) & RING_MASK, buf, t.size < max ? t.size : max);
    return t.size;
}

uint64_t plc_log_dropped(void) { return dropped.load(std::memory_order_relaxed); }

void plc_log_scan_thread(int32_t on) { scan_thread.store(on ? plat_thread_self() : 0, std::memory_order_relaxed); }

void ResetLogCount(void) {
    plat_cs_enter(atomic64_cs());
    for (int level = 0; level < LOG_LEVEL_COUNT; level++)
        cursor(uint8_t(level)).store(0, std::memory_order_release);
    plat_cs_leave(atomic64_cs());
}

} // extern "C"
