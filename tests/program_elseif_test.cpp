// program_elseif_test.cpp - app_wren's ELSEIF cycles: the exclusive choice, timing of the
// conditions, lost and kept trigger edges, and forced branch outputs.
//
// Scan K is the first with TRIGGER TRUE. Every watched variable is checked after every scan.
#include "program_harness.h"

using namespace plc_test;

namespace {

constexpr int K = 5;

const char *const branch_name[] = {"BRANCH_1", "BRANCH_2", "BRANCH_3", "BRANCH_ELSE"};

const std::vector<const char *> watched = {"BUSY",        "CLEAR",       "FINISH",   "EVALUATE", "COND_1_COPY",
                                           "COND_2_COPY", "COND_3_COPY", "BRANCH_1", "BRANCH_2", "BRANCH_3",
                                           "BRANCH_ELSE"};

// A cycle from the trigger edge in scan k: CLEAR clears `previous` (-1: none was set), EVALUATE
// sets `chosen` (-1: none) a scan later, FINISH, then idle.
std::vector<Change> cycle(int k, int chosen, int previous = -1) {
    std::vector<Change> c = {{k, "BUSY", 1},         {k, "CLEAR", 1},          {k + 1, "CLEAR", 0},
                             {k + 1, "EVALUATE", 1}, {k + 2, "EVALUATE", 0},   {k + 2, "FINISH", 1},
                             {k + 3, "BUSY", 0},     {k + 3, "FINISH", 0}};
    if (previous >= 0) c.push_back({k, branch_name[previous], 0});
    if (chosen >= 0) c.push_back({k + 1, branch_name[chosen], 1});
    return c;
}

// Forces the three conditions in scan `scan`; the copies follow in the same scan.
void conditions(Case &c, int scan, int c1, int c2, int c3) {
    drive(c, "COND_1", "COND_1_COPY", {{scan, c1}});
    drive(c, "COND_2", "COND_2_COPY", {{scan, c2}});
    drive(c, "COND_3", "COND_3_COPY", {{scan, c3}});
}

Case make(std::string name, std::initializer_list<std::pair<int, int>> trigger,
          std::initializer_list<std::vector<Change>> cycles, int last) {
    Case c{std::move(name), {}, {}, last};
    drive(c, "TRIGGER", nullptr, trigger);
    for (const auto &cy : cycles) expect(c, cy);
    return c;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    // All eight combinations: the first TRUE condition in the order 1, 2, 3 wins, else BRANCH_ELSE.
    for (int bits = 0; bits < 8; bits++) {
        int c1 = bits & 1, c2 = (bits >> 1) & 1, c3 = (bits >> 2) & 1;
        int chosen = c1 ? 0 : c2 ? 1 : c3 ? 2 : 3;
        Case c = make("Conditions" + std::to_string(c1) + std::to_string(c2) + std::to_string(c3), {{K, 1}},
                      {cycle(K, chosen)}, K + 20);
        conditions(c, K - 2, c1, c2, c3);
        all.push_back(c);
    }
    {   // A change between the edge and scan K+1 counts; one after it waits for the next cycle,
        // which first clears the old output and sets the new one a scan later.
        Case before = make("ChangeInTheEvaluatingScanCounts", {{K, 1}}, {cycle(K, 1)}, K + 20);
        conditions(before, K - 2, 1, 0, 0);
        conditions(before, K + 1, 0, 1, 0);
        all.push_back(before);
        Case after = make("ChangeAfterTheEvaluatingScanWaitsForTheNextCycle", {{K, 1}, {K + 10, 0}, {K + 12, 1}},
                          {cycle(K, 0), cycle(K + 12, 1, 0)}, K + 30);
        conditions(after, K - 2, 1, 0, 0);
        conditions(after, K + 2, 0, 1, 0);
        all.push_back(after);
    }
    all.push_back(make("TriggerHeldGivesOneCycle", {{K, 1}}, {cycle(K, 3)}, K + 200));
    all.push_back(make("EdgeInTheFinishingScanIsLost", {{K, 1}, {K + 1, 0}, {K + 2, 1}}, {cycle(K, 3)}, K + 40));
    all.push_back(make("EdgeInTheIdleScanIsLost", {{K, 1}, {K + 1, 0}, {K + 3, 1}}, {cycle(K, 3)}, K + 40));
    all.push_back(make("EdgeFourScansLaterStartsACycle", {{K, 1}, {K + 1, 0}, {K + 4, 1}},
                       {cycle(K, 3), cycle(K + 4, 3, 3)}, K + 40));
    {   // TRIGGER toggled every scan: a cycle every four scans, every other edge lost.
        Case toggled{"ToggledTriggerGivesACycleEveryFourScans", {}, {}, K + 43};
        for (int s = K; s < K + 40; s++) drive(toggled, "TRIGGER", nullptr, {{s, (s - K) % 2 == 0}});
        conditions(toggled, K - 2, 0, 0, 1);
        for (int k = K; k < K + 40; k += 4) expect(toggled, cycle(k, 2, k == K ? -1 : 2));
        all.push_back(toggled);
    }
    // A forced output stays as forced, and the branches after it are not chosen while it is TRUE.
    struct Forced {
        const char *name;
        int branch, value, c1, c2, c3;
        std::vector<int> set; // the outputs TRUE after the cycle, forced one included
    };
    for (const Forced &f : std::vector<Forced>{{"Branch1ForcedTrueBlocksTheRest", 0, 1, 0, 1, 1, {0}},
                                               {"Branch2ForcedTrueLetsBranch1Through", 1, 1, 1, 0, 1, {0, 1}},
                                               {"Branch2ForcedTrueBlocksBranch3", 1, 1, 0, 0, 1, {1}},
                                               {"Branch3ForcedTrueBlocksElse", 2, 1, 0, 0, 0, {2}},
                                               {"Branch1ForcedFalseFallsThroughToElse", 0, 0, 1, 0, 0, {3}}}) {
        Case c = make(f.name, {{K, 1}}, {cycle(K, -1)}, K + 20);
        conditions(c, K - 2, f.c1, f.c2, f.c3);
        c.inputs.push_back({K - 1, branch_name[f.branch], f.value});
        if (f.value) c.changes.push_back({K - 1, branch_name[f.branch], 1});
        for (int b : f.set)
            if (b != f.branch) c.changes.push_back({K + 1, branch_name[b], 1});
        all.push_back(c);
    }
    {   // Released, the output is cleared by the next cycle and the choice is made as usual.
        Case c = make("ReleasedForcedBranchIsClearedByTheNextCycle", {{K, 1}, {K + 10, 0}, {K + 12, 1}},
                      {cycle(K, -1), cycle(K + 12, 1, 0)}, K + 30);
        conditions(c, K - 2, 0, 1, 1);
        c.inputs.insert(c.inputs.end(), {{K - 1, "BRANCH_1", 1}, {K + 10, "BRANCH_1", 0, 'U'}});
        c.changes.push_back({K - 1, "BRANCH_1", 1});
        all.push_back(c);
    }
    return all;
}

class WrenTimeline : public ::testing::TestWithParam<Case> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, WrenTimeline, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

TEST_P(WrenTimeline, ScanByScan) {
    const Case &c = GetParam();
    check_timeline("app_wren", watched, c.inputs, c.changes, c.last);
}
