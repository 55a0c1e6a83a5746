// iec_stdlib_test.cpp - TIME arithmetic, the typed standard functions and the standard blocks.
#include "harness.h"

#include <string.h>

using namespace plc_test;

namespace {

// One library copy serves the whole suite, so its clock keeps whatever value an earlier test left;
// a test whose result depends on the time sets now before it runs a body.
struct Stdlib : testing::Test {
    static Lib lib;
    static void SetUpTestSuite() { lib = load_fresh("app_kestrel"); }
    static void TearDownTestSuite() { lib.close(); }
    // Bound to the library's own variable, so an assignment to now sets the clock that the timer
    // bodies read. GoogleTest builds the fixture object after SetUpTestSuite, so the library is
    // already loaded when this looks up the symbol.
    IecTimespec &now = PLC_VAR(lib, __CURRENT_TIME);
};
Lib Stdlib::lib;

// Compares the fields as they stand: {1, 0} and {0, 1000000000} count as different, which the
// normalising cases depend on.
bool same(IecTimespec a, IecTimespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST_F(Stdlib, NormaliseTakesEachStepOnceWithStrictBounds) {
    struct Case { int32_t s, n, want_s, want_n; };
    // Exactly 1000000000 ns either way is left alone; one more carries a second. At most one
    // second moves per step: {2, -1500000000} borrows once to {1, -500000000} and stays there,
    // although the signs still differ.
    const Case cases[] = {
        {1, -1, 0, 999999999},         {-1, 1, 0, -999999999},
        {0, 1000000000, 0, 1000000000}, {0, -1000000000, 0, -1000000000},
        {0, 1000000001, 1, 1},          {0, -1000000001, -1, -1},
        {0, 1999999999, 1, 999999999},  {2, -1500000000, 1, -500000000},
        {5, 0, 5, 0},
    };
    auto normalise = PLC_FN(lib, IecTimespecNormalise);
    for (const Case &c : cases) {
        IecTimespec r = normalise(c.s, c.n);
        EXPECT_TRUE(same(r, {c.want_s, c.want_n})) << c.s << "," << c.n << " -> " << r.tv_sec << "," << r.tv_nsec;
    }
}

TEST_F(Stdlib, AddAndSubNormaliseAndWrapWithoutUndefinedBehaviour) {
    auto add = PLC_FN(lib, IecTimespecAdd);
    auto sub = PLC_FN(lib, IecTimespecSub);
    // The fields are subtracted first, giving {1, -800000000}, and the borrow then makes {0,
    // 200000000}. In the next case {-1, -500000000} has matching signs and needs no step.
    EXPECT_TRUE(same(sub({10, 100000000}, {9, 900000000}), {0, 200000000}));
    EXPECT_TRUE(same(sub({1, 0}, {2, 500000000}), {-1, -500000000}));
    EXPECT_TRUE(same(add({1, 600000000}, {1, 600000000}), {3, 200000000}));
    EXPECT_TRUE(same(add({2147483647, 0}, {1, 0}), {-2147483647 - 1, 0})); // wraps as the hardware does
}

TEST_F(Stdlib, StandardFunctionsFollowTheExtensibleConvention) {
    auto le = PLC_FN(lib, LE_TIME);
    auto add = PLC_FN(lib, ADD__UINT__UINT);
    auto eq = PLC_FN(lib, EQ__BOOL__UINT);
    auto conj = PLC_FN(lib, AND__BOOL__BOOL);
    // 7 is neither FALSE nor TRUE, so a call that failed to write ENO would show. It is set again
    // before later calls for the same reason.
    IEC_BOOL eno = 7;
    // EN FALSE: ENO FALSE and the FALSE/0 result whatever the operands.
    EXPECT_EQ(le(0, &eno, 2, IecTimespec{1, 0}, IecTimespec{2, 0}), 0);
    EXPECT_EQ(eno, 0);
    eno = 7;
    EXPECT_EQ(add(0, &eno, 2, 3, 4), 0);
    EXPECT_EQ(eno, 0);
    // A null ENO pointer is accepted, with EN FALSE here and with EN TRUE below.
    EXPECT_EQ(eq(0, nullptr, 2, 5, 5), 0);
    EXPECT_EQ(conj(0, nullptr, 2, 1, 1), 0);
    eno = 7;
    EXPECT_EQ(add(1, &eno, 2, 3, 4), 7);
    EXPECT_EQ(eno, 1);
    // Count 1.
    EXPECT_EQ(le(1, nullptr, 1, IecTimespec{9, 0}), 1);
    EXPECT_EQ(eq(1, nullptr, 1, 5), 1);
    EXPECT_EQ(add(1, nullptr, 1, 41), 41);
    EXPECT_EQ(conj(1, nullptr, 1, 0), 0);
    EXPECT_EQ(conj(1, nullptr, 1, 1), 1);
    // LE_TIME compares neighbours, seconds signed first.
    EXPECT_EQ(le(1, nullptr, 2, IecTimespec{1, 0}, IecTimespec{1, 0}), 1);
    EXPECT_EQ(le(1, nullptr, 2, IecTimespec{2, 0}, IecTimespec{1, 0}), 0);
    EXPECT_EQ(le(1, nullptr, 2, IecTimespec{1, 0}, IecTimespec{1, 1}), 1);
    // 1 <= 3 holds but 3 <= 2 does not. Comparing only the first and last operands would wrongly
    // give 1.
    EXPECT_EQ(le(1, nullptr, 3, IecTimespec{1, 0}, IecTimespec{3, 0}, IecTimespec{2, 0}), 0);
    EXPECT_EQ(le(1, nullptr, 2, IecTimespec{-1, 0}, IecTimespec{0, 0}), 1);
    // The first operand amounts to 2.5 s, yet it compares as less because its seconds field, 1, is
    // below 2.
    EXPECT_EQ(le(1, nullptr, 2, IecTimespec{1, 1500000000}, IecTimespec{2, 0}), 1); // not normalised first
    // UINT has 16 bits, so 65536 wraps to 0; the three operands of the next case add up to 131072,
    // twice 65536, and wrap to 0 too.
    EXPECT_EQ(add(1, nullptr, 2, 65535, 1), 0);
    EXPECT_EQ(add(1, nullptr, 3, 65535, 65535, 2), 0);
    EXPECT_EQ(eq(1, nullptr, 2, 5, 5), 1);
    EXPECT_EQ(eq(1, nullptr, 2, 5, 6), 0);
    EXPECT_EQ(eq(1, nullptr, 3, 5, 5, 6), 0);
    EXPECT_EQ(conj(1, nullptr, 2, 1, 2), 1); // any non-zero operand is TRUE
    EXPECT_EQ(conj(1, nullptr, 3, 1, 1, 0), 0);
}

TEST_F(Stdlib, EdgeDetectorsPulseOnceAndRetainTheirMemory) {
    R_TRIG r{};
    F_TRIG f{};
    PLC_FN(lib, R_TRIG_init__)(&r, 0);
    PLC_FN(lib, F_TRIG_init__)(&f, 0);
    EXPECT_EQ(r.M.flags, FLAG_RETAIN); // always retained
    EXPECT_EQ(r.CLK.flags, 0);
    EXPECT_EQ(r.EN.value, 1);
    auto rb = PLC_FN(lib, R_TRIG_body__);
    auto fb = PLC_FN(lib, F_TRIG_body__);
    // Both blocks see the same six executions: CLK rises at 0 and 3 and falls at 2 and 4. The
    // memory starts FALSE, so a CLK that is TRUE at the first execution already counts as a rising
    // edge.
    const IEC_BOOL clk[] = {1, 1, 0, 1, 0, 0};
    const IEC_BOOL rise[] = {1, 0, 0, 1, 0, 0};
    const IEC_BOOL fall[] = {0, 0, 1, 0, 1, 0};
    for (int i = 0; i < 6; i++) {
        r.CLK.value = clk[i];
        rb(&r);
        EXPECT_EQ(r.Q.value, rise[i]) << i;
        f.CLK.value = clk[i];
        fb(&f);
        EXPECT_EQ(f.Q.value, fall[i]) << i;
    }
    F_TRIG cold{};
    PLC_FN(lib, F_TRIG_init__)(&cold, 0);
    fb(&cold); // CLK FALSE at the first execution: a falling-edge pulse after a cold start
    EXPECT_EQ(cold.Q.value, 1);
}

TEST_F(Stdlib, DisabledBlockChangesOnlyEnoAndKeepsItsEdgeMemory) {
    R_TRIG r{};
    PLC_FN(lib, R_TRIG_init__)(&r, 0);
    auto rb = PLC_FN(lib, R_TRIG_body__);
    r.CLK.value = 1;
    rb(&r);
    r.EN.value = 0;
    r.CLK.value = 0;
    rb(&r);
    EXPECT_EQ(r.ENO.value, 0);
    EXPECT_EQ(r.Q.value, 1); // outputs freeze
    EXPECT_EQ(r.M.value, 1);
    r.EN.value = 1;
    // CLK went low only while the block was disabled, so M still holds 1 and this is no new edge.
    // Had M followed CLK during the freeze, Q would pulse here.
    r.CLK.value = 1;
    rb(&r);
    EXPECT_EQ(r.Q.value, 0); // compared against the memory from before the freeze
    r.EN.value = 0;
    r.ENO.flags |= FLAG_FORCE;
    r.ENO.value = 1;
    rb(&r);
    EXPECT_EQ(r.ENO.value, 1); // a forced ENO stays
}

TEST_F(Stdlib, InitSetsValuesWhateverTheFlagsAndOnlyAddsBits) {
    CTD c{};
    // Flags and a value are planted before the init call to show that it overwrites the value even
    // of a forced cell, yet keeps the flag bits already there.
    c.CV.flags = FLAG_FORCE | FLAG_DEBUG;
    c.CV.value = 99;
    PLC_FN(lib, CTD_init__)(&c, 0);
    EXPECT_EQ(c.CV.value, 0);
    EXPECT_EQ(c.CV.flags, FLAG_FORCE | FLAG_DEBUG);
    EXPECT_EQ(c.CD_EDGE.M.flags, FLAG_RETAIN);
    EXPECT_EQ(c.PV.flags, 0);
    TON t{};
    PLC_FN(lib, TON_init__)(&t, 1);
    const uint8_t *cells[] = {&t.EN.flags, &t.ENO.flags, &t.IN.flags, &t.PT.flags, &t.Q.flags, &t.ET.flags,
                              &t.PHASE.flags, &t.LAST_IN.flags, &t.NOW_TIME.flags, &t.STARTED_AT.flags};
    for (const uint8_t *flags : cells) EXPECT_EQ(*flags, FLAG_RETAIN);
    CTD r{};
    PLC_FN(lib, CTD_init__)(&r, 1);
    // The retain argument reaches the nested edge detector as well; with 0, only its M was
    // retained.
    EXPECT_EQ(r.CD_EDGE.CLK.flags, FLAG_RETAIN);
    EXPECT_EQ(r.Q.flags, FLAG_RETAIN);
}

// Runs a TON over scans 20 ms apart; returns the execution (from 0) at which Q first rose.
int ton_rise(Stdlib &s, TON &t, IecTimespec pt, int executions) {
    auto body = PLC_FN(s.lib, TON_body__);
    t.PT.value = pt;
    t.IN.value = 1;
    for (int i = 0; i < executions; i++) {
        // Splits the milliseconds so that the nanoseconds stay below one second: execution 3 runs
        // at {1000, 60000000}, execution 50 at {1001, 0}.
        s.now = IecTimespec{1000 + (i * 20) / 1000, ((i * 20) % 1000) * 1000000};
        body(&t);
        // Returning at once leaves the timer as it was at the rising scan, for the caller to check
        // ET and PHASE.
        if (t.Q.value) return i;
    }
    return -1;
}

TEST_F(Stdlib, OnDelayTimerRisesAtTheFirstScanPastItsDeadline) {
    struct Case { IecTimespec pt; int rises_at; };
    // Timing starts at execution 0, which does not test the deadline, so even a zero or negative
    // PT rises at 1. Reaching the deadline exactly is enough: 100 scans of 20 ms make 2 s. For 30
    // ms, 20 ms is too early and 40 ms is the first scan past it.
    const Case cases[] = {{{2, 0}, 100}, {{0, 0}, 1}, {{-1, 0}, 1}, {{0, 30000000}, 2}};
    for (const Case &c : cases) {
        TON t{};
        PLC_FN(lib, TON_init__)(&t, 0);
        EXPECT_EQ(ton_rise(*this, t, c.pt, 200), c.rises_at) << c.pt.tv_sec << "s " << c.pt.tv_nsec;
        // ET ends at PT itself, not at the measured time: 30 ms in the last case, though 40 ms had
        // passed.
        EXPECT_TRUE(same(t.ET.value, c.pt));
        EXPECT_EQ(t.PHASE.value, 2);
    }
}

TEST_F(Stdlib, OnDelayTimerResetsOnASingleFalseExecutionAndNeedsARisingEdge) {
    auto body = PLC_FN(lib, TON_body__);
    TON t{};
    PLC_FN(lib, TON_init__)(&t, 0);
    t.PT.value = {2, 0};
    t.IN.value = 1;
    now = {10, 0};
    body(&t);
    EXPECT_EQ(t.PHASE.value, 1);
    EXPECT_TRUE(same(t.STARTED_AT.value, {10, 0}));
    EXPECT_TRUE(same(t.ET.value, {0, 0})); // not written when timing starts
    now = {11, 500000000};
    body(&t);
    EXPECT_TRUE(same(t.ET.value, {1, 500000000}));
    t.IN.value = 0;
    now = {11, 520000000};
    body(&t);
    EXPECT_EQ(t.PHASE.value, 0);
    EXPECT_TRUE(same(t.ET.value, {0, 0}));
    t.IN.value = 1;
    now = {11, 540000000};
    body(&t);
    EXPECT_EQ(t.PHASE.value, 1);
    EXPECT_TRUE(same(t.STARTED_AT.value, {11, 540000000}));
    // 2.46 s after the restart at 11.54 s, so the 2 s deadline has passed.
    now = {14, 0};
    body(&t);
    EXPECT_EQ(t.Q.value, 1);
    t.PT.flags |= FLAG_FORCE; // a forced input is read as it stands
    body(&t);
    EXPECT_EQ(t.Q.value, 1); // elapsed stays elapsed while IN holds
    // IN TRUE already at init time of a new timing does not restart it without a falling edge.
    TON held{};
    PLC_FN(lib, TON_init__)(&held, 0);
    held.LAST_IN.value = 1;
    held.IN.value = 1;
    body(&held);
    EXPECT_EQ(held.PHASE.value, 0);
}

TEST_F(Stdlib, ForcedOutputIsNotWrittenWhileTheRestMovesOn) {
    auto body = PLC_FN(lib, TON_body__);
    TON t{};
    PLC_FN(lib, TON_init__)(&t, 0);
    // The force covers this one cell: Q keeps its initial 0 while PHASE still advances to 2.
    t.Q.flags |= FLAG_FORCE;
    t.PT.value = {0, 0};
    t.IN.value = 1;
    now = {1, 0};
    body(&t);
    now = {1, 20000000};
    body(&t);
    EXPECT_EQ(t.Q.value, 0);
    EXPECT_EQ(t.PHASE.value, 2);
    EXPECT_TRUE(same(t.NOW_TIME.value, {1, 20000000}));
}

TEST_F(Stdlib, DownCounterLoadsCountsAndStopsAtZero) {
    auto body = PLC_FN(lib, CTD_body__);
    CTD c{};
    PLC_FN(lib, CTD_init__)(&c, 0);
    body(&c);
    EXPECT_EQ(c.Q.value, 1); // CV 0 after init
    c.PV.value = 3;
    c.LD.value = 1;
    c.CD.value = 1; // an edge while loading is used up
    body(&c);
    EXPECT_EQ(c.CV.value, 3);
    EXPECT_EQ(c.Q.value, 0);
    c.LD.value = 0;
    // CV drops only where CD goes from 0 to 1, at steps 1, 4 and 6; CD held TRUE at step 2 counts
    // nothing. The edge at step 8 finds CV at 0 and leaves it there.
    const IEC_BOOL cd[] = {0, 1, 1, 0, 1, 0, 1, 0, 1};
    const IEC_INT cv[] = {3, 2, 2, 2, 1, 1, 0, 0, 0};
    for (int i = 0; i < 9; i++) {
        c.CD.value = cd[i];
        body(&c);
        EXPECT_EQ(c.CV.value, cv[i]) << i;
        EXPECT_EQ(c.Q.value, cv[i] <= 0) << i;
    }
    c.PV.value = -2;
    c.LD.value = 1;
    body(&c);
    c.LD.value = 0;
    c.CD.value = 1;
    body(&c);
    EXPECT_EQ(c.CV.value, -2); // a negative value is never decremented
    EXPECT_EQ(c.Q.value, 1);
}

} // namespace
