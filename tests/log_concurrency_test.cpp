// log_concurrency_test.cpp - many writers on one level while readers read: numbers, sizes and bodies stay their own.
#include "log_api.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

constexpr uint8_t LEVEL = 2;
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

int32_t wall_seconds() { return int32_t(time(nullptr)); }

// A small deterministic generator per reader thread.
struct XorShift {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Stamps of a message appended during the test by a library that never scanned (tick 0).
void expect_own_stamps(uint32_t tick, uint32_t sec, uint32_t nsec, int32_t from, int32_t to) {
    EXPECT_EQ(tick, 0u);
    EXPECT_GE(int32_t(sec), from);
    EXPECT_LE(int32_t(sec), to);
    EXPECT_EQ(nsec % 1000000, 0u);
    EXPECT_LT(nsec, 1000000000u);
}

// ---- Free-running writers: every append gets one number and bytes of its own -----------------

constexpr int WRITERS = 4, PER_WRITER = 40, FREE_ROUNDS = 25;

// Size of writer w's i-th message in a round: 20..79 bytes, so one round (at most 160 messages
// of 99 ring bytes) never wraps onto itself.
uint32_t free_size(uint32_t round, uint32_t w, uint32_t i) { return 20 + (w * 7 + i * 13 + round) % 60; }

std::vector<char> free_body(uint32_t round, uint32_t w, uint32_t i) {
    std::vector<char> b(free_size(round, w, i));
    b[0] = char(round);
    b[1] = char(w);
    b[2] = char(i);
    for (size_t k = 3; k < b.size(); k++) b[k] = char(0x80 | ((round * 5 + w * 11 + i * 3 + k) & 0x7F));
    return b;
}

// True when `body` (of `size` bytes) is exactly some message of this round; reports its writer and index.
bool decode_free(uint32_t round, const char *body, uint32_t size, uint32_t *w, uint32_t *i) {
    if (size < 3 || uint8_t(body[0]) != round || uint8_t(body[1]) >= WRITERS || uint8_t(body[2]) >= PER_WRITER)
        return false;
    *w = uint8_t(body[1]);
    *i = uint8_t(body[2]);
    std::vector<char> want = free_body(round, *w, *i);
    return want.size() == size && memcmp(want.data(), body, size) == 0;
}

TEST(LogWriters, EveryMessageGetsOneNumberAndItsOwnBytes) {
    Lib lib = load_fresh("app_kestrel");
    LogApi api(lib);
    const char report[] = "Logging error : message too big";
    int32_t from = wall_seconds();
    for (uint32_t round = 1; round <= FREE_ROUNDS; round++) {
        SCOPED_TRACE(round);
        api.reset();
        std::atomic<int> ready{0};
        std::atomic<bool> writing{true};
        std::vector<std::thread> threads;
        for (uint32_t w = 0; w < WRITERS; w++)
            threads.emplace_back([&, w] {
                ready++;
                while (ready.load() < WRITERS) std::this_thread::yield(); // start together
                for (uint32_t i = 0; i < PER_WRITER; i++) {
                    std::vector<char> b = free_body(round, w, i);
                    EXPECT_EQ(api.log(LEVEL, b.data(), uint32_t(b.size())), 1);
                    if (i == PER_WRITER / 2) {
                        EXPECT_EQ(api.log(LEVEL, b.data(), LOG_MESSAGE_MAX + 1), 0);
                    }
                }
            });
        // Readers during the round: nothing wraps, so whatever is found must be whole.
        std::vector<std::thread> readers;
        for (uint32_t r = 0; r < 2; r++)
            readers.emplace_back([&, r] {
                XorShift rng{0x9E3779B9u * (round * 2 + r + 1)};
                std::vector<char> buf(128);
                while (writing.load()) {
                    uint32_t c = api.count(LEVEL);
                    if (c == 0) continue;
                    uint32_t n = (rng.next() & 1) ? c - 1 : rng.next() % c;
                    uint32_t tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED, w, i;
                    uint32_t size = api.get(LEVEL, n, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
                    if (tick == UNTOUCHED) {
                        EXPECT_EQ(size, 0u);
                        continue;
                    }
                    EXPECT_TRUE(decode_free(round, buf.data(), size, &w, &i)) << "number " << n << " size " << size;
                    expect_own_stamps(tick, sec, nsec, from, wall_seconds() + 1);
                }
            });
        for (auto &t : threads) t.join();
        writing = false;
        for (auto &t : readers) t.join();

        ASSERT_EQ(api.count(LEVEL), uint32_t(WRITERS * PER_WRITER));
        std::vector<int> seen(WRITERS * PER_WRITER, 0);
        std::vector<char> buf(128);
        for (uint32_t n = 0; n < WRITERS * PER_WRITER; n++) {
            uint32_t tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED, w = 0, i = 0;
            uint32_t size = api.get(LEVEL, n, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
            ASSERT_TRUE(decode_free(round, buf.data(), size, &w, &i)) << "number " << n;
            seen[w * PER_WRITER + i]++;
            expect_own_stamps(tick, sec, nsec, from, wall_seconds() + 1);
        }
        for (size_t k = 0; k < seen.size(); k++) EXPECT_EQ(seen[k], 1) << "writer " << k / PER_WRITER << " message " << k % PER_WRITER;
        // The refused messages took no number here and left one report each at level 0.
        ASSERT_EQ(api.count(0), uint32_t(WRITERS));
        for (uint32_t n = 0; n < WRITERS; n++) {
            uint32_t tick = UNTOUCHED, sec, nsec;
            ASSERT_EQ(api.get(0, n, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec), 32u);
            EXPECT_EQ(0, memcmp(buf.data(), report, 32));
        }
    }
    lib.close();
}

// ---- Writers whose message sizes and bodies follow their numbers, while the ring wraps ----------

constexpr uint32_t NUMBERED = 6000;

// Size of message n: mostly 0..179 bytes, a few empty, now and then one that covers half the ring.
uint32_t numbered_size(uint32_t n) {
    if (n % 97 == 5) return 0;
    if (n % 701 == 350) return 8000 + n % 300;
    return (n * 37 + 11) % 180;
}

// Halfway through, the writers wait (at most 10 s) until the readers have found a message and
// checked an intact body, so that both kinds of check have run while writing went on.
void wait_for_readers(const std::atomic<int> &found, const std::atomic<int> &intact) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((found.load() == 0 || intact.load() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

char numbered_byte(uint32_t round, uint32_t n, uint32_t k) { return char(0x80 | ((n * 29 + k * 3 + round * 17) & 0x7F)); }

TEST(LogWriters, FoundSizesAlwaysBelongToTheirNumbersAndUnreachedBodiesArriveIntact) {
    Lib lib = load_fresh("app_kestrel");
    LogApi api(lib);
    // ring_end[n]: ring bytes taken by messages 0..n-1, i.e. the write offset before n, unwrapped.
    std::vector<uint64_t> ring_end(NUMBERED + 1, 0);
    for (uint32_t n = 0; n < NUMBERED; n++) ring_end[n + 1] = ring_end[n] + numbered_size(n) + 20;
    int32_t from = wall_seconds();

    // Two rounds with the same sizes: after the reset every trailer slot of the second round
    // first holds the first round's trailer with the same number.
    for (uint32_t round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        api.reset();
        std::atomic<uint32_t> ticket{0};
        std::atomic<int> found{0}, checked_intact{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; w++)
            writers.emplace_back([&] {
                std::vector<char> body;
                for (;;) {
                    uint32_t n = ticket++;
                    if (n >= NUMBERED) return;
                    body.resize(numbered_size(n));
                    for (uint32_t k = 0; k < body.size(); k++) body[k] = numbered_byte(round, n, k);
                    // Appending when exactly n messages are reserved gives this message number n;
                    // the previous one may still be copying.
                    while (api.count(LEVEL) != n) std::this_thread::yield();
                    if (n == NUMBERED / 2) wait_for_readers(found, checked_intact);
                    EXPECT_EQ(api.log(LEVEL, body.data(), uint32_t(body.size())), 1);
                }
            });
        std::atomic<bool> writing{true};
        std::vector<std::thread> readers;
        for (uint32_t r = 0; r < 2; r++)
            readers.emplace_back([&, r] {
                XorShift rng{0x85EBCA6Bu * (round * 2 + r + 1)};
                std::vector<char> buf(LOG_RING_BYTES);
                while (writing.load()) {
                    uint32_t c = api.count(LEVEL);
                    if (c == 0) continue;
                    uint32_t pick = rng.next(), n;
                    switch (pick % 4) {
                    case 0: n = c - 1; break;                                      // often still being written
                    case 1: n = c - 1 - (pick >> 8) % (c < 8 ? c : 8); break;      // the newest few
                    case 2: n = c - 1 - (pick >> 8) % (c < 400 ? c : 400); break;  // across the overwrite edge
                    default: n = (pick >> 8) % (c < 4 ? c : 4); break;             // the first ones
                    }
                    uint32_t tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED;
                    uint32_t size = api.get(LEVEL, n, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
                    if (tick == UNTOUCHED) {
                        EXPECT_EQ(size, 0u);
                        continue;
                    }
                    found++;
                    ASSERT_EQ(size, numbered_size(n)) << "number " << n;
                    expect_own_stamps(tick, sec, nsec, from, wall_seconds() + 1);
                    // Every newer byte the copy could have seen belongs to a message counted now
                    // (ring bytes are loaded with acquire, and each writer stores only after
                    // reserving), and no older writer is ever a ring behind: if none of the counted
                    // messages reaches the body, the body is its own.
                    uint32_t now = api.count(LEVEL);
                    if (ring_end[now] - ring_end[n] > LOG_RING_BYTES) continue;
                    checked_intact++;
                    for (uint32_t k = 0; k < size; k++)
                        if (buf[k] != numbered_byte(round, n, k)) {
                            ADD_FAILURE() << "number " << n << " byte " << k << " of " << size;
                            break;
                        }
                }
            });
        for (auto &t : writers) t.join();
        writing = false;
        for (auto &t : readers) t.join();
        EXPECT_GT(found.load(), 0);
        EXPECT_GT(checked_intact.load(), 0);

        // At rest: exactly the messages whose trailers lie within one ring of the write offset are
        // found; those whose bodies do too are intact.
        ASSERT_EQ(api.count(LEVEL), NUMBERED);
        std::vector<char> buf(LOG_RING_BYTES);
        for (uint32_t n = NUMBERED; n-- > 0;) {
            uint64_t trailer_back = ring_end[NUMBERED] - ring_end[n] - numbered_size(n);
            uint32_t tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED;
            uint32_t size = api.get(LEVEL, n, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
            if (trailer_back > LOG_RING_BYTES) {
                EXPECT_EQ(tick, UNTOUCHED) << "number " << n;
                if (trailer_back > 2 * LOG_RING_BYTES) break;
                continue;
            }
            ASSERT_NE(tick, UNTOUCHED) << "number " << n;
            ASSERT_EQ(size, numbered_size(n)) << "number " << n;
            if (ring_end[NUMBERED] - ring_end[n] > LOG_RING_BYTES) continue;
            for (uint32_t k = 0; k < size; k++) ASSERT_EQ(buf[k], numbered_byte(round, n, k)) << n;
        }
    }
    lib.close();
}

} // namespace

namespace {

// ---- Writers, a reader and resets together ----------------------------------------------------

// A body that says what it is: its size, writer and index in the first bytes, then a pattern
// made from them.
std::vector<char> self_describing(uint32_t writer, uint32_t i) {
    uint32_t size = 8 + (writer * 131 + i * 29) % 240;
    if (i % 997 == 500) size = 6000 + writer; // now and then a large one
    std::vector<char> b(size);
    memcpy(b.data(), &size, 4);
    uint16_t w = uint16_t(writer), n = uint16_t(i);
    memcpy(b.data() + 4, &w, 2);
    memcpy(b.data() + 6, &n, 2);
    for (uint32_t k = 8; k < size; k++) b[k] = char(0x80 | ((writer * 7 + i * 13 + k) & 0x7F));
    return b;
}

bool is_self_describing(const char *body, uint32_t size) {
    if (size < 8) return false;
    uint32_t said;
    uint16_t w, n;
    memcpy(&said, body, 4);
    memcpy(&w, body + 4, 2);
    memcpy(&n, body + 6, 2);
    if (said != size || w >= WRITERS) return false;
    std::vector<char> want = self_describing(w, n);
    return want.size() == size && memcmp(want.data(), body, size) == 0;
}

TEST(LogWriters, ResetsAmongWritersNeitherHangNorLeaveForeignBytesInTheLastRound) {
    Lib lib = load_fresh("app_kestrel");
    LogApi api(lib);
    constexpr uint32_t PER = 3000;
    std::atomic<int> writing{WRITERS};
    std::atomic<uint32_t> appended{0};
    std::atomic<bool> resets_over{false};
    std::atomic<uint32_t> resets{0}; // odd while a reset runs
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < WRITERS; w++)
        threads.emplace_back([&, w] {
            for (uint32_t i = 0; i < PER; i++) {
                // A reset surely falls among the writes: each writer waits at the first fifth
                // for one to have finished, however the threads are scheduled.
                if (i == PER / 5)
                    while (resets.load() < 2) std::this_thread::yield();
                // The last fifth is one round: the writers wait here for the resets to end.
                if (i == PER * 4 / 5)
                    while (!resets_over.load()) std::this_thread::yield();
                std::vector<char> b = self_describing(w, i);
                EXPECT_EQ(api.log(LEVEL, b.data(), uint32_t(b.size())), 1);
                appended++;
            }
            writing--;
        });
    threads.emplace_back([&] { // resets while the writers go on, but not in their last fifth
        do {
            resets++;
            api.reset();
            resets++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } while (appended.load() < WRITERS * PER * 4 / 5);
        resets_over = true;
    });
    threads.emplace_back([&] { // reads while the writers go on: whatever it finds has its own size
        std::vector<char> buf(LOG_RING_BYTES);
        XorShift rng{12345};
        while (writing.load() > 0) {
            uint32_t c = api.count(LEVEL);
            if (c == 0) continue;
            uint32_t n = c - 1 - rng.next() % (c < 16 ? c : 16);
            uint32_t tick = UNTOUCHED, sec, nsec;
            uint32_t before = resets.load();
            uint32_t size = api.get(LEVEL, n, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
            if (tick == UNTOUCHED) continue;
            // With no reset meanwhile and at most one newer message counted (each takes under
            // half the ring), nothing has reached this body: it is whole and of its own size.
            uint32_t now = api.count(LEVEL);
            if (before % 2 == 0 && resets.load() == before && now - n <= 2 && now > n) {
                EXPECT_TRUE(is_self_describing(buf.data(), size)) << "number " << n << " size " << size;
            }
        }
    });
    for (auto &t : threads) t.join();
    EXPECT_GT(resets.load(), 0u);
    // At rest: the messages of the last round whose bytes lie within the ring are whole.
    uint32_t c = api.count(LEVEL);
    ASSERT_GT(c, 0u);
    std::vector<char> buf(LOG_RING_BYTES);
    uint64_t behind = 0;
    for (uint32_t n = c; n-- > 0;) {
        uint32_t tick = UNTOUCHED, sec, nsec;
        uint32_t size = api.get(LEVEL, n, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
        if (tick == UNTOUCHED) break; // overwritten from here on
        behind += size + 20;
        if (behind > LOG_RING_BYTES) break;
        ASSERT_TRUE(is_self_describing(buf.data(), size)) << "number " << n << " of " << c;
    }
    api.reset();
    EXPECT_EQ(api.count(LEVEL), 0u);
    lib.close();
}

} // namespace
