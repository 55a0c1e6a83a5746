// plc_log.cpp - four lock-free log rings: append from any thread, read back by message number.
//
// A trailer is published like a sequence lock, so that a reader never pairs a message number with
// another message's size, tick or stamps: the writer first overwrites the number with a marker,
// then writes the other fields and the body, and stores the real number last (release). The
// reader takes the number first (acquire), then the fields, and checks the number again.
#include "timebase.h"

#include "../platform/plat.h"

#include <atomic>
#include <string.h>

namespace {

constexpr uint32_t RING_MASK = LOG_RING_BYTES - 1;
constexpr uint32_t TRAILER_BYTES = sizeof(LogTrailer);
constexpr uint32_t SEQ_WRITING = 0xFFFFFFFFu; // never a valid number while a trailer is written
static_assert(TRAILER_BYTES == 20, "trailer layout");
static_assert((LOG_RING_BYTES & RING_MASK) == 0, "ring size is a power of two");

const char too_big[] = "Logging error : message too big";

// Ring bytes are shared between writers and readers, so every access is a relaxed atomic one.
void ring_put(uint8_t *ring, uint32_t offset, const void *src, uint32_t n) {
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (uint32_t i = 0; i < n; i++)
        std::atomic_ref<uint8_t>(ring[(offset + i) & RING_MASK]).store(s[i], std::memory_order_relaxed);
}

void ring_get(const uint8_t *ring, uint32_t offset, void *dst, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (uint32_t i = 0; i < n; i++)
        d[i] = std::atomic_ref<uint8_t>(const_cast<uint8_t &>(ring[(offset + i) & RING_MASK]))
                   .load(std::memory_order_relaxed);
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

int64_t cursor_load(uint8_t level) {
    return std::atomic_ref<int64_t>(LogCursor[level]).load(std::memory_order_acquire);
}

// Reads the trailer at offset; false when its number is not `expected` or changed while read.
bool trailer_read(const uint8_t *ring, uint32_t offset, uint32_t expected, LogTrailer *t) {
    uint32_t seq = ring_get_u32(ring, offset);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq != expected || seq == SEQ_WRITING) return false;
    ring_get(ring, offset + 4, &t->size, TRAILER_BYTES - 4);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (ring_get_u32(ring, offset) != seq) return false;
    t->seq = seq;
    return true;
}

} // namespace

extern "C" {

uint8_t LogBuff[LOG_LEVEL_COUNT][LOG_RING_BYTES];
int64_t LogCursor[LOG_LEVEL_COUNT];

int32_t LogMessage(uint8_t level, const char *buf, uint32_t size) {
    if (level >= LOG_LEVEL_COUNT) return 0; // never reaches outside the four rings
    if (size > LOG_MESSAGE_MAX) {
        LogMessage(0, too_big, sizeof too_big);
        return 0;
    }
    LogTrailer t;
    t.size = size;
    t.tick = plc_tick_load();
    IecTimespec now;
    PLC_GetTime(&now);
    t.stamp_sec = now.tv_sec;
    t.stamp_nsec = now.tv_nsec;

    int64_t old_word, new_word;
    do { // reserve bytes and a number
        old_word = cursor_load(level);
        uint32_t offset = LOG_CURSOR_WRITE_OFFSET(old_word), count = LOG_CURSOR_COUNT(old_word);
        t.seq = count;
        uint32_t next = (offset + size + TRAILER_BYTES) & RING_MASK;
        new_word = int64_t(uint64_t(count + 1) << 32 | next);
    } while (AtomicCompareExchange64(&LogCursor[level], old_word, new_word) != old_word);

    uint8_t *ring = LogBuff[level];
    uint32_t body = LOG_CURSOR_WRITE_OFFSET(old_word);
    uint32_t trailer = (body + size) & RING_MASK;
    ring_put_u32(ring, trailer, SEQ_WRITING);
    std::atomic_thread_fence(std::memory_order_release);
    ring_put(ring, body, buf, size);
    ring_put(ring, trailer + 4, &t.size, TRAILER_BYTES - 4);
    std::atomic_thread_fence(std::memory_order_release);
    ring_put_u32(ring, trailer, t.seq);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    return LOG_CURSOR_COUNT(cursor_load(level));
}

uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max, uint32_t *tick,
                       uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    int64_t word = cursor_load(level);
    if (word == 0) return 0;
    const uint8_t *ring = LogBuff[level];
    uint32_t expected = LOG_CURSOR_COUNT(word);
    uint32_t position = LOG_CURSOR_WRITE_OFFSET(word);
    uint32_t previous_size = 0;
    LogTrailer t;
    uint32_t offset;
    for (;;) { // walk back one trailer per pass
        offset = (position - TRAILER_BYTES - previous_size) & RING_MASK;
        expected--;
        if (!trailer_read(ring, offset, expected, &t)) return 0;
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

void ResetLogCount(void) {
    plat_cs *cs = reinterpret_cast<plat_cs *>(&Atomic64CS);
    plat_cs_enter(cs);
    for (int level = 0; level < LOG_LEVEL_COUNT; level++)
        std::atomic_ref<int64_t>(LogCursor[level]).store(0, std::memory_order_release);
    plat_cs_leave(cs);
}

} // extern "C"
