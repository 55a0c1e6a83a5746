// align_realtime_test.cpp - a real 100 ms sync source: the scans settle at the wanted phase and follow a change.
#include "sync_source.h"

using namespace plc_test;

namespace {

// How many phase errors (ns) lie within [low, high].
int count_within(const std::vector<int64_t> &errors, int64_t low, int64_t high) {
    int n = 0;
    for (int64_t e : errors) n += e >= low && e <= high;
    return n;
}

// Ten calibration events, then 18 alignment events at 25 % and 18 at 75 %: without alignment
// the scans would keep one fixed offset to the events, which cannot be near both wanted phases.
TEST(AlignRealtime, ScansHoldThePhaseOfA100msSyncSource) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    SyncRun run;
    run.phases.assign(18, 25);
    run.phases.resize(36, 75);
    SyncResult r = run_sync_source(lib, run);
    PLC_FN(lib, stopPLC)();
    lib.close();

    EXPECT_NEAR(double(r.tsync), 100e6, 1e6);
    ASSERT_GT(r.nticks, 0) << "Tsync " << r.tsync;
    ASSERT_EQ(r.events.size(), 36u);
    // The millisecond clock leaves a dead band: with the events just after a millisecond
    // boundary, a tick may settle to begin up to about 4 ms earlier than wanted (5 ms or 15 ms
    // before the event). Two late wake-ups in eight are tolerated; without alignment the scans
    // could not be near both phases at all.
    // Under Wine the timer's wake-ups go through the server and spread by a few more ms.
    const int64_t low = on_windows ? -4000000 : -2000000, high = on_windows ? 7000000 : 5000000;
    for (size_t from : {10u, 28u}) {
        std::vector<int64_t> errors = phase_errors(r, from, from + 8, true);
        ASSERT_EQ(errors.size(), 8u) << "the observer missed scans";
        std::string seen;
        for (int64_t e : errors) seen += std::to_string(e / 1000) + " us, ";
        EXPECT_GE(count_within(errors, low, high), 6) << "phase " << r.events[from].phase << " %: " << seen;
    }
}

} // namespace
