// plc_log.cpp - four log rings: append from any thread without a lock, read back by message number.
//
// A reader must never pair a message number with bytes that are not that message's own, and the
// scan thread must never wait for a host thread. On that:
// - The cursor word is changed only by atomic read-modify-writes (here, in AtomicCompareExchange64
//   and in ResetLogCount), so each level reserves on its own word and no level waits for another.
// - Ring bytes are read and written as aligned machine words with atomic accesses: stores with
//   release, loads with acquire. A reader that sees any byte of a message also sees everything
//   its writer did before, including the reservation. A word shared with a neighbouring message
//   that may still be copying is changed in our own bytes only, by an atomic exclusive-or.
// - A finished copy is recorded by its number in a table of its level (one release store). The
//   frontier, the oldest number whose copy may be unfinished, is moved forward from that table by
//   whichever writer needs more room; a reservation never reaches the bytes of an unfinished copy
//   a ring behind (its late bytes would land on newer messages whose numbers stay valid): a host
//   writer waits for it, the scan thread drops its message and counts it.
// - ResetLogCount seals the cursor word (no reservation until it is done), waits for the copies
//   in progress, empties the table and starts the next round of the frontier before it stores 0.
// - A reader takes a trailer only when the table says its copy is finished; after each trailer it
//   loads the cursor again and gives up when newer messages may have reached that trailer, and it
//   gives up when a reset came between its first and last look.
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

// Stores message m at ring offset `start`: the last word first (its atomic exclusive-or then
// waits for no earlier stores), the first word whole when the message before has finished. A
// test build can hold the writer half way.
void ring_put(uint8_t *ring, uint32_t start, const message &m, bool head_alone) {
    uint32_t last = m.lead + (m.bytes - m.lead) / WORD * WORD;
    if (last < m.bytes) {
        ring_word v;
        memcpy(&v, m.tail + (last - m.tail_from), WORD);
        put_partial(ring, (start + last) & RING_MASK, v, m.bytes - last, false);
    }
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
    for (; i < last; i += WORD) {
        if (i == half) plat_test_point(PLAT_SEAM_LOG_COPY);
        ring_word v;
        memcpy(&v, m.tail + (i - m.tail_from), WORD);
        std::atomic_ref<ring_word>(words[((start + i) & RING_MASK) / WORD]).store(v, std::memory_order_release);
    }
}

// ---- Finished copies and the frontier --------------------------------------------------------------

// Per level and message number modulo DONE_SLOTS, the newest number whose copy has finished and
// where it ended: (number + 1) << 32 | end offset; 0 is empty. A ring holds fewer messages than
// that (each takes 20 bytes at least), so a number still in the ring never shares its entry with
// a newer one.
constexpr uint32_t DONE_SLOTS = 1024;
static_assert(DONE_SLOTS * TRAILER_BYTES > LOG_RING_BYTES, "numbers in one ring have entries of their own");

// Consecutive numbers, which concurrent writers finish side by side, land on different lines.
uint32_t done_index(uint32_t seq) { return (seq & 7) << 7 | (seq >> 3 & 127); }
static_assert(DONE_SLOTS == 1024, "done_index spreads ten bits");
uint64_t done_word(uint32_t seq, uint32_t end) { return uint64_t(seq + 1) << 32 | end; }
bool done_is(uint64_t d, uint32_t seq) { return uint32_t(d >> 32) == seq + 1; }
uint32_t done_end(uint64_t d) { return uint32_t(d) & RING_MASK; }

// Every message numbered below `seq` has finished its copy, and `seq` starts at `start`; `round`
// counts resets, so a look taken before one is never stored after it. As a word: seq in bits
// 32-63, round in 16-31, start in 0-13. It only moves forward within a round, and every
// reservation is checked against a frontier no newer than the shared one, so the shared word
// stays less than a ring behind the cursor.
struct frontier {
    uint32_t seq, round, start;
};
frontier frontier_of(uint64_t w) { return {uint32_t(w >> 32), uint32_t(w >> 16) & 0xFFFF, uint32_t(w) & RING_MASK}; }
uint64_t frontier_word(const frontier &f) { return uint64_t(f.seq) << 32 | uint64_t(f.round & 0xFFFF) << 16 | f.start; }

struct alignas(64) level_state {
    std::atomic<uint64_t> done[DONE_SLOTS];
    alignas(64) std::atomic<uint64_t> front;
};
level_state levels[LOG_LEVEL_COUNT];

// Bytes a reservation numbered `seq` at `start` may take by frontier f, or -1 when f does not
// describe this cursor word (the cursor moved on, or a reset came between). Reservations end
// short of a whole ring past the frontier's first word: that word may be stored whole once the
// message before it has finished, and a full ring would make offsets ambiguous.
int32_t room_at(const frontier &f, uint32_t seq, uint32_t start) {
    uint32_t behind = seq - f.seq, ahead = (start - f.start) & RING_MASK;
    if (behind == 0) return ahead == 0 ? int32_t(LOG_RING_BYTES) : -1;
    if (int32_t(behind) < 0 || uint64_t(behind) * TRAILER_BYTES > ahead) return -1;
    return int32_t(LOG_RING_BYTES - 1 - ahead - f.start % WORD);
}

// f moved over finished copies, up to the first unfinished one or to `upto`.
frontier advance(const level_state &ls, frontier f, uint32_t upto) {
    while (int32_t(upto - f.seq) > 0) {
        uint64_t d = ls.done[done_index(f.seq)].load(std::memory_order_acquire);
        if (!done_is(d, f.seq)) break;
        f.start = done_end(d);
        f.seq++;
    }
    return f;
}

// Stores f as the shared frontier unless that is already as far, or of another round.
void publish(level_state &ls, const frontier &f) {
    uint64_t w = ls.front.load(std::memory_order_acquire);
    for (;;) {
        frontier now = frontier_of(w);
        if (now.round != f.round || int32_t(f.seq - now.seq) <= 0) return;
        if (ls.front.compare_exchange_weak(w, frontier_word(f), std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
}

// The room for `bytes` at (seq, start) by the shared frontier, moved forward first when it
// leaves too little; `round` is the round it belongs to.
int32_t room_for(level_state &ls, uint32_t seq, uint32_t start, uint32_t bytes, uint32_t *round) {
    frontier f = frontier_of(ls.front.load(std::memory_order_acquire));
    *round = f.round;
    int32_t room = room_at(f, seq, start);
    if (room < 0 || uint32_t(room) >= bytes) return room;
    frontier g = advance(ls, f, seq);
    if (g.seq == f.seq) return room;
    publish(ls, g);
    return room_at(g, seq, start);
}

// ---- The scan thread ------------------------------------------------------------------------------

constexpr int SCAN_TRIES = 64; // lost swaps the scan thread accepts before it drops the message

std::atomic<uintptr_t> scan_thread{0};
std::atomic<uint64_t> dropped{0};

int32_t drop() {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// ---- The cursor -------------------------------------------------------------------------------------

std::atomic_ref<int64_t> cursor(uint8_t level) { return std::atomic_ref<int64_t>(LogCursor[level]); }

int64_t cursor_word(uint32_t count, uint32_t offset) { return int64_t(uint64_t(count) << 32 | offset); }

// Set in the offset half while ResetLogCount empties the level; count and offset stay readable.
constexpr int64_t SEALED = int64_t(1) << 31;

// True when no message reserved after `walk_word` can have reached a trailer that lies `span`
// bytes before that word's write offset: every byte read so far was then written by its own
// message. A reset since then counts as reached. The bytes reserved since are counted exactly,
// even when the reader was held up for more than a ring of them: up to the frontier by the end
// offsets of the finished copies, from there by the cursor's offset, less than a ring ahead.
bool still_in_ring(const level_state &ls, uint8_t level, int64_t walk_word, uint32_t span, uint32_t round) {
    int64_t now = cursor(level).load(std::memory_order_acquire) & ~SEALED;
    if (now == walk_word) return true;
    const uint32_t from = LOG_CURSOR_COUNT(walk_word), to = LOG_CURSOR_COUNT(now);
    const uint32_t added = to - from;
    if (int32_t(added) <= 0 || uint64_t(added) * TRAILER_BYTES >= LOG_RING_BYTES) return false;
    frontier f = frontier_of(ls.front.load(std::memory_order_acquire));
    if (f.round != round) return false;
    const uint32_t upto = int32_t(f.seq - from) < 0 ? from : int32_t(f.seq - to) > 0 ? to : f.seq;
    uint32_t at = LOG_CURSOR_WRITE_OFFSET(walk_word) & RING_MASK, moved = 0;
    for (uint32_t k = from; k != upto; k++) {
        uint64_t d = ls.done[done_index(k)].load(std::memory_order_acquire);
        if (!done_is(d, k)) return false;
        moved += (done_end(d) - at) & RING_MASK; // each message is shorter than the ring
        at = done_end(d);
        if (span + moved > LOG_RING_BYTES) return false;
    }
    moved += (LOG_CURSOR_WRITE_OFFSET(now) - at) & RING_MASK;
    return span + moved <= LOG_RING_BYTES;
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

    const bool scan = plat_thread_self() == scan_thread.load(std::memory_order_relaxed);
    level_state &ls = levels[level];
    std::atomic_ref<int64_t> word = cursor(level);
    int64_t old_word = word.load(std::memory_order_acquire);
    uint32_t start, round;
    for (int tries = 1;; tries++) {
        if (scan && tries > SCAN_TRIES) return drop();
        if (old_word & SEALED) { // a reset is emptying the level
            if (scan) return drop();
            plat_thread_yield();
            old_word = word.load(std::memory_order_acquire);
            continue;
        }
        t.seq = LOG_CURSOR_COUNT(old_word);
        start = LOG_CURSOR_WRITE_OFFSET(old_word) & RING_MASK;
        int32_t room = room_for(ls, t.seq, start, bytes, &round);
        if (room >= 0 && uint32_t(room) < bytes) { // a copy a ring behind is unfinished
            if (scan) return drop(); // the scan thread never waits for a host
            tries = 0;
            plat_thread_yield();
        } else if (room >= 0) {
            int64_t new_word = cursor_word(t.seq + 1, (start + bytes) & RING_MASK);
            if (word.compare_exchange_weak(old_word, new_word, std::memory_order_acq_rel, std::memory_order_acquire))
                break;
            // Lost to another writer: a host lets the word settle before its next try; the scan
            // thread tries again at once (at most SCAN_TRIES times).
            if (!scan)
                for (int k = 0; k < (1 << (tries < 6 ? tries : 6)); k++) std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        old_word = word.load(std::memory_order_acquire);
    }
    // A reset between the look and the swap, whose next round reached the same cursor word:
    // the look was of the earlier round. A host looks again and waits; the scan thread goes on.
    if (frontier_of(ls.front.load(std::memory_order_acquire)).round != round && !scan) {
        uint32_t now_round;
        for (;;) {
            int32_t room = room_for(ls, t.seq, start, bytes, &now_round);
            if (room < 0 || uint32_t(room) >= bytes) break;
            plat_thread_yield();
        }
    }
    bool head_alone = start % WORD == 0 ||
                      done_is(ls.done[done_index(t.seq - 1)].load(std::memory_order_acquire), t.seq - 1);
    message m;
    message_init(m, buf, size, start, t);
    ring_put(LogBuff[level], start, m, head_alone);
    ls.done[done_index(t.seq)].store(done_word(t.seq, (start + bytes) & RING_MASK), std::memory_order_release);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    return LOG_CURSOR_COUNT(cursor(level).load(std::memory_order_acquire));
}

uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max, uint32_t *tick,
                       uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (level >= LOG_LEVEL_COUNT || !tick || !tv_sec || !tv_nsec || (!buf && max != 0)) return 0;
    const level_state &ls = levels[level];
    const uint32_t round = frontier_of(ls.front.load(std::memory_order_acquire)).round;
    int64_t word = cursor(level).load(std::memory_order_acquire) & ~SEALED;
    if (word == 0) return 0;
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
        uint64_t d = ls.done[done_index(expected)].load(std::memory_order_acquire);
        if (!done_is(d, expected) || done_end(d) != ((offset + TRAILER_BYTES) & RING_MASK))
            return 0; // not written yet: try again later
        ring_get(ring, offset, &t, TRAILER_BYTES);
        if (t.seq != expected) return 0;
        plat_test_point(PLAT_SEAM_LOG_READ);
        if (!still_in_ring(ls, level, word, span, round)) return 0;
        if (t.seq <= msgidx) break;
        position = offset;
        previous_size = t.size;
    }
    if (t.seq != msgidx) return 0;
    if (frontier_of(ls.front.load(std::memory_order_acquire)).round != round) return 0; // a reset came between
    *tick = t.tick;
    *tv_sec = uint32_t(t.stamp_sec);
    *tv_nsec = uint32_t(t.stamp_nsec);
    if (buf) ring_get(ring, (offset - t.size) & RING_MASK, buf, t.size < max ? t.size : max);
    return t.size;
}

uint64_t plc_log_dropped(void) { return dropped.load(std::memory_order_relaxed); }

void plc_log_scan_thread(int32_t on) { scan_thread.store(on ? plat_thread_self() : 0, std::memory_order_relaxed); }

// Per level: seal the cursor word, wait until every reservation made has finished its copy, empty
// the table, start the frontier's next round at number 0, offset 0, and only then store 0.
void ResetLogCount(void) {
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        level_state &ls = levels[level];
        std::atomic_ref<int64_t> word = cursor(level);
        int64_t w = word.load(std::memory_order_acquire);
        for (;;) {
            if (w & SEALED) { // another reset of this level is under way
                plat_thread_yield();
                w = word.load(std::memory_order_acquire);
            } else if (word.compare_exchange_weak(w, w | SEALED, std::memory_order_acq_rel, std::memory_order_acquire)) {
                break;
            }
        }
        const uint32_t count = LOG_CURSOR_COUNT(w);
        frontier f = frontier_of(ls.front.load(std::memory_order_acquire));
        for (;;) {
            f = advance(ls, f, count);
            if (f.seq == count) break;
            plat_thread_yield(); // a copy is still in progress
        }
        for (std::atomic<uint64_t> &d : ls.done) d.store(0, std::memory_order_relaxed);
        ls.front.store(frontier_word({0, f.round + 1, 0}), std::memory_order_release);
        word.exchange(0, std::memory_order_acq_rel);
    }
}

} // extern "C"
