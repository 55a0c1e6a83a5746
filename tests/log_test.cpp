// log_test.cpp - the log rings byte by byte: layout, numbering, wrap-around, limits and refusals.
#include "log_api.h"

#include "../platform/plat_seam.h"

#include <string.h>

#include <array>
#include <string>
#include <vector>

using namespace plc_test;

namespace {

// No tick or stamp expected in these tests equals this value, and it is above the largest
// nanosecond count 999999999, so an output still holding it was not written.
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;
constexpr int64_t CLOCK_MS = 1767225600123; // 2026-01-01 00:00:00.123 UTC
// The whole seconds of CLOCK_MS. The 123 ms left over appear in a trailer as stamp_nsec 123000000.
constexpr int32_t CLOCK_SEC = 1767225600;

// Body bytes that depend on the message number and never repeat within a body.
std::vector<char> body_of(uint32_t number, uint32_t size) {
    // The high bit is set in each byte, so no body byte can be mistaken for the 0x5A filler or for
    // the ASCII report text. For number 1 and i = 2 the sum is 31 + 14 = 45 (0x2D), which gives
    // 0xAD.
    std::vector<char> body(size);
    for (uint32_t i = 0; i < size; i++) body[i] = char(0x80 | ((number * 31 + i * 7) & 0x7F));
    return body;
}

// memcmp for byte ranges that may be empty (and then have no storage at all).
bool same_bytes(const void *a, const void *b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

// Puts the value together byte by byte, so `at` needs no alignment. The caller must leave four
// bytes from `at` on; a trailer that wraps is first straightened out by ring().
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// What GetLogMessage handed back.
struct Found {
    // A result of 0 can mean "not found" or "found, with an empty body". The outputs start as
    // UNTOUCHED so that a test can tell the two apart.
    uint32_t result = 0, tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED;
    std::vector<char> body;
};

// A fresh seam build of app_kestrel (its clock can be set) and its log exports; nothing started.
struct Log : ::testing::Test, LogApi {
    // The pointers below lead into this library's own memory and code, so they hold only until
    // TearDown closes it.
    Lib lib;
    decltype(&plat_seam_set_clock_ms) set_clock;
    // A pointer to whole rings: buff[level][offset] steps by LOG_RING_BYTES per level. The rings
    // lie one after another, which the tests that snapshot all of them at once rely on.
    uint8_t (*buff)[LOG_RING_BYTES];
    // One word per level: the upper 32 bits count the messages appended, the lower 32 bits are the
    // ring offset where the next body starts.
    int64_t *cursor;
    uint32_t *tick;

    // The seam build must be loaded before its clock setter can be looked up. The clock is then
    // fixed, so each stamp is CLOCK_MS until a test moves it.
    void SetUp() override {
        lib = load_fresh("app_kestrel", true);
        bind(lib);
        set_clock = PLC_FN(lib, plat_seam_set_clock_ms);
        buff = reinterpret_cast<uint8_t(*)[LOG_RING_BYTES]>(lib.sym("LogBuff"));
        cursor = PLC_ARRAY(lib, int64_t, LogCursor);
        tick = &PLC_VAR(lib, __tick);
        set_clock(CLOCK_MS);
    }
    void TearDown() override { lib.close(); }

    // Returns what LogMessage returns: 1 for stored, 0 for refused. An empty vector may pass a
    // null pointer here, which is accepted because the size is 0.
    int32_t append(uint8_t level, const std::vector<char> &body) {
        return log(level, body.data(), uint32_t(body.size()));
    }
    // Reads a message into a buffer of `capacity` bytes filled with 0x5A beforehand.
    Found fetch(uint8_t level, uint32_t number, uint32_t capacity = LOG_RING_BYTES) {
        // The default capacity is the whole ring, more than the largest body, so at least one
        // filler byte stays behind any message. `result` is the full body size even when a smaller
        // capacity cut the copy short.
        Found f;
        f.body.assign(capacity, char(0x5A));
        f.result = get(level, number, f.body.data(), capacity, &f.tick, &f.sec, &f.nsec);
        return f;
    }
    // `n` ring bytes of a level from `offset`, wrapping at the end as the ring does.
    std::vector<uint8_t> ring(uint8_t level, uint32_t offset, uint32_t n) {
        std::vector<uint8_t> out(n);
        // The modulo lets a range run over the end: 20 bytes from offset 16370 are the last 14
        // bytes of the ring and then its first 6.
        for (uint32_t i = 0; i < n; i++) out[i] = buff[level][(offset + i) % LOG_RING_BYTES];
        return out;
    }
    // A trailer is five little-endian 32-bit words, 20 bytes in all, placed directly after its
    // body. `offset` is where the trailer starts, already reduced to the ring size.
    void expect_trailer(uint8_t level, uint32_t offset, const LogTrailer &want) {
        std::vector<uint8_t> t = ring(level, offset, 20);
        EXPECT_EQ(le32(t, 0), want.seq) << "seq at " << offset;
        EXPECT_EQ(le32(t, 4), want.size) << "size at " << offset;
        EXPECT_EQ(le32(t, 8), want.tick) << "tick at " << offset;
        EXPECT_EQ(int32_t(le32(t, 12)), want.stamp_sec) << "stamp_sec at " << offset;
        EXPECT_EQ(int32_t(le32(t, 16)), want.stamp_nsec) << "stamp_nsec at " << offset;
    }
    void expect_body_at(uint8_t level, uint32_t offset, const std::vector<char> &body) {
        std::vector<uint8_t> got = ring(level, offset, uint32_t(body.size()));
        EXPECT_TRUE(same_bytes(got.data(), body.data(), body.size())) << "body at " << offset;
    }
    // A miss must return 0 and also leave the three outputs and the buffer as they were.
    void expect_not_found(uint8_t level, uint32_t number) {
        Found f = fetch(level, number, 8);
        EXPECT_EQ(f.result, 0u) << "number " << number;
        EXPECT_EQ(f.tick, UNTOUCHED);
        EXPECT_EQ(f.sec, UNTOUCHED);
        EXPECT_EQ(f.nsec, UNTOUCHED);
        EXPECT_EQ(f.body, std::vector<char>(8, char(0x5A)));
    }
    // Checks one message through GetLogMessage alone, without regard to where it lies in the ring.
    // The ASSERT on the size leaves only this helper, so the calling test goes on after a failure.
    void expect_found(uint8_t level, uint32_t number, const std::vector<char> &body, uint32_t at_tick,
                      int32_t nsec = 123000000) {
        Found f = fetch(level, number);
        ASSERT_EQ(f.result, body.size()) << "number " << number;
        EXPECT_TRUE(same_bytes(f.body.data(), body.data(), body.size())) << "number " << number;
        EXPECT_EQ(f.body[body.size()], char(0x5A)); // no terminator added
        EXPECT_EQ(f.tick, at_tick);
        EXPECT_EQ(f.sec, uint32_t(CLOCK_SEC));
        EXPECT_EQ(f.nsec, uint32_t(nsec));
    }
    // The count is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // word(1, 30) is 0x10000001E.
    int64_t word(uint32_t count_half, uint32_t offset) { return int64_t(uint64_t(count_half) << 32 | offset); }
};

TEST_F(Log, EmptyLevelsAndResetLevelsFindNothing) {
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        EXPECT_EQ(count(level), 0u);
        for (uint32_t number : {0u, 1u, 1000u, 0xFFFFFFFFu}) expect_not_found(level, number);
    }
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++)
        for (uint32_t i = 0; i < 3u + level; i++) ASSERT_EQ(append(level, body_of(i, 10 + level)), 1);
    std::vector<uint8_t> bytes(&buff[0][0], &buff[0][0] + LOG_LEVEL_COUNT * LOG_RING_BYTES);
    // Only the cursors go back to 0. The old bodies and trailers stay in the rings, yet none may
    // be found, so the cursor and not the bytes decides what exists.
    reset();
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        EXPECT_EQ(cursor[level], 0);
        EXPECT_EQ(count(level), 0u);
        for (uint32_t number : {0u, 1u, 2u}) expect_not_found(level, number);
    }
    EXPECT_EQ(0, memcmp(bytes.data(), &buff[0][0], bytes.size())); // the bytes stay
    // The next message starts again at offset 0 with number 0.
    *tick = 9;
    ASSERT_EQ(append(2, body_of(50, 7)), 1);
    // 7 body bytes and the 20-byte trailer.
    EXPECT_EQ(cursor[2], word(1, 27));
    expect_body_at(2, 0, body_of(50, 7));
    expect_trailer(2, 7, {0, 7, 9, CLOCK_SEC, 123000000});
    expect_found(2, 0, body_of(50, 7), 9);
}

TEST_F(Log, TenThenTwentyBytesFollowEachOther) {
    *tick = 41;
    ASSERT_EQ(append(2, body_of(0, 10)), 1);
    EXPECT_EQ(cursor[2], word(1, 30));
    expect_body_at(2, 0, body_of(0, 10));
    expect_trailer(2, 10, {0, 10, 41, CLOCK_SEC, 123000000});

    *tick = 42;
    set_clock(CLOCK_MS + 5);
    ASSERT_EQ(append(2, body_of(1, 20)), 1);
    // The second message starts at 30 and takes 20 + 20 bytes, so the next one would start at 70.
    EXPECT_EQ(cursor[2], word(2, 70));
    expect_body_at(2, 30, body_of(1, 20));
    expect_trailer(2, 50, {1, 20, 42, CLOCK_SEC, 128000000});

    // With the cursor at 70, the newest trailer is at 50. Its size 20 puts that body at 30, so the
    // trailer before it is at 10, which is how number 0 is reached.
    expect_found(2, 0, body_of(0, 10), 41);
    expect_found(2, 1, body_of(1, 20), 42, 128000000);
    expect_not_found(2, 2);
    for (uint8_t other : {0, 1, 3}) EXPECT_EQ(cursor[other], 0) << int(other);
}

TEST_F(Log, LevelsNumberAndPlaceTheirMessagesIndependently) {
    for (uint32_t round = 0; round < 3; round++)
        for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
            *tick = round * 10 + level;
            ASSERT_EQ(append(level, body_of(round * 4 + level, 5 + level)), 1);
        }
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        EXPECT_EQ(count(level), 3u);
        // Each message takes 5 + level + 20 bytes, so level 3 ends at 3 * 28 = 84. Body numbers
        // and ticks differ for each level and round, so a message stored in the wrong ring would
        // show.
        EXPECT_EQ(cursor[level], word(3, 3 * (25 + level)));
        for (uint32_t round = 0; round < 3; round++)
            expect_found(level, round, body_of(round * 4 + level, 5 + level), round * 10 + level);
    }
}

TEST_F(Log, LargestBodyFitsAndOneMoreByteIsRefusedWithAReportAtLevelZero) {
    const char report[] = "Logging error : message too big";
    ASSERT_EQ(sizeof report, 32u);
    for (uint8_t level : {2, 0}) {
        SCOPED_TRACE(int(level));
        reset();
        *tick = 5;
        ASSERT_EQ(append(level, body_of(7, LOG_MESSAGE_MAX)), 1);
        // The largest body and its trailer, 16363 + 20 bytes, leave one byte of the 16384-byte
        // ring free.
        EXPECT_EQ(cursor[level], word(1, 16383));
        EXPECT_EQ(append(level, body_of(8, LOG_MESSAGE_MAX + 1)), 0);
        // The size is checked before the pointer. This size plus a trailer would wrap to 19 in 32
        // bits, so the call also shows that the limit holds there.
        EXPECT_EQ(log(level, nullptr, 0xFFFFFFFFu), 0); // the body is never read
        // Level 0 gained the two reports and nothing else; the refused messages took no number.
        uint32_t first_report = level == 0 ? 1 : 0;
        // At level 0 the large message is number 0 and the reports are 1 and 2; for level 2 the
        // reports are 0 and 1.
        EXPECT_EQ(count(0), first_report + 2);
        EXPECT_EQ(count(level), level == 0 ? 3u : 1u);
        for (uint32_t n = first_report; n < first_report + 2; n++)
            expect_found(0, n, std::vector<char>(report, report + sizeof report), 5);
        // Two reports of 32 + 20 bytes, starting at 16383, run over the first 103 body bytes of
        // level 0's large message. Its trailer at 16363..16382 survives, so its size can still be
        // read.
        if (level != 0) expect_found(level, 0, body_of(7, LOG_MESSAGE_MAX), 5);
        else EXPECT_EQ(fetch(0, 0).result, uint32_t(LOG_MESSAGE_MAX)); // the reports wrapped over its start
        ASSERT_EQ(append(level, body_of(9, 3)), 1);
        expect_found(level, count(level) - 1, body_of(9, 3), 5);
    }
}

TEST_F(Log, EmptyBodyIsATrailerAloneThatTakesANumber) {
    *tick = 3;
    char unused = 'x';
    ASSERT_EQ(log(1, &unused, 0), 1);
    EXPECT_EQ(cursor[1], word(1, 20));
    expect_trailer(1, 0, {0, 0, 3, CLOCK_SEC, 123000000});
    Found f = fetch(1, 0, 4);
    EXPECT_EQ(f.result, 0u);
    EXPECT_EQ(f.tick, 3u); // found: the outputs are filled
    EXPECT_EQ(f.sec, uint32_t(CLOCK_SEC));
    EXPECT_EQ(f.nsec, 123000000u);
    EXPECT_EQ(f.body, std::vector<char>(4, char(0x5A)));
    ASSERT_EQ(append(1, body_of(1, 5)), 1);
    expect_body_at(1, 20, body_of(1, 5));
    expect_found(1, 1, body_of(1, 5), 3);
}

TEST_F(Log, SmallCapacityCopiesOnlyThatManyBytesAndReturnsTheFullSize) {
    *tick = 8;
    std::vector<char> body = body_of(0, 10);
    ASSERT_EQ(append(3, body), 1);
    for (uint32_t capacity : {0u, 1u, 4u, 9u, 10u, 11u}) {
        SCOPED_TRACE(capacity);
        // One byte more than the capacity, so a write past the limit shows up, and capacity 0
        // still has a real buffer.
        std::vector<char> dest(capacity + 1, char(0x5A));
        uint32_t t = UNTOUCHED, s = UNTOUCHED, ns = UNTOUCHED;
        // The full size comes back even when fewer bytes were copied, so a caller can see that its
        // buffer was too small.
        EXPECT_EQ(get(3, 0, dest.data(), capacity, &t, &s, &ns), 10u);
        uint32_t copied = capacity < 10 ? capacity : 10;
        EXPECT_EQ(0, memcmp(dest.data(), body.data(), copied));
        for (uint32_t i = copied; i < dest.size(); i++) EXPECT_EQ(dest[i], char(0x5A)) << i;
        EXPECT_EQ(t, 8u);
    }
}

TEST_F(Log, ThousandMessagesKeepTheNewestAndLoseTheOldest) {
    for (uint32_t n = 0; n < 1000; n++) {
        *tick = n;
        ASSERT_EQ(append(3, body_of(n, 30)), 1);
    }
    EXPECT_EQ(count(3), 1000u);
    // Each message takes 50 bytes: 1000 * 50 = 50000, and 50000 - 3 * 16384 = 848.
    EXPECT_EQ(cursor[3], word(1000, 848));
    // 327 whole messages fit (327 * 50 = 16350), so numbers 673 to 999 are intact.
    for (uint32_t n = 673; n < 1000; n++) expect_found(3, n, body_of(n, 30), n);

    // Number 672 is still found, but the newest trailer (999's, at 828..847) covers the first 16
    // bytes of its body (832..861) with its size, tick and stamps.
    Found f = fetch(3, 672);
    ASSERT_EQ(f.result, 30u);
    EXPECT_EQ(f.tick, 672u);
    std::vector<uint8_t> newest = ring(3, 828, 20);
    EXPECT_EQ(le32(newest, 0), 999u);
    // The first 4 bytes of the newest trailer, its number, lie at 828..831, just before this body.
    // The copy therefore starts with the trailer's size field.
    EXPECT_EQ(0, memcmp(f.body.data(), newest.data() + 4, 16));
    std::vector<char> original = body_of(672, 30);
    EXPECT_EQ(0, memcmp(f.body.data() + 16, original.data() + 16, 14));
    EXPECT_NE(0, memcmp(f.body.data(), original.data(), 16));

    // Number 671 had its trailer at 812..831, now covered by message 999, so the walk back ends
    // there and nothing older can be reached.
    for (uint32_t n : {671u, 670u, 500u, 1u, 0u}) expect_not_found(3, n);
}

// A message placed so that its body or its trailer crosses the end of the ring.
struct SplitCase {
    const char *what;
    // The trailer starts at body_at + size, modulo the ring size. With 16368 and 10 that is 16378:
    // 6 bytes before the end, so the split falls inside the size field.
    uint32_t body_at, size;
};

TEST_F(Log, BodiesAndTrailersSplitAcrossTheRingEndReadBackIntact) {
    const SplitCase cases[] = {
        {"body split 5 + 5", 16379, 10},
        {"body split 1 + 9", 16383, 10},
        {"body split, large", 16000, 2000},
        {"trailer starts at offset 0", 16374, 10},
        {"trailer split after 1 byte", 16373, 10},
        {"trailer split after 2 bytes", 16372, 10},
        {"trailer split after 3 bytes", 16371, 10},
        {"trailer split after the number", 16370, 10},
        {"trailer split in the size", 16368, 10},
        {"trailer split in the tick", 16364, 10},
        {"trailer split in the stamps", 16360, 10},
        {"trailer split before the last byte", 16355, 10},
        {"empty body, trailer split", 16370, 0},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // The filler's own trailer takes the 20 bytes before body_at. The highest body_at, 16383,
        // needs a filler of 16363 bytes, exactly the largest body allowed.
        uint32_t filler = c.body_at - 20;
        *tick = 100;
        ASSERT_EQ(append(2, body_of(1000, filler)), 1);
        ASSERT_EQ(cursor[2], word(1, c.body_at));
        *tick = 101;
        ASSERT_EQ(append(2, body_of(2000, c.size)), 1);
        // For the first case 16379 + 10 + 20 = 16409, which wraps to 25.
        uint32_t end = (c.body_at + c.size + 20) % LOG_RING_BYTES;
        EXPECT_EQ(cursor[2], word(2, end));
        expect_body_at(2, c.body_at, body_of(2000, c.size));
        expect_trailer(2, (c.body_at + c.size) % LOG_RING_BYTES, {1, c.size, 101, CLOCK_SEC, 123000000});
        expect_found(2, 1, body_of(2000, c.size), 101);
        // The walk back to the filler crosses the split message; the filler's body start is
        // overwritten by the wrapped part, its trailer is not.
        Found f = fetch(2, 0);
        EXPECT_EQ(f.result, filler);
        EXPECT_EQ(f.tick, 100u);
    }
}

TEST_F(Log, LevelsAboveThreeAreRefusedAndTouchNothing) {
    *tick = 1;
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) ASSERT_EQ(append(level, body_of(level, 12)), 1);
    // Taken once each level holds a message, so that a refused level landing in one of the four
    // rings would change the snapshot.
    std::vector<uint8_t> bytes(&buff[0][0], &buff[0][0] + LOG_LEVEL_COUNT * LOG_RING_BYTES);
    std::array<int64_t, LOG_LEVEL_COUNT> words;
    for (int level = 0; level < LOG_LEVEL_COUNT; level++) words[level] = cursor[level];
    for (uint8_t level : {4, 5, 128, 255}) {
        SCOPED_TRACE(int(level));
        EXPECT_EQ(append(level, body_of(9, 12)), 0);
        // The level is checked before the size: an oversized body at a valid level would have
        // added a report at level 0.
        EXPECT_EQ(append(level, body_of(9, LOG_MESSAGE_MAX + 1)), 0); // no report either
        EXPECT_EQ(count(level), 0u);
        for (uint32_t number : {0u, 1u}) expect_not_found(level, number);
    }
    EXPECT_EQ(0, memcmp(bytes.data(), &buff[0][0], bytes.size()));
    for (int level = 0; level < LOG_LEVEL_COUNT; level++) EXPECT_EQ(cursor[level], words[level]);
}

} // namespace

namespace {

// One GetLogMessage call with some of its pointers null.
struct NullCase {
    const char *what;
    bool null_buf, null_tick, null_sec, null_nsec;
    // The capacity passed to GetLogMessage. A null buffer is accepted only when this is 0.
    uint32_t max;
    uint32_t result; // 10: the message was read; 0: refused, nothing touched
};

TEST_F(Log, NullBodiesAndOutputsGiveDefinedResults) {
    *tick = 4;
    // A null body with a size is refused and stores nothing; with size 0 it is an empty message.
    EXPECT_EQ(log(2, nullptr, 5), 0);
    // Even the largest permitted size with a null body is refused silently. Only a size over the
    // limit leads to a report.
    EXPECT_EQ(log(2, nullptr, LOG_MESSAGE_MAX), 0);
    EXPECT_EQ(cursor[2], 0);
    EXPECT_EQ(count(0), 0u); // no report either
    ASSERT_EQ(log(2, nullptr, 0), 1);
    EXPECT_EQ(cursor[2], word(1, 20));
    expect_trailer(2, 0, {0, 0, 4, CLOCK_SEC, 123000000});
    // This is number 1, at offset 20 behind the empty message, and the one that each case below
    // reads.
    ASSERT_EQ(append(2, body_of(1, 10)), 1);

    const NullCase cases[] = {
        {"null tick", false, true, false, false, 16, 0},
        {"null seconds", false, false, true, false, 16, 0},
        {"null nanoseconds", false, false, false, true, 16, 0},
        {"all outputs null", false, true, true, true, 16, 0},
        {"null buffer with a capacity", true, false, false, false, 16, 0},
        {"null buffer, capacity 0: the size alone", true, false, false, false, 0, 10},
    };
    for (const NullCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> dest(16, char(0x5A));
        uint32_t t = UNTOUCHED, s = UNTOUCHED, ns = UNTOUCHED;
        uint32_t r = get(2, 1, c.null_buf ? nullptr : dest.data(), c.max, c.null_tick ? nullptr : &t,
                         c.null_sec ? nullptr : &s, c.null_nsec ? nullptr : &ns);
        EXPECT_EQ(r, c.result);
        // Holds for each case: the call is either refused or given a null buffer, so `dest` is not
        // written.
        EXPECT_EQ(dest, std::vector<char>(16, char(0x5A)));
        uint32_t want_tick = c.result ? 4 : UNTOUCHED;
        if (!c.null_tick) {
            EXPECT_EQ(t, want_tick);
        }
        if (!c.null_sec) {
            EXPECT_EQ(s, c.result ? uint32_t(CLOCK_SEC) : UNTOUCHED);
        }
        if (!c.null_nsec) {
            EXPECT_EQ(ns, c.result ? 123000000u : UNTOUCHED);
        }
    }
    // The refused and size-only reads left the stored message as it was.
    expect_found(2, 1, body_of(1, 10), 4);
}

} // namespace
