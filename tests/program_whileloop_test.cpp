// program_whileloop_test.cpp - app_plover's WHILELOOP timelines: EXIT_COND, edges and forcing.
//
// Scan K is the first with START TRUE. EXIT_COND is looked at only in the scan after a step's
// STEP_DONE; every watched variable is checked after every scan.
#include "program_harness.h"

using namespace plc_test;

namespace {

constexpr int K = 5;

const std::vector<const char *> watched = {"START_COPY", "LOOP_ACTIVE", "STEP_TIMING",      "STEP_DONE",
                                           "NEXT_STEP",  "LOOP_END",    "STEP_TIMER.PHASE", "ACTIVE_EDGE.Q"};

// A run from the START edge in scan k that ends after n steps of d scans; step i begins in scan
// k + (d + 2)(i - 1) and is looked at d + 1 scans later.
std::vector<Change> plover_run(int k, int n, int d = 100) {
    std::vector<Change> c = {{k, "LOOP_ACTIVE", 1},      {k, "STEP_TIMING", 1},      {k, "STEP_TIMER.PHASE", 1},
                             {k, "ACTIVE_EDGE.Q", 1},    {k + 1, "ACTIVE_EDGE.Q", 0}};
    for (int i = 1; i <= n; i++) {
        int done = k + (d + 2) * (i - 1) + d;
        c.insert(c.end(), {{done, "STEP_DONE", 1}, {done, "STEP_TIMER.PHASE", 2}});
        expect_step_end(c, done, i == n);
    }
    return c;
}

// The scan in which EXIT_COND is looked at after step i of a run that began in scan k.
constexpr int look(int k, int i, int d = 100) { return k + (d + 2) * (i - 1) + d + 1; }

// The first scan pulses NEXT_STEP: NEXT_EDGE starts with M FALSE.
const std::vector<Change> first = {{1, "NEXT_STEP", 1}, {2, "NEXT_STEP", 0}};

Case make(const char *name, std::initializer_list<std::pair<int, int>> start,
          std::initializer_list<std::pair<int, int>> exit_cond, std::initializer_list<std::vector<Change>> runs,
          int last) {
    Case c{name, {}, first, last};
    drive(c, "START", "START_COPY", start);
    drive(c, "EXIT_COND", nullptr, exit_cond);
    for (const auto &r : runs) expect(c, r);
    return c;
}

std::vector<Case> cases() {
    std::vector<Case> all = {
        make("ExitAtTheEdgePreventsTheRunForGood", {{K, 1}}, {{K, 1}, {K + 5, 0}}, {}, K + 400),
        make("ExitAfterTheFirstStepEndsTheRun", {{K, 1}}, {{look(K, 1), 1}, {look(K, 1) + 1, 0}},
             {plover_run(K, 1)}, K + 400),
        make("ExitFromTheScanAfterOnEndsItAfterTwo", {{K, 1}}, {{look(K, 1) + 1, 1}}, {plover_run(K, 2)}, K + 500),
        make("ExitDuringAStepOnlyHasNoEffect", {{K, 1}}, {{K + 20, 1}, {K + 100, 0}, {look(K, 2), 1}},
             {plover_run(K, 2)}, K + 500),
        make("NoExitRunsOn", {{K, 1}}, {}, {plover_run(K, 6)}, look(K, 6) - 1),
        make("EdgesDuringAndAtTheEndChangeNothing", {{K, 1}, {K + 10, 0}, {K + 50, 1}, {K + 60, 0}, {look(K, 1), 1}},
             {{look(K, 1), 1}, {look(K, 1) + 1, 0}}, {plover_run(K, 1)}, K + 400),
        make("EdgeInTheScanAfterLoopEndIsLost", {{K, 1}, {K + 10, 0}, {look(K, 1) + 1, 1}},
             {{look(K, 1), 1}, {look(K, 1) + 1, 0}}, {plover_run(K, 1)}, K + 400),
        make("EdgeTwoScansAfterLoopEndStartsARun", {{K, 1}, {K + 10, 0}, {look(K, 1) + 2, 1}},
             {{look(K, 1), 1}, {look(K, 1) + 1, 0}, {look(look(K, 1) + 2, 1), 1}, {look(look(K, 1) + 2, 1) + 1, 0}},
             {plover_run(K, 1), plover_run(look(K, 1) + 2, 1)}, K + 500),
    };
    // A forced step time: every step lasts it, the program's write of T#2s is skipped.
    Case pt = make("StepTimeForcedTo1s", {{K, 1}}, {{look(K, 2, 50), 1}}, {plover_run(K, 2, 50)}, K + 300);
    pt.inputs.push_back({2, "STEP_TIMER.PT", 1000});
    all.push_back(pt);
    // LOOP_END forced during step 1: LOOP_ACTIVE drops in the next scan and the timer resets;
    // released, LOOP_END clears, and a new edge starts a new run.
    Case forced = make("LoopEndForcedEndsTheRun", {{K, 1}, {K + 65, 0}, {K + 70, 1}},
                       {{look(K + 70, 1), 1}, {look(K + 70, 1) + 1, 0}},
                       {{{K, "LOOP_ACTIVE", 1}, {K, "STEP_TIMING", 1}, {K, "STEP_TIMER.PHASE", 1}, {K, "ACTIVE_EDGE.Q", 1},
                         {K + 1, "ACTIVE_EDGE.Q", 0}, {K + 50, "LOOP_END", 1}, {K + 50, "LOOP_ACTIVE", 0},
                         {K + 50, "STEP_TIMING", 0}, {K + 50, "STEP_TIMER.PHASE", 0}, {K + 60, "LOOP_END", 0}},
                        plover_run(K + 70, 1)},
                       K + 300);
    forced.inputs.insert(forced.inputs.end(), {{K + 50, "LOOP_END", 1}, {K + 60, "LOOP_END", 0, 'U'}});
    all.push_back(forced);
    return all;
}

class PloverTimeline : public ::testing::TestWithParam<Case> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, PloverTimeline, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

TEST_P(PloverTimeline, ScanByScan) {
    const Case &c = GetParam();
    check_timeline("app_plover", watched, c.inputs, c.changes, c.last);
}
