// python_blocks_test.cpp - LOGGER and PYTHON_GEAR bodies, and the inits of the four library blocks.
#include "python_host.h"

using namespace plc_test;

namespace {

// Calls block bodies and inits directly through pointers taken from a freshly loaded app_kestrel,
// without starting the PLC, so one body call is one execution. The fixtures zero a record, run its
// init and then set inputs; a test changes values or flags between calls and reads the same record
// back. Edge memories and counters live in that record, and log counts in the loaded library, so
// expectations build up from call to call within a test. The last tests check what init writes and
// what a disabled body leaves alone.
struct LoggerBlock : ::testing::Test {
    // Must stay the first member: the pointers below are initialised from it in declaration order.
    Lib lib = load_fresh("app_kestrel");
    decltype(&LOGGER_init__) init = PLC_FN(lib, LOGGER_init__);
    decltype(&LOGGER_body__) body = PLC_FN(lib, LOGGER_body__);
    decltype(&GetLogCount) count = PLC_FN(lib, GetLogCount);
    decltype(&GetLogMessage) message = PLC_FN(lib, GetLogMessage);
    LOGGER l;

    void SetUp() override {
        // Init keeps the flag bits it finds, so without this a stray FLAG_FORCE could make the
        // body skip its writes.
        memset(&l, 0, sizeof l);
        init(&l, 0);
        set_str(l.MSG.value, "abc");
    }
    void TearDown() override { lib.close(); }

    std::vector<uint32_t> counts() {
        std::vector<uint32_t> v;
        for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) v.push_back(count(level));
        return v;
    }
    // Runs the body with these TRIG values, one execution each.
    void run(std::initializer_list<int> trigs) {
        // TRIG_PREV survives between calls, so a run that begins with 1 after one that ended with
        // 1 brings no new edge.
        for (int t : trigs) {
            l.TRIG.value = IEC_BOOL(t);
            body(&l);
        }
    }
};

TEST_F(LoggerBlock, LogsOnceOnEachRisingEdge) {
    run({1});
    // LEVEL is still 2 from init, so the message is counted at index 2.
    EXPECT_EQ(counts(), (std::vector<uint32_t>{0, 0, 1, 0}));
    char buf[16];
    memset(buf, '#', sizeof buf);
    uint32_t tick, sec, nsec;
    EXPECT_EQ(message(2, 0, buf, sizeof buf, &tick, &sec, &nsec), 3u); // no terminator stored
    // Reads one byte past the 3 characters: the '#' fill must still be there.
    EXPECT_EQ(std::string(buf, 4), "abc#");
    run({1, 1, 1});
    EXPECT_EQ(count(2), 1u);
    // Rising edges at the second and sixth value only: 1 + 2 = 3.
    run({0, 1, 1, 0, 0, 1});
    EXPECT_EQ(count(2), 3u);
}

TEST_F(LoggerBlock, LevelIsTheLow8BitsOfLevel) {
    // The counts add up from row to row. 258 is 0x102, so its low byte is 2; -255 is 0xFFFFFF01,
    // so its low byte is 1.
    struct Case {
        int32_t level;
        std::vector<uint32_t> counts;
    } cases[] = {
        {258, {0, 0, 1, 0}}, {0, {1, 0, 1, 0}}, {3, {1, 0, 1, 1}}, {-255, {1, 1, 1, 1}}, {1, {1, 2, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        l.LEVEL.value = c.level;
        // The closing 0 brings TRIG_PREV back to FALSE; without it the next row's 1 would be no
        // edge.
        run({1, 0});
        EXPECT_EQ(counts(), c.counts);
    }
}

TEST_F(LoggerBlock, EnFalseLogsNothingAndKeepsTheEdgeForLater) {
    l.EN.value = 0;
    run({1, 1});
    EXPECT_EQ(counts(), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(l.ENO.value, 0);
    // The disabled body did not record TRIG, so the held TRUE still counts as an edge once EN
    // returns.
    EXPECT_EQ(l.TRIG_PREV.value, 0);
    l.EN.value = 1;
    run({1});
    EXPECT_EQ(l.ENO.value, 1);
    EXPECT_EQ(count(2), 1u);
}

TEST_F(LoggerBlock, ForcedTrigPrevKeepsItsValue) {
    l.TRIG_PREV.flags = FLAG_FORCE; // forced FALSE: every TRUE execution is an edge
    run({1, 1, 1});
    EXPECT_EQ(count(2), 3u);
    EXPECT_EQ(l.TRIG_PREV.value, 0);
}

// Fixture for the gear: each execution adds 1 to COUNTER, and when the sum equals N the counter
// returns to 0 and TRIG is passed to the inner block.
struct GearBlock : ::testing::Test {
    Lib lib = load_fresh("app_kestrel");
    decltype(&PYTHON_GEAR_init__) init = PLC_FN(lib, PYTHON_GEAR_init__);
    decltype(&PYTHON_GEAR_body__) body = PLC_FN(lib, PYTHON_GEAR_body__);
    PYTHON_GEAR g;

    // No start, so no scan holds the Python lock: the inner block only latches its triggers.
    void SetUp() override {
        memset(&g, 0, sizeof g);
        init(&g, 0);
        g.TRIG.value = 1;
        set_str(g.CODE.value, "add 1 1");
    }
    void TearDown() override { lib.close(); }

    // Executions (1-based, counted from init) in [from, to] in which the inner TRIG is TRUE.
    std::vector<uint32_t> fires(uint32_t from, uint32_t to, uint32_t *executed) {
        std::vector<uint32_t> v;
        // The caller's count is carried on, so successive calls form one sequence. Executions
        // before from are run but not recorded, and nothing runs if the count has already reached
        // to.
        for (; *executed < to;) {
            body(&g);
            ++*executed;
            if (*executed >= from && g.INNER_EVAL.TRIG.value) v.push_back(*executed);
        }
        return v;
    }
};

TEST_F(GearBlock, N3FiresEveryThirdExecution) {
    g.N.value = 3;
    std::vector<int> counter, inner;
    for (int i = 0; i < 9; i++) {
        body(&g);
        counter.push_back(g.COUNTER.value);
        inner.push_back(g.INNER_EVAL.TRIG.value);
    }
    EXPECT_EQ(counter, (std::vector<int>{1, 2, 0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(inner, (std::vector<int>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(str(g.INNER_EVAL.CODE.value), "add 1 1");
    EXPECT_EQ(str(g.INNER_EVAL.CODE_LATCH.value), "add 1 1"); // latched at execution 3
    // The request cannot be exchanged without the lock, so it stays pending after the latch.
    EXPECT_EQ(g.INNER_EVAL.PENDING.value, 1);
}

TEST_F(GearBlock, N3WithTrigFalseCountsButNeverFires) {
    g.N.value = 3;
    g.TRIG.value = 0;
    uint32_t done = 0;
    EXPECT_TRUE(fires(1, 9, &done).empty());
    // Execution 9 closes the third period: AT_N is TRUE and the counter is reset, yet FIRE needs
    // TRIG as well.
    EXPECT_EQ(g.COUNTER.value, 0);
    EXPECT_EQ(g.AT_N.value, 1);
    EXPECT_EQ(g.FIRE.value, 0);
}

TEST_F(GearBlock, N1FollowsTrig) {
    g.N.value = 1;
    const int trig[] = {1, 0, 0, 1, 1, 0, 1};
    for (int t : trig) {
        g.TRIG.value = IEC_BOOL(t);
        body(&g);
        EXPECT_EQ(g.INNER_EVAL.TRIG.value, t);
        // 0 + 1 equals N in every execution, so the counter never leaves 0.
        EXPECT_EQ(g.COUNTER.value, 0);
    }
}

TEST_F(GearBlock, N0FiresOnExecution65536) {
    uint32_t done = 0;
    // N is 0 from init. The 16-bit sum equals 0 only when 65535 + 1 wraps, so a full period is
    // 65536 executions.
    EXPECT_TRUE(fires(1, 65535, &done).empty());
    EXPECT_EQ(g.COUNTER.value, 65535);
    EXPECT_EQ(fires(65536, 65536, &done), (std::vector<uint32_t>{65536}));
    EXPECT_EQ(g.COUNTER.value, 0);
    EXPECT_EQ(fires(65537, 65536 * 2, &done), (std::vector<uint32_t>{65536 * 2}));
}

TEST_F(GearBlock, NLoweredBelowTheCounterWrapsBeforeFiring) {
    g.N.value = 10;
    uint32_t done = 0;
    EXPECT_TRUE(fires(1, 5, &done).empty());
    EXPECT_EQ(g.COUNTER.value, 5);
    g.N.value = 3;
    // The match is on equality, not on reaching N: the next sum is 6, already past 3, so the count
    // must go all the way round.
    EXPECT_TRUE(fires(6, 65535, &done).empty());
    EXPECT_EQ(g.COUNTER.value, 65535);
    body(&g); // COUNT_NEXT wraps to 0
    done++;
    EXPECT_EQ(g.COUNTER.value, 0);
    // Counting restarts from 0 after execution 65536, so the first match comes 3 later, at 65539.
    EXPECT_EQ(fires(65537, 65545, &done), (std::vector<uint32_t>{65539, 65542, 65545}));
}

TEST_F(GearBlock, ForcedTemporaryFeedsTheLaterSteps) {
    g.N.value = 5;
    // The body's own comparison cannot overwrite a forced cell, and both the reset and the firing
    // read the cell. So every execution fires although the count never reaches 5.
    g.AT_N.flags = FLAG_FORCE;
    g.AT_N.value = 1;
    uint32_t done = 0;
    EXPECT_EQ(fires(1, 3, &done), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(g.COUNTER.value, 0);
}

TEST_F(GearBlock, EnFalseStopsCounting) {
    g.N.value = 3;
    body(&g);
    g.EN.value = 0;
    for (int i = 0; i < 5; i++) body(&g);
    EXPECT_EQ(g.ENO.value, 0);
    // Still the 1 from the first execution; the two enabled ones below bring the sum to 2 and then
    // 3, which fires.
    EXPECT_EQ(g.COUNTER.value, 1);
    g.EN.value = 1;
    body(&g);
    body(&g);
    EXPECT_EQ(g.INNER_EVAL.TRIG.value, 1);
    EXPECT_EQ(g.ENO.value, 1);
}

// Flags bytes of every cell of an eval record and of a gear record, in record order.
std::vector<uint8_t *> eval_flags(PYTHON_EVAL &e) {
    // The pointers lead into the caller's record and are valid only as long as it is. A cell added
    // to the record must be added here too, or its flags go unchecked.
    return {&e.EN.flags,     &e.ENO.flags,       &e.TRIG.flags, &e.CODE.flags,       &e.ACK.flags,
            &e.RESULT.flags, &e.REQ_STATE.flags, &e.XCHG.flags, &e.CODE_LATCH.flags, &e.TRIG_PREV.flags,
            &e.PENDING.flags};
}

std::vector<uint8_t *> gear_flags(PYTHON_GEAR &g) {
    std::vector<uint8_t *> v = {&g.EN.flags, &g.ENO.flags, &g.N.flags, &g.TRIG.flags, &g.CODE.flags,
                                &g.ACK.flags, &g.RESULT.flags};
    // The inner record is part of the gear, so the gear's init has to cover its cells as well.
    for (uint8_t *f : eval_flags(g.INNER_EVAL)) v.push_back(f);
    for (uint8_t *f : {&g.COUNTER.flags, &g.COUNT_NEXT.flags, &g.AT_N.flags, &g.COUNT_NEW.flags, &g.FIRE.flags})
        v.push_back(f);
    return v;
}

// Every cell starts from garbage with flags 0x5A (forced, among others): init writes the initial
// values anyway and only ORs FLAG_RETAIN in.
TEST(PythonBlockInit, InitialValuesAndRetainFlags) {
    Lib lib = load_fresh("app_kestrel");
    auto eval_init = PLC_FN(lib, PYTHON_EVAL_init__);
    auto poll_init = PLC_FN(lib, PYTHON_POLL_init__);
    auto gear_init = PLC_FN(lib, PYTHON_GEAR_init__);
    auto logger_init = PLC_FN(lib, LOGGER_init__);
    for (IEC_BOOL retain : {0, 1}) {
        SCOPED_TRACE(int(retain));
        // With retain 0 the flags must come out as exactly the 0x5A they went in with.
        const uint8_t flags = uint8_t(0x5A | (retain ? FLAG_RETAIN : 0));

        PYTHON_GEAR g;
        memset(&g, 0x5A, sizeof g);
        gear_init(&g, retain);
        for (uint8_t *f : gear_flags(g)) EXPECT_EQ(*f, flags);
        EXPECT_EQ(g.EN.value, 1);
        EXPECT_EQ(g.ENO.value, 1);
        EXPECT_EQ(g.N.value, 0);
        EXPECT_EQ(g.TRIG.value, 0);
        EXPECT_EQ(g.ACK.value, 0);
        // An OR of several values is 0 only if each one is 0.
        EXPECT_EQ(g.COUNTER.value | g.COUNT_NEXT.value | g.COUNT_NEW.value, 0);
        EXPECT_EQ(g.AT_N.value | g.FIRE.value, 0);
        IecString empty;
        memset(&empty, 0, sizeof empty);
        // Compares the whole string cell, so garbage left behind the length would fail too.
        EXPECT_EQ(memcmp(&g.CODE.value, &empty, sizeof empty), 0);
        EXPECT_EQ(memcmp(&g.RESULT.value, &empty, sizeof empty), 0);

        // Eval and poll blocks share one record type, so the same checks serve both inits.
        for (auto init : {eval_init, poll_init}) {
            PYTHON_EVAL e;
            memset(&e, 0x5A, sizeof e);
            init(&e, retain);
            for (uint8_t *f : eval_flags(e)) EXPECT_EQ(*f, flags);
            // The garbage 0x5A is even, so a cell that init missed would make this AND 0.
            EXPECT_EQ(e.EN.value & e.ENO.value, 1);
            EXPECT_EQ(e.TRIG.value | e.ACK.value | e.TRIG_PREV.value | e.PENDING.value, 0);
            EXPECT_EQ(e.REQ_STATE.value, EVAL_IDLE);
            for (IecString *s : {&e.CODE.value, &e.RESULT.value, &e.XCHG.value, &e.CODE_LATCH.value})
                EXPECT_EQ(memcmp(s, &empty, sizeof empty), 0);
        }

        LOGGER l;
        memset(&l, 0x5A, sizeof l);
        logger_init(&l, retain);
        for (uint8_t *f : {&l.EN.flags, &l.ENO.flags, &l.TRIG.flags, &l.MSG.flags, &l.LEVEL.flags, &l.TRIG_PREV.flags})
            EXPECT_EQ(*f, flags);
        EXPECT_EQ(l.EN.value & l.ENO.value, 1);
        EXPECT_EQ(l.TRIG.value | l.TRIG_PREV.value, 0);
        EXPECT_EQ(l.LEVEL.value, 2);
        EXPECT_EQ(memcmp(&l.MSG.value, &empty, sizeof empty), 0);
    }
}

TEST(PythonBlockInit, EvalBodyWithEnFalseOnlyClearsEno) {
    Lib lib = load_fresh("app_kestrel");
    auto init = PLC_FN(lib, PYTHON_EVAL_init__);
    auto body = PLC_FN(lib, PYTHON_EVAL_body__);
    PYTHON_EVAL e, before;
    // Also gives any padding bytes a known value, since the memcmp below covers the whole record.
    memset(&e, 0, sizeof e);
    init(&e, 0);
    e.EN.value = 0;
    // An edge that an enabled body would latch; here TRIG_PREV, CODE_LATCH and PENDING must stay
    // untouched.
    e.TRIG.value = 1;
    memcpy(&before, &e, sizeof e);
    // ENO is 1 after init, and its fall to 0 is the one difference allowed.
    before.ENO.value = 0;
    body(&e);
    EXPECT_EQ(memcmp(&e, &before, sizeof e), 0);
    lib.close();
}

} // namespace
