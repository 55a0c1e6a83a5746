// program_model_test.cpp - each program against its reference model over long seeded random scans.
//
// Inputs flip at random; now and then any other cell is forced to a random value for a while
// (directly or through RegisterDebugVariable) and released, and all forces are sometimes reset.
// After every scan every entry of the table, value and flags, must equal the model's.
#include "program_compare.h"

#include <random>

using namespace plc_test;

namespace {

struct Drive {
    const char *deliverable;
    std::vector<double> flip; // per input, chance of a flip in a scan
    const char *goal;         // a pulse that must happen now and then, so the runs really run
    int goals_at_least;
};

const std::vector<Drive> drives = {
    {"app_kestrel", {1.0 / 150}, "LOOP_END", 8},
    {"app_heron", {1.0 / 150}, "LOOP_END", 8},
    {"app_plover", {1.0 / 150, 1.0 / 60}, "LOOP_END", 8},
    {"app_wren", {0.3, 0.1, 0.1, 0.1}, "EVALUATE", 500},
};

const model::Program &program_of(const char *deliverable) {
    for (const model::Program &p : model::programs())
        if (strcmp(p.deliverable, deliverable) == 0) return p;
    return model::programs()[0];
}

model::Cell random_value(std::mt19937 &rng, model::Kind kind) {
    static const int32_t ms[] = {-300, 0, 20, 40, 1000, 2000, 2500};
    model::Cell c;
    switch (kind) {
    case model::BOOL: c.v = int32_t(rng() % 2); break;
    case model::SINT: c.v = int32_t(rng() % 4); break;
    case model::INT: c.v = int32_t(rng() % 10) - 3; break;
    case model::TIME: {
        int32_t t = ms[rng() % 7];
        c.v = t / 1000;
        c.ns = (t % 1000) * 1000000;
        break;
    }
    }
    return c;
}

void PrintTo(const Drive &d, std::ostream *os) { *os << d.deliverable; }

struct Held {
    int index, until;
};

class ProgramModel : public ::testing::TestWithParam<std::tuple<Drive, uint32_t>> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Seeds, ProgramModel, ::testing::Combine(::testing::ValuesIn(drives), ::testing::Values(1u, 2u, 3u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).deliverable) + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_P(ProgramModel, EveryCellMatchesTheModelAfterEveryScan) {
    const auto &[drive, seed] = GetParam();
    const model::Program &program = program_of(drive.deliverable);
    ProgramRun run(drive.deliverable);
    ASSERT_NE(run.lib.handle, nullptr);
    auto reset = PLC_FN(run.lib, ResetDebugVariables);
    run.boot();
    model::State m = program.layout();
    program.init(m, false);
    ASSERT_TRUE(same_cells(run, m, 0));

    std::mt19937 rng(seed * 7919u + uint32_t(drive.goal[0]) + uint32_t(m.c.size()));
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::vector<int> inputs;
    for (const char *name : program.inputs) inputs.push_back(run.index(name));
    std::vector<Held> held;
    int goal = run.index(drive.goal), goals = 0;

    // Forces one cell in both, as the host would: through the debugger or by hand.
    auto force = [&](int i, model::Cell value, bool registered) {
        const DbgVarDesc &d = run.desc[i];
        CellValue v{value.v, value.ns};
        if (registered) {
            run.register_force(m.name[i].c_str(), v);
            m.c[i].flags |= FLAG_DEBUG | FLAG_FORCE;
        } else {
            write_cell(d, v);
            cell_flags(d) |= FLAG_FORCE;
            m.c[i].flags |= FLAG_FORCE;
        }
        m.c[i].v = value.v;
        m.c[i].ns = value.ns;
    };

    for (int scan = 1; scan <= 60000; scan++) {
        for (size_t k = 0; k < inputs.size(); k++)
            if (chance(rng) < drive.flip[k]) force(inputs[k], model::Cell{!m.b(inputs[k]), 0, 0}, rng() % 2 == 0);
        if (held.size() < 2 && chance(rng) < 0.004) {
            int i = int(rng() % m.c.size());
            force(i, random_value(rng, m.kind[i]), rng() % 2 == 0);
            held.push_back({i, scan + 1 + int(rng() % 80)});
        }
        for (size_t h = 0; h < held.size();) {
            if (held[h].until == scan) {
                run.unforce(m.name[held[h].index].c_str());
                m.c[held[h].index].flags &= uint8_t(~FLAG_FORCE);
                held.erase(held.begin() + long(h));
            } else {
                h++;
            }
        }
        if (chance(rng) < 0.0005) {
            reset();
            for (model::Cell &c : m.c) c.flags &= uint8_t(~(FLAG_DEBUG | FLAG_FORCE));
            held.clear();
        }
        m.now = {run.next_sample.tv_sec, run.next_sample.tv_nsec};
        run.step();
        program.body(m);
        ASSERT_TRUE(same_cells(run, m, scan)) << "seed " << seed;
        goals += m.b(goal);
    }
    EXPECT_GE(goals, drive.goals_at_least) << drive.goal << " too rare: the inputs did not exercise the program";
}
