// plc_log.cpp - four log rings: append from any thread without a lock, read back by message number.
//
// A reader must never pair a message number with bytes that are not that message's own, and the
// scan thread must never wait for a host thread. On that:
// - The cursor word is changed only by compare-and-swap (here, in AtomicCompareExchange64 and in
//   ResetLogCount), so each level reserves on its own word and no level waits for another.
// - Ring bytes are read and written as aligned machine words with atomic accesses: stores with
//   release, loads with acquire. A reader that sees any byte of a message also sees everything
//   its writer did before, including the reservation. A word shared with a neighbouring message
//   is changed in our own bytes only, by atomic operations.
// - Every writer announces its range in a slot of its level before it reserves, and clears the
//   slot when its copy is done. A reservation never reaches bytes of a copy still running (a
//   writer stalled a whole ring behind would otherwise land its late bytes on newer messages
//   whose numbers stay valid): a host writer waits for it, the scan thread drops its message.
//   A shared hint of the last look at the slots lets most writers skip reading them all.
// - ResetLogCount waits for the copies in progress, so no copy of an earlier round is ever
//   overtaken by the new one.
// - A reader first notes the announced ranges, then walks back; it stops at a message still being
//   copied, whose trailer may still hold the bytes of an older round (or of the zeroed ring).
//   After each trailer it loads the cursor again and gives up when newer messages may have
//   reached that trailer.
#include "log.h"

#include "../platform/plat.h"
#include "../platform/plat_seam.h"

#include <atomic>
#include <bit>
#include <stddef.h>
#include <string.h>

namespace {

constexpr uint32_t RING_MASK = LOG_RING_BYTES - 1;
constexpr uint32_t TRAILER_BYTES = sizeof(LogTrailer);
static_assert(TRAILER_BYTES == 20 && offsetof(LogTrailer, size) == 4 && offsetof(LogTrailer, stamp_nsec) == 16,
              "trailer layout");
static_assert((LOG_RING_BYTES & RING_MASK) == 0, "ring size is a power of two");
static_assert(std::endian::native == std::endian::little, "trailer fields are copied as stored");

const char too_big[] = "Logging error : message too big";
static_assert(sizeof too_big == 32, "the report is stored with its NUL");

// ---- Ring words ---------------------------------------------------------------------------------

// The rings are byte arrays, which provide storage for the words accessed here; hosts that read
// LogBuff directly see the same bytes.
using ring_word = uintptr_t;
constexpr uint32_t WORD = sizeof(ring_word);
static_assert(LOG_RING_BYTES % WORD == 0 && std::atomic_ref<ring_word>::is_always_lock_free, "ring words");
static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "the cursor word is swapped by the CPU");

std::atomic_ref<ring_word> ring_word_at(const uint8_t *ring, uint32_t offset) {
    return std::atomic_ref<ring_word>(reinterpret_cast<ring_word *>(const_cast<uint8_t *>(ring))[offset / WORD]);
}

// The bytes of our own bits in a word: n bytes from byte `at`.
ring_word byte_mask(uint32_t at, uint32_t n) {
    ring_word ones = n >= WORD ? ~ring_word(0) : (ring_word(1) << (8 * n)) - 1;
    return ones << (8 * at);
}

// n bytes from ring offset `offset`, wrapping at the ring's end.
void ring_get(const uint8_t *ring, uint32_t offset, void *dst, uint32_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (uint32_t i = 0; i < n;) {
        uint32_t at = (offset + i) & RING_MASK, in_word = at % WORD;
        uint32_t k = WORD - in_word < n - i ? WORD - in_word : n - i;
        ring_word v = ring_word_at(ring, at).load(std::memory_order_acquire);
        memcpy(d + i, reinterpret_cast<const uint8_t *>(&v) + in_word, k);
        i += k;
    }
}

// One message as it is stored, the body then the trailer, cut at the ring's word boundaries:
// bytes [0, lead) share a word with the message before, the words from `tail_from` on (the last
// body bytes that fill no whole word, and the trailer) are staged in `tail`.
struct message {
    const uint8_t *body, *trailer;
    uint32_t size, bytes;     // body size; body and trailer
    uint32_t lead, tail_from; // see above
    uint8_t tail[2 * WORD + TRAILER_BYTES + WORD];
};

// Byte i of the stored message.
uint8_t message_byte(const message &m, uint32_t i) { return i < m.size ? m.body[i] : m.trailer[i - m.size]; }

void message_init(message &m, const char *body, uint32_t size, uint32_t start, const LogTrailer &t) {
    m.body = reinterpret_cast<const uint8_t *>(body);
    m.trailer = reinterpret_cast<const uint8_t *>(&t);
    m.size = size;
    m.bytes = size + TRAILER_BYTES;
    m.lead = (WORD - start % WORD) % WORD;
    m.tail_from = size > m.lead ? m.lead + (size - m.lead) / WORD * WORD : m.lead;
    if (m.tail_from <= size) {
        uint32_t k = size - m.tail_from;
        for (uint32_t j = 0; j < k; j++) m.tail[j] = m.body[m.tail_from + j];
        memcpy(m.tail + k, m.trailer, TRAILER_BYTES);
    } else { // a body shorter than the first shared word
        for (uint32_t j = m.tail_from; j < m.bytes; j++) m.tail[j - m.tail_from] = message_byte(m, j);
    }
    memset(m.tail + (m.bytes - m.tail_from), 0, WORD); // the last word is read whole, then masked
}

// One word partly ours: n bytes from ring offset `at`; the word's other bytes belong to the
// neighbouring messages. It is replaced whole when the message before has finished (`alone`);
// otherwise only our bytes change, by an atomic exclusive-or (nobody else writes them).
void put_partial(uint8_t *ring, uint32_t at, ring_word v, uint32_t n, bool alone) {
    std::atomic_ref<ring_word> word = ring_word_at(ring, at);
    ring_word mask = byte_mask(at % WORD, n);
    v &= mask;
    if (alone) {
        word.store((word.load(std::memory_order_relaxed) & ~mask) | v, std::memory_order_release);
    } else {
        ring_word old = word.load(std::memory_order_relaxed);
        word.fetch_xor((old ^ v) & mask, std::memory_order_release);
    }
}

// Stores message m at ring offset `start`. A test build can hold the writer half way.
void ring_put(uint8_t *ring, uint32_t start, const message &m, bool head_alone) {
    if (m.lead != 0) {
        ring_word v = 0;
        uint8_t *b = reinterpret_cast<uint8_t *>(&v) + (WORD - m.lead);
        for (uint32_t i = 0; i < m.lead; i++) b[i] = message_byte(m, i);
        put_partial(ring, start, v, m.lead, head_alone);
    }
    ring_word *words = reinterpret_cast<ring_word *>(ring);
    const uint32_t half = m.lead + (m.bytes - m.lead) / 2 / WORD * WORD;
    uint32_t i = m.lead;
    for (; i < m.tail_from; i += WORD) {
        if (i == half) plat_test_point(PLAT_SEAM_LOG_COPY);
        ring_word v;
        memcpy(&v, m.body + i, WORD);
        std::atomic_ref<ring_word>(words[((start + i) & RING_MASK) / WORD]).store(v, std::memory_order_release);
    }
    for (; i + WORD <= m.bytes; i += WORD) {
        if (i == half) plat_test_point(PLAT_SEAM_LOG_COPY);
        ring_word v;
        memcpy(&v, m.tail + (i - m.tail_from), WORD);
        std::atomic_ref<ring_word>(words[((start + i) & RING_MASK) / WORD]).store(v, std::memory_order_release);
    }
    if (i < m.bytes) {
        ring_word v;
        memcpy(&v, m.tail + (i - m.tail_from), WORD);
        put_partial(ring, (start + i) & RING_MASK, v, m.bytes - i, false);
    }
}

// ---- Announced ranges -----------------------------------------------------------------------------

// A slot word: the message number in bits 32-63, bytes (body and trailer) in bits 16-29, the
// start offset in bits 2-15, and 1 in bit 0; 0 is a free slot. A writer announces the number and
// offset of the cursor word it is about to swap, and keeps the slot until its copy is done.
constexpr uint64_t SLOT_FREE = 0;
constexpr int SLOTS = 16;      // per level; slot 0 belongs to the scan thread
constexpr int SCAN_SLOT = 0;
constexpr int SCAN_TRIES = 64; // lost swaps the scan thread accepts before it drops the message

uint64_t slot_word(uint32_t seq, uint32_t start, uint32_t bytes) {
    return uint64_t(seq) << 32 | uint64_t(bytes) << 16 | uint64_t(start) << 2 | 1;
}
uint32_t slot_start(uint64_t s) { return uint32_t(s >> 2) & RING_MASK; }
uint32_t slot_bytes(uint64_t s) { return uint32_t(s >> 16) & RING_MASK; }
uint32_t slot_seq(uint64_t s) { return uint32_t(s >> 32); }

// Each slot on a line of its own: a writer's announcements do not move its neighbours' slots.
struct alignas(64) slot_line {
    std::atomic<uint64_t> v;
};

// The hint: the result of a recent look at the slots, for writers to skip their own. Bits 32-63
// the number, bits 15-29 the room, bits 1-14 the offset of the cursor word it was taken at; bit 0
// set when valid. Any look stays a sound bound for later cursor words of the same round: what was
// reserved since lies between it and them.
struct alignas(64) level_slots {
    slot_line slot[SLOTS];
    alignas(64) std::atomic<uint64_t> hint;
};

struct look {
    bool valid;
    uint32_t seq, start, room;
};
look hint_look(uint64_t h) { return {(h & 1) != 0, uint32_t(h >> 32), uint32_t(h >> 1) & RING_MASK, uint32_t(h >> 15) & 0x7FFF}; }
uint64_t hint_word(const look &l) { return uint64_t(l.seq) << 32 | uint64_t(l.room) << 15 | uint64_t(l.start) << 1 | 1; }

// The room left at cursor word (seq, start) by a look taken earlier in the same round; 0 when the
// look does not apply.
uint32_t room_after(const look &l, uint32_t seq, uint32_t start) {
    uint32_t moved = (start - l.start) & RING_MASK, added = seq - l.seq;
    if (!l.valid || int32_t(added) < 0 || uint64_t(added) * TRAILER_BYTES > moved || moved >= l.room) return 0;
    return l.room - moved;
}
level_slots slots[LOG_LEVEL_COUNT];

// What the other slots say about a reservation from `start` with number `seq`.
struct neighbours {
    uint32_t room;   // bytes from `start` that reach no unfinished copy
    bool head_alone; // no unfinished copy writes the other bytes of its first word
};

// A slot announced with an older number is a reservation being copied (or a lost attempt, whose
// start is that of the message that won). Its start, one ring later, is as far as we may write.
// Slots with this number or a later one are competitors: the swap decides.
neighbours look_around(const level_slots &ls, int own, uint32_t seq, uint32_t start) {
    neighbours n{LOG_RING_BYTES, true};
    uint32_t head_bytes = start % WORD;
    for (int i = 0; i < SLOTS; i++) {
        uint64_t s = ls.slot[i].v.load(std::memory_order_acquire);
        if (s == SLOT_FREE || i == own || int32_t(seq - slot_seq(s)) <= 0) continue;
        // Its first word may be stored whole (see put_partial), so we stop at that word's start.
        uint32_t ahead = (slot_start(s) - start) & RING_MASK, lead = slot_start(s) % WORD;
        ahead = ahead > lead ? ahead - lead : 0;
        if (ahead < n.room) n.room = ahead;
        // Our first word's other bytes belong to the message just before ours.
        if (((start - slot_start(s) - 1) & RING_MASK) < slot_bytes(s) && head_bytes != 0) n.head_alone = false;
    }
    return n;
}

// A free host slot (1..SLOTS-1) now holding `announce`, or -1 when all are taken.
int claim_slot(level_slots &ls, uintptr_t self, uint64_t announce) {
    uint64_t mix = uint64_t(self);
    mix = (mix ^ (mix >> 33)) * 0xFF51AFD7ED558CCDull;
    uint32_t first = uint32_t(mix >> 40) % (SLOTS - 1);
    for (int k = 0; k < SLOTS - 1; k++) {
        int i = 1 + int((first + uint32_t(k)) % (SLOTS - 1));
        uint64_t expected = SLOT_FREE;
        if (ls.slot[i].v.load(std::memory_order_relaxed) == SLOT_FREE &&
            ls.slot[i].v.compare_exchange_strong(expected, announce, std::memory_order_acq_rel))
            return i;
    }
    return -1;
}

// ---- The scan thread ------------------------------------------------------------------------------

std::atomic<uintptr_t> scan_thread{0};
std::atomic<uint64_t> dropped{0};

std::atomic_ref<int64_t> cursor(uint8_t level) { return std::atomic_ref<int64_t>(LogCursor[level]); }

int64_t cursor_word(uint32_t count, uint32_t offset) { return int64_t(uint64_t(count) << 32 | offset); }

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

alignas(64) uint8_t LogBuff[LOG_LEVEL_COUNT][LOG_RING_BYTES];
alignas(8) int64_t LogCursor[LOG_LEVEL_COUNT];

int32_t LogMessage(uint8_t level, const char *buf, uint32_t size) {
    if (level >= LOG_LEVEL_COUNT) return 0; // never reaches outside the four rings
    if (size > LOG_MESSAGE_MAX) {
        LogMessage(0, too_big, sizeof too_big);
        return 0;
    }
    if (!buf && size != 0) return 0;
    const uint32_t bytes = size + TRAILER_BYTES;
    LogTrailer t;
    t.size = size;
    t.tick = plc_tick_load();
    IecTimespec now;
    PLC_GetTime(&now);
    t.stamp_sec = now.tv_sec;
    t.stamp_nsec = now.tv_nsec;

    const uintptr_t self = plat_thread_self();
    const bool scan = self == scan_thread.load(std::memory_order_relaxed);
    level_slots &ls = slots[level];
    std::atomic_ref<int64_t> word = cursor(level);
    int own = scan ? SCAN_SLOT : -1;
    int64_t old_word = word.load(std::memory_order_acquire);
    look last = hint_look(ls.hint.load(std::memory_order_acquire));
    bool looked_here = false, head_alone = false;
    uint32_t start;
    for (int tries = 1;; tries++) {
        t.seq = LOG_CURSOR_COUNT(old_word);
        start = LOG_CURSOR_WRITE_OFFSET(old_word) & RING_MASK;
        if (room_after(last, t.seq, start) < bytes) {
            neighbours n = look_around(ls, own, t.seq, start);
            last = {true, t.seq, start, n.room};
            looked_here = true;
            head_alone = n.head_alone;
        } else if (last.seq != t.seq || last.start != start || !looked_here) {
            head_alone = false; // the message before may still be copying
        }
        if (room_after(last, t.seq, start) < bytes || (scan && tries > SCAN_TRIES)) {
            if (own >= 0) ls.slot[own].v.store(SLOT_FREE, std::memory_order_release);
            if (scan) { // the scan thread never waits for a host
                dropped.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            own = -1; // a waiting host writer announces nothing
            tries = 0;
            last.valid = false;
            plat_thread_yield();
            old_word = word.load(std::memory_order_acquire);
            continue;
        }
        uint64_t announce = slot_word(t.seq, start, bytes);
        if (own >= 0) {
            ls.slot[own].v.store(announce, std::memory_order_release);
        } else if ((own = claim_slot(ls, self, announce)) < 0) {
            tries = 0;
            plat_thread_yield(); // every host slot is taken
            old_word = word.load(std::memory_order_acquire);
            continue;
        }
        int64_t new_word = cursor_word(t.seq + 1, (start + bytes) & RING_MASK);
        if (word.compare_exchange_weak(old_word, new_word, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
        // Lost to another writer: a host lets the word settle before its next try; the scan
        // thread tries again at once (at most SCAN_TRIES times).
        if (!scan)
            for (int k = 0; k < (1 << (tries < 6 ? tries : 6)); k++) std::atomic_signal_fence(std::memory_order_seq_cst);
        old_word = word.load(std::memory_order_acquire);
    }
    // A look taken at the word we swapped is shared while our slot is held, so that a reset,
    // which waits for our copy, clears the hint after it.
    if (looked_here && last.seq == t.seq && last.start == start) ls.hint.store(hint_word(last), std::memory_order_release);
    message m;
    message_init(m, buf, size, start, t);
    ring_put(LogBuff[level], start, m, head_alone);
    ls.slot[own].v.store(SLOT_FREE, std::memory_order_release);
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
    // Messages still being copied, as seen after the cursor: every one it counts is among them
    // or has finished.
    uint64_t copying[SLOTS];
    int n_copying = 0;
    for (int i = 0; i < SLOTS; i++) {
        uint64_t s = slots[level].slot[i].v.load(std::memory_order_acquire);
        if (s != SLOT_FREE) copying[n_copying++] = s;
    }
    const uint8_t *ring = LogBuff[level];
    uint32_t expected = LOG_CURSOR_COUNT(word);
    uint32_t position = LOG_CURSOR_WRITE_OFFSET(word) & RING_MASK;
    uint32_t previous_size = 0;
    uint32_t span = 0; // bytes from the current trailer to the write offset
    LogTrailer t;
    uint32_t offset;
    for (;;) { // walk back one trailer per pass
        span += TRAILER_BYTES + previous_size;
        if (span > LOG_RING_BYTES) return 0; // overwritten by the messages after it
        offset = (position - TRAILER_BYTES - previous_size) & RING_MASK;
        expected--;
        uint32_t end = (offset + TRAILER_BYTES) & RING_MASK;
        for (int i = 0; i < n_copying; i++)
            if (slot_seq(copying[i]) == expected && ((slot_start(copying[i]) + slot_bytes(copying[i])) & RING_MASK) == end)
                return 0; // not written yet: try again later
        ring_get(ring, offset, &t, TRAILER_BYTES);
        if (t.seq != expected) return 0;
        if (!still_in_ring(level, word, span)) return 0;
        if (t.seq <= msgidx) break;
        position = offset;
        previous_size = t.size;
    }
    if (t.seq != msgidx) return 0;
    *tick = t.tick;
    *tv_sec = uint32_t(t.stamp_sec);
    *tv_nsec = uint32_t(t.stamp_nsec);
    if (buf) ring_get(ring, (offset - t.size) & RING_MASK, buf, t.size < max ? t.size : max);
    return t.size;
}

uint64_t plc_log_dropped(void) { return dropped.load(std::memory_order_relaxed); }

void plc_log_scan_thread(int32_t on) { scan_thread.store(on ? plat_thread_self() : 0, std::memory_order_relaxed); }

// Each cursor word is swapped to 0 once no writer holds a number below the word's count: every
// append reserved before the reset has completed, and each one after it starts from offset 0.
void ResetLogCount(void) {
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        std::atomic_ref<int64_t> word = cursor(level);
        for (;;) {
            int64_t w = word.load(std::memory_order_acquire);
            bool copying = false;
            for (const slot_line &slot : slots[level].slot) {
                uint64_t s = slot.v.load(std::memory_order_acquire);
                if (s != SLOT_FREE && int32_t(LOG_CURSOR_COUNT(w) - slot_seq(s)) > 0) copying = true;
            }
            if (!copying) {
                slots[level].hint.store(0, std::memory_order_seq_cst);
                if (word.compare_exchange_strong(w, 0, std::memory_order_acq_rel)) break;
            }
            plat_thread_yield();
        }
    }
}

} // extern "C"
