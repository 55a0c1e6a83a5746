// program_forloop_test.cpp - app_kestrel's and app_heron's FORLOOP timelines, scan by scan.
//
// Scan K is the first with START TRUE. Every watched variable is checked after every scan from
// init to the case's last scan, so a table also says that nothing else changes.
#include "program_harness.h"

using namespace plc_test;

namespace {

constexpr int K = 5;

const std::vector<const char *> watched = {"START_COPY",    "LOOP_ACTIVE",      "STEP_TIMING",
                                           "STEP_DONE",     "NEXT_STEP",        "COUNT_REACHED",
                                           "LOOP_END",      "STEP_TIMER.PHASE", "LOOP_COUNTER.CV"};

// app_kestrel: a run from the START edge in scan k, the counter loaded with pv, steps of d scans.
// Each step is followed by two untimed scans; the last one ends with LOOP_END.
std::vector<Change> kestrel_run(int k, int pv = 3, int d = 100) {
    std::vector<Change> c = {{k, "LOOP_ACTIVE", 1},     {k, "STEP_TIMING", 1}, {k, "STEP_TIMER.PHASE", 1},
                             {k, "LOOP_COUNTER.CV", pv}, {k, "COUNT_REACHED", pv <= 0}};
    int n = pv > 0 ? pv : 1;
    for (int i = 1; i <= n; i++) {
        int done = k + (d + 2) * (i - 1) + d;
        c.insert(c.end(), {{done, "STEP_DONE", 1}, {done, "STEP_TIMER.PHASE", 2},
                           {done, "LOOP_COUNTER.CV", pv > 0 ? pv - i : pv}});
        if (pv > 0 && i == n) c.push_back({done, "COUNT_REACHED", 1});
        expect_step_end(c, done, i == n);
    }
    return c;
}

// app_heron: every signal reaches the next network a scan later. LOOP_ACTIVE at k+1, the load and
// STEP_TIMING at k+2, the timer at k+3; three scans between steps; LOOP_END with LOOP_ACTIVE's drop.
std::vector<Change> heron_run(int k, int pv = 3, int d = 100) {
    std::vector<Change> c = {{k + 1, "LOOP_ACTIVE", 1},
                             {k + 2, "LOOP_COUNTER.CV", pv},
                             {k + 2, "COUNT_REACHED", pv <= 0},
                             {k + 2, "STEP_TIMING", 1}};
    int n = pv > 0 ? pv : 1;
    for (int i = 1; i <= n; i++) {
        int begin = k + 3 + (d + 3) * (i - 1), done = begin + d;
        c.insert(c.end(), {{begin, "STEP_TIMER.PHASE", 1}, {done, "STEP_DONE", 1}, {done, "STEP_TIMER.PHASE", 2},
                           {done, "STEP_TIMING", 0}, {done + 1, "STEP_DONE", 0}, {done + 1, "STEP_TIMER.PHASE", 0},
                           {done + 1, "LOOP_COUNTER.CV", pv > 0 ? pv - i : pv}});
        if (pv > 0 && i == n) c.push_back({done + 1, "COUNT_REACHED", 1});
        if (i < n)
            c.insert(c.end(), {{done + 2, "NEXT_STEP", 1}, {done + 2, "STEP_TIMING", 1}, {done + 3, "NEXT_STEP", 0}});
        else
            c.insert(c.end(), {{done + 2, "LOOP_END", 1}, {done + 2, "LOOP_ACTIVE", 0}, {done + 3, "LOOP_END", 0}});
    }
    return c;
}

// The first scan after a cold start: the counter is at 0; app_heron also pulses NEXT_STEP, since
// its NEXT_EDGE runs before COUNT_REACHED is first written.
const std::vector<Change> kestrel_first = {{1, "COUNT_REACHED", 1}};
const std::vector<Change> heron_first = {{1, "COUNT_REACHED", 1}, {1, "NEXT_STEP", 1}, {2, "NEXT_STEP", 0}};

Case make(const char *name, std::initializer_list<std::pair<int, int>> start, const std::vector<Change> &first,
          std::initializer_list<std::vector<Change>> runs, int last) {
    Case c{name, {}, first, last};
    drive(c, "START", "START_COPY", start);
    for (const auto &r : runs) expect(c, r);
    return c;
}

std::vector<Case> kestrel_cases() {
    std::vector<Case> all = {
        make("OneRunThenNoneWhileStartHeld", {{K, 1}}, kestrel_first, {kestrel_run(K)}, K + 700),
        make("StartFallingAndRisingDuringARunChangesNothing", {{K, 1}, {K + 10, 0}, {K + 150, 1}, {K + 200, 0}},
             kestrel_first, {kestrel_run(K)}, K + 500),
        make("EdgeInTheScanAfterLoopEndIsLost", {{K, 1}, {K + 10, 0}, {K + 306, 1}, {K + 400, 0}, {K + 410, 1}},
             kestrel_first, {kestrel_run(K), kestrel_run(K + 410)}, K + 730),
        make("EdgeTwoScansAfterLoopEndStartsARun", {{K, 1}, {K + 10, 0}, {K + 307, 1}}, kestrel_first,
             {kestrel_run(K), kestrel_run(K + 307)}, K + 620),
    };
    // Forced preset and step time: the program's own writes of 3 and T#2s are skipped.
    for (auto [name, pv] : {std::pair{"PresetForcedTo5", 5}, {"PresetForcedTo1", 1}, {"PresetForcedTo0", 0},
                            {"PresetForcedNegative", -2}}) {
        Case c = make(name, {{K, 1}}, kestrel_first, {kestrel_run(K, pv)}, K + 5 * 102 + 50);
        c.inputs.push_back({2, "LOOP_COUNTER.PV", pv});
        all.push_back(c);
    }
    for (auto [name, ms] : {std::pair{"StepTimeForcedTo1s", 1000}, {"StepTimeForcedTo0", 0}}) {
        Case c = make(name, {{K, 1}}, kestrel_first, {kestrel_run(K, 3, ms / 20 > 0 ? ms / 20 : 1)}, K + 400);
        c.inputs.push_back({2, "STEP_TIMER.PT", ms});
        all.push_back(c);
    }
    // LOOP_END forced during step 1: LOOP_ACTIVE drops in the next scan, the timer resets, the run
    // is abandoned (the counter keeps 3); released, LOOP_END clears, and a new edge starts afresh.
    Case forced = make("LoopEndForcedAbandonsTheRun", {{K, 1}, {K + 65, 0}, {K + 70, 1}}, kestrel_first,
                       {{{K, "LOOP_ACTIVE", 1}, {K, "STEP_TIMING", 1}, {K, "STEP_TIMER.PHASE", 1}, {K, "LOOP_COUNTER.CV", 3},
                         {K, "COUNT_REACHED", 0}, {K + 50, "LOOP_END", 1}, {K + 50, "LOOP_ACTIVE", 0},
                         {K + 50, "STEP_TIMING", 0}, {K + 50, "STEP_TIMER.PHASE", 0}, {K + 60, "LOOP_END", 0}},
                        kestrel_run(K + 70)},
                       K + 400);
    forced.inputs.insert(forced.inputs.end(), {{K + 50, "LOOP_END", 1}, {K + 60, "LOOP_END", 0, 'U'}});
    all.push_back(forced);
    return all;
}

// app_heron's run written out scan by scan, independent of heron_run.
const std::vector<Change> heron_listed = {
    {K + 1, "LOOP_ACTIVE", 1},       {K + 2, "LOOP_COUNTER.CV", 3},   {K + 2, "COUNT_REACHED", 0},
    {K + 2, "STEP_TIMING", 1},       {K + 3, "STEP_TIMER.PHASE", 1},  // step 1
    {K + 103, "STEP_DONE", 1},       {K + 103, "STEP_TIMING", 0},     {K + 103, "STEP_TIMER.PHASE", 2},
    {K + 104, "STEP_DONE", 0},       {K + 104, "STEP_TIMER.PHASE", 0}, {K + 104, "LOOP_COUNTER.CV", 2},
    {K + 105, "NEXT_STEP", 1},       {K + 105, "STEP_TIMING", 1},     {K + 106, "NEXT_STEP", 0},
    {K + 106, "STEP_TIMER.PHASE", 1}, // step 2
    {K + 206, "STEP_DONE", 1},       {K + 206, "STEP_TIMING", 0},     {K + 206, "STEP_TIMER.PHASE", 2},
    {K + 207, "STEP_DONE", 0},       {K + 207, "STEP_TIMER.PHASE", 0}, {K + 207, "LOOP_COUNTER.CV", 1},
    {K + 208, "NEXT_STEP", 1},       {K + 208, "STEP_TIMING", 1},     {K + 209, "NEXT_STEP", 0},
    {K + 209, "STEP_TIMER.PHASE", 1}, // step 3
    {K + 309, "STEP_DONE", 1},       {K + 309, "STEP_TIMING", 0},     {K + 309, "STEP_TIMER.PHASE", 2},
    {K + 310, "STEP_DONE", 0},       {K + 310, "STEP_TIMER.PHASE", 0}, {K + 310, "LOOP_COUNTER.CV", 0},
    {K + 310, "COUNT_REACHED", 1},   {K + 311, "LOOP_END", 1},        {K + 311, "LOOP_ACTIVE", 0},
    {K + 312, "LOOP_END", 0},
};

std::vector<Case> heron_cases() {
    std::vector<Case> all = {
        make("OneRunAsListed", {{K, 1}}, heron_first, {heron_listed}, K + 330),
        make("OneRunThenNoneWhileStartHeld", {{K, 1}}, heron_first, {heron_run(K)}, K + 700),
        make("EdgesUpToTheScanBeforeLoopEndChangeNothing",
             {{K, 1}, {K + 10, 0}, {K + 150, 1}, {K + 200, 0}, {K + 310, 1}, {K + 320, 0}}, heron_first,
             {heron_run(K)}, K + 600),
        make("EdgeInTheScanOfLoopEndStartsARun", {{K, 1}, {K + 10, 0}, {K + 311, 1}}, heron_first,
             {heron_run(K), heron_run(K + 311)}, K + 640),
        make("EdgeInTheScanAfterLoopEndStartsARun", {{K, 1}, {K + 10, 0}, {K + 312, 1}}, heron_first,
             {heron_run(K), heron_run(K + 312)}, K + 640),
    };
    for (auto [name, pv] : {std::pair{"PresetForcedTo5", 5}, {"PresetForcedTo1", 1}, {"PresetForcedTo0", 0},
                            {"PresetForcedNegative", -2}}) {
        Case c = make(name, {{K, 1}}, heron_first, {heron_run(K, pv)}, K + 5 * 103 + 50);
        c.inputs.push_back({2, "LOOP_COUNTER.PV", pv});
        all.push_back(c);
    }
    for (auto [name, ms] : {std::pair{"StepTimeForcedTo1s", 1000}, {"StepTimeForcedTo0", 0}}) {
        Case c = make(name, {{K, 1}}, heron_first, {heron_run(K, 3, ms / 20 > 0 ? ms / 20 : 1)}, K + 400);
        c.inputs.push_back({2, "STEP_TIMER.PT", ms});
        all.push_back(c);
    }
    // Forced in step 1: LOOP_ACTIVE drops in that scan's last networks, STEP_TIMING a scan later,
    // and the timer resets the scan after; released, LOOP_END clears in the next scan.
    Case forced = make("LoopEndForcedAbandonsTheRun", {{K, 1}, {K + 65, 0}, {K + 70, 1}}, heron_first,
                       {{{K + 1, "LOOP_ACTIVE", 1}, {K + 2, "LOOP_COUNTER.CV", 3}, {K + 2, "COUNT_REACHED", 0},
                         {K + 2, "STEP_TIMING", 1}, {K + 3, "STEP_TIMER.PHASE", 1}, {K + 50, "LOOP_END", 1},
                         {K + 50, "LOOP_ACTIVE", 0}, {K + 51, "STEP_TIMING", 0}, {K + 52, "STEP_TIMER.PHASE", 0},
                         {K + 60, "LOOP_END", 0}},
                        heron_run(K + 70)},
                       K + 420);
    forced.inputs.insert(forced.inputs.end(), {{K + 50, "LOOP_END", 1}, {K + 60, "LOOP_END", 0, 'U'}});
    all.push_back(forced);
    return all;
}

class KestrelTimeline : public ::testing::TestWithParam<Case> {};
class HeronTimeline : public ::testing::TestWithParam<Case> {};

auto case_name = [](const auto &info) { return info.param.name; };

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, KestrelTimeline, ::testing::ValuesIn(kestrel_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Cases, HeronTimeline, ::testing::ValuesIn(heron_cases()), case_name);

TEST_P(KestrelTimeline, ScanByScan) {
    const Case &c = GetParam();
    check_timeline("app_kestrel", watched, c.inputs, c.changes, c.last);
}

TEST_P(HeronTimeline, ScanByScan) {
    const Case &c = GetParam();
    check_timeline("app_heron", watched, c.inputs, c.changes, c.last);
}
