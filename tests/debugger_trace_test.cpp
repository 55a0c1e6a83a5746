// debugger_trace_test.cpp - publishing, the trace layout, forcing and resetting, scans driven by the test.
#include "debug_retain_fixture.h"

#include <string.h>

using namespace plc_test;

namespace {

// app_kestrel started with an hour's tick: the semaphores exist and only the test runs scans.
struct Started : Kestrel {
    Started() {
        ticktime = AN_HOUR_NS;
        set_clock(BASE_CLOCK_MS);
        EXPECT_EQ(start(0, nullptr), 0);
    }
    ~Started() { stop(); }
    int32_t &state() const { return PLC_VAR(lib, buffer_state); }
    uint32_t debug_tick() const { return __atomic_load_n(&PLC_VAR(lib, __debug_tick), __ATOMIC_RELAXED); }
    // The next published trace, as bytes.
    std::vector<uint8_t> take(uint32_t *tick_out = nullptr) const {
        uint32_t t = 0, size = 0;
        void *buf = nullptr;
        EXPECT_EQ(get_data(&t, &size, &buf), 0);
        EXPECT_EQ(buf, debug_buffer);
        if (tick_out) *tick_out = t;
        std::vector<uint8_t> bytes(debug_buffer, debug_buffer + size);
        EXPECT_EQ(free_data(), 1);
        return bytes;
    }
};

TEST(Publish, AnEmptyTraceCarriesTheTickOfItsScan) {
    Started k;
    k.resume();
    k.run();
    uint32_t t = 0, size = 99;
    void *buf = nullptr;
    ASSERT_EQ(k.get_data(&t, &size, &buf), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(t, k.tick);
    EXPECT_EQ(buf, k.debug_buffer);
    EXPECT_EQ(k.free_data(), 1);
    EXPECT_EQ(k.free_data(), 0); // already free: nothing changes
    EXPECT_EQ(k.state(), BUFFER_FREE);
}

TEST(Publish, AnUnfreedTraceIsTheOnlyOneUntilCleanupWakesTheHost) {
    Started k;
    k.resume();
    k.reg(0, nullptr);
    k.run();
    uint32_t first = k.tick;
    for (int i = 0; i < 3; i++) k.run(); // the host holds the buffer: no new trace
    EXPECT_EQ(k.debug_tick(), first);
    uint32_t t = 0, size = 0;
    void *buf = nullptr;
    ASSERT_EQ(k.get_data(&t, &size, &buf), 0);
    EXPECT_EQ(t, first);
    EXPECT_EQ(size, 1u);
    k.run(); // still not freed
    EXPECT_EQ(k.state(), BUFFER_BUSY);
    k.cleanup_debug(); // as stopPLC does: a waiting host wakes with size 0
    ASSERT_EQ(k.get_data(&t, &size, &buf), 0);
    EXPECT_EQ(size, 0u);
    k.stop();
    t = 0xDEAD, size = 77, buf = nullptr;
    EXPECT_EQ(k.get_data(&t, &size, &buf), 1); // the semaphore is gone
    EXPECT_EQ(t, k.debug_tick());              // the tick is stored all the same
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(k.start(0, nullptr), 0); // for the fixture's stop
}

TEST(Publish, AllSixtyEntriesTraceNinetyBytesInIndexOrder) {
    Started k;
    k.resume();
    for (uint32_t i = 0; i < k.count; i++) k.reg(i, nullptr);
    k.run();
    std::vector<uint8_t> trace = k.take();
    ASSERT_EQ(trace.size(), 90u);
    std::vector<uint8_t> cells;
    for (uint32_t i = 0; i < k.count; i++)
        cells.insert(cells.end(), k.cell(i), k.cell(i) + k.type_size(k.table[i].type));
    EXPECT_EQ(trace, cells);
    EXPECT_EQ(trace[8], 1); // STEP_TIMER.EN
    const uint8_t two_seconds[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&trace[11], two_seconds, 8), 0); // STEP_TIMER.PT, written by the program
    EXPECT_EQ(trace[6], 1); // COUNT_REACHED: the counter is at 0 in the first scan
}

TEST(Forcing, AForcedBoolHoldsUntilResetAndThenUntilTheProgramWrites) {
    Started k;
    k.resume();
    const int copy = k.index("START_COPY");
    IEC_BOOL one = 1;
    k.reg(copy, &one);
    EXPECT_EQ(k.flags(copy), FLAG_DEBUG | FLAG_FORCE);
    EXPECT_EQ(k.cell(copy)[0], 1);
    for (int i = 0; i < 3; i++) {
        k.run(); // the program writes START (FALSE) into START_COPY: skipped
        EXPECT_EQ(k.take(), std::vector<uint8_t>({1}));
    }
    k.reg(copy, nullptr); // registering without a value keeps the force
    EXPECT_EQ(k.flags(copy), FLAG_DEBUG | FLAG_FORCE);
    k.reset_vars();
    EXPECT_EQ(k.flags(copy), 0);
    EXPECT_EQ(k.cell(copy)[0], 1); // values are left alone
    k.run();
    EXPECT_EQ(k.cell(copy)[0], 0); // the program's next write
    EXPECT_EQ(k.take(), std::vector<uint8_t>());
}

TEST(Forcing, ResetKeepsTheRetainBitAndRegistrationIgnoresBadIndices) {
    Started k;
    std::vector<uint8_t> before;
    for (uint32_t i = 0; i < k.count; i++) before.push_back(k.flags(i));
    IEC_BOOL one = 1;
    for (uint32_t idx : {60u, 61u, 1000u, 0xFFFFFFFFu}) k.reg(idx, &one);
    for (uint32_t i = 0; i < k.count; i++) EXPECT_EQ(k.flags(i), before[i]) << i;
    k.reg(k.m[1], &one);
    EXPECT_EQ(k.flags(k.m[1]), FLAG_RETAIN | FLAG_DEBUG | FLAG_FORCE);
    k.reset_vars();
    EXPECT_EQ(k.flags(k.m[1]), FLAG_RETAIN);
}

// A guarded write that tested the flag just before the registration stores the program's value
// after the forced one; the next scan that holds the debug section puts the forced value back.
TEST(Forcing, AForceOverwrittenByARacingWriteIsBackInTheNextTrace) {
    Started k;
    k.resume();
    const int pv = k.index("LOOP_COUNTER.PV");
    IEC_INT five = 5;
    k.reg(pv, &five);
    memcpy(k.cell(pv), "\x03\x00", 2); // the lost race: the program's 3 after the force
    k.run();
    EXPECT_EQ(k.take(), std::vector<uint8_t>({5, 0}));
    EXPECT_EQ(k.cell(pv)[0], 5);

    // Also while the host still holds the last trace (the section is taken, no trace is made).
    k.run();
    uint32_t t, size;
    void *buf;
    ASSERT_EQ(k.get_data(&t, &size, &buf), 0);
    memcpy(k.cell(pv), "\x03\x00", 2);
    k.run();
    EXPECT_EQ(k.cell(pv)[0], 5);
    EXPECT_EQ(k.free_data(), 1);

    IEC_INT minus_two = -2; // a new value replaces the kept one
    k.reg(pv, &minus_two);
    memcpy(k.cell(pv), "\x03\x00", 2);
    k.run();
    EXPECT_EQ(k.take(), std::vector<uint8_t>({0xFE, 0xFF}));

    k.reset_vars(); // no force, nothing is put back
    k.reg(pv, nullptr);
    k.run();
    EXPECT_EQ(k.take(), std::vector<uint8_t>({3, 0}));
}

TEST(Forcing, AForcedCellStartedAgainTakesItsInitialValueAndKeepsIt) {
    Started k;
    k.resume();
    const int pv = k.index("LOOP_COUNTER.PV");
    IEC_INT five = 5;
    k.reg(pv, &five);
    k.run();
    EXPECT_EQ(k.take(), std::vector<uint8_t>({5, 0}));
    k.stop();
    ASSERT_EQ(k.start(0, nullptr), 0);
    EXPECT_EQ(k.flags(pv), FLAG_DEBUG | FLAG_FORCE);
    EXPECT_EQ(k.cell(pv)[0], 0); // init's value
    for (int i = 0; i < 2; i++) {
        k.run(); // the program's 3 is skipped, and the old force does not come back
        EXPECT_EQ(k.take(), std::vector<uint8_t>({0, 0}));
    }
}

// Exactly one walk per scan: whether the scan traces or not, a due save holds every retained value.
TEST(Publish, EveryPublishingBranchSavesTheRetainedValuesOnce) {
    Started k;
    k.resume();
    k.reg(0, nullptr);
    enum { TRACE, DEBUG_OFF, HOST_HOLDS_SECTION, NOT_FREED };
    const char *names[] = {"trace", "debugging off", "host holds the section", "buffer not freed"};
    int64_t now = BASE_CLOCK_MS;
    uint8_t bits = 0x01;
    for (int branch : {TRACE, DEBUG_OFF, HOST_HOLDS_SECTION, NOT_FREED}) {
        SCOPED_TRACE(names[branch]);
        for (int i = 0; i < 7; i++) { // forced, so the program leaves the M fields as set
            IEC_BOOL v = (bits >> i) & 1;
            k.reg(k.m[i], &v);
        }
        if (branch == DEBUG_OFF) k.suspend(1);
        if (branch == HOST_HOLDS_SECTION) k.suspend(0);
        if (branch == NOT_FREED) k.run(); // publishes a trace that the test keeps
        uint32_t before = k.debug_tick();
        now += 2000;
        k.set_clock(now);
        uint32_t saved = k.saves_done();
        k.run();
        ASSERT_TRUE(k.wait_saves(saved + 1)); // the writer thread puts the save on disk
        EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(bits));
        if (branch == TRACE) {
            EXPECT_NE(k.debug_tick(), before);
            EXPECT_EQ(k.take().size(), 8u); // START and the seven M fields
        } else {
            EXPECT_EQ(k.debug_tick(), before); // no trace in this scan
        }
        if (branch == NOT_FREED) {
            EXPECT_EQ(k.free_data(), 1);
        }
        if (branch == DEBUG_OFF || branch == HOST_HOLDS_SECTION) k.resume();
        bits = uint8_t(bits << 1 | 1);
    }
}

// Iterator steps on entries that app_kestrel does not have: strings and reference cells.
struct Iterators : Started {
    decltype(&DebugIterator) debug_step = PLC_FN(lib, DebugIterator);
    decltype(&RetainIterator) retain_step = PLC_FN(lib, RetainIterator);
    uint8_t *&cursor = PLC_VAR(lib, buffer_cursor);
    uint32_t &offset = PLC_VAR(lib, retain_offset);
    uint8_t out[300];
    Iterators() { memset(out, 0xEE, sizeof out); }
    ~Iterators() { cursor = debug_buffer; }
    // Bytes that one trace step of the entry adds.
    uint32_t trace(const DbgVarDesc &d) {
        cursor = out;
        offset = 0;
        debug_step(&d);
        return uint32_t(cursor - out);
    }
};

TEST(IteratorSteps, AStringIsTracedAsItsLengthByteAndCharactersAtMost127Bytes) {
    Iterators k;
    const struct { uint8_t length_byte; uint32_t traced; } cases[] = {
        {0, 1}, {5, 6}, {125, 126}, {126, 127}, {127, 127}, {128, 127}, {200, 127}, {255, 127}};
    STRING_CELL s;
    for (int i = 0; i < 127; i++) reinterpret_cast<uint8_t *>(&s.value)[i] = uint8_t(i + 1);
    s.flags = FLAG_DEBUG | FLAG_RETAIN;
    DbgVarDesc d{&s, 16};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.length_byte));
        memset(k.out, 0xEE, sizeof k.out);
        s.value.length = int8_t(c.length_byte);
        ASSERT_EQ(k.trace(d), c.traced);
        EXPECT_EQ(memcmp(k.out, &s.value, c.traced), 0);
        EXPECT_EQ(k.out[c.traced], 0xEE); // nothing past the traced bytes
        EXPECT_EQ(k.offset, 127u); // retained as the whole value, traced or not
    }
    s.flags = FLAG_RETAIN;
    k.offset = 0;
    k.retain_step(&d);
    EXPECT_EQ(k.offset, 127u);
}

TEST(IteratorSteps, AForcedOutputReferenceIsWrittenBackTracedOrNot) {
    Iterators k;
    IEC_BOOL target = 0;
    BOOL_REF_CELL out{&target, FLAG_DEBUG | FLAG_FORCE, 1};
    DbgVarDesc d{&out, 55};
    EXPECT_EQ(k.trace(d), 1u);
    EXPECT_EQ(k.out[0], 1);
    EXPECT_EQ(target, 1); // the forced copy written to the target by the trace walk
    target = 0;
    k.retain_step(&d);
    EXPECT_EQ(target, 1); // and by the retain-only walk
    out.flags = FLAG_FORCE; // not traced: neither walk writes it back
    target = 0;
    k.trace(d);
    k.retain_step(&d);
    EXPECT_EQ(target, 0);

    IEC_TIME t{4, 0};
    TIME_REF_CELL ptr{&t, FLAG_DEBUG | FLAG_FORCE | FLAG_RETAIN, {9, 5}};
    DbgVarDesc p{&ptr, 30}; // pointer, not output: shows the forced copy, never writes the target
    ASSERT_EQ(k.trace(p), 8u);
    IEC_TIME shown;
    memcpy(&shown, k.out, 8);
    EXPECT_EQ(shown.tv_sec, 9);
    EXPECT_EQ(shown.tv_nsec, 5);
    EXPECT_EQ(t.tv_sec, 4);
    EXPECT_EQ(k.offset, 8u);

    STRING_CELL text{};
    STRING_REF_CELL sref{&text.value, FLAG_DEBUG | FLAG_FORCE, {}};
    sref.forced.length = 3;
    memcpy(sref.forced.chars, "abc", 3);
    DbgVarDesc sd{&sref, 56};
    ASSERT_EQ(k.trace(sd), 4u);
    EXPECT_EQ(memcmp(k.out, "\x03" "abc", 4), 0);
    EXPECT_EQ(text.value.length, 3);

    DbgVarDesc none{&out, 61}; // no value: nothing traced, nothing retained
    EXPECT_EQ(k.trace(none), 0u);
    EXPECT_EQ(k.offset, 0u);
}

} // namespace
