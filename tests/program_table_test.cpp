// program_table_test.cpp - the four programs' tables, initial state, blocks carried, and restart.
#include "program_compare.h"

#include <set>

using namespace plc_test;

namespace {

struct Shape {
    const char *deliverable;
    uint32_t entries, bytes, retained_bytes;
    std::vector<const char *> present; // operations the program needs
    std::vector<const char *> absent;  // blocks and programs it must not carry
};

const std::vector<Shape> &shapes() {
    static const std::vector<Shape> all = {
        {"app_kestrel", 60, 90, 7,
         {"FORLOOP_init__", "FORLOOP_body__", "R_TRIG_init__", "R_TRIG_body__", "F_TRIG_init__", "F_TRIG_body__",
          "TON_init__", "TON_body__", "CTD_init__", "CTD_body__", "LE_TIME"},
         {"WHILELOOP_init__", "WHILELOOP_body__", "ELSEIF_init__", "ELSEIF_body__"}},
        {"app_heron", 60, 90, 7,
         {"FORLOOP_init__", "FORLOOP_body__", "R_TRIG_init__", "R_TRIG_body__", "F_TRIG_init__", "F_TRIG_body__",
          "TON_init__", "TON_body__", "CTD_init__", "CTD_body__", "LE_TIME"},
         {"WHILELOOP_init__", "WHILELOOP_body__", "ELSEIF_init__", "ELSEIF_body__"}},
        {"app_plover", 38, 66, 4,
         {"WHILELOOP_init__", "WHILELOOP_body__", "R_TRIG_init__", "R_TRIG_body__", "F_TRIG_init__", "F_TRIG_body__",
          "TON_init__", "TON_body__", "LE_TIME"},
         {"CTD_init__", "CTD_body__", "FORLOOP_init__", "FORLOOP_body__", "ELSEIF_init__", "ELSEIF_body__"}},
        {"app_wren", 40, 40, 5,
         {"ELSEIF_init__", "ELSEIF_body__", "R_TRIG_init__", "R_TRIG_body__"},
         {"TON_init__", "TON_body__", "LE_TIME", "CTD_init__", "CTD_body__", "F_TRIG_init__", "F_TRIG_body__",
          "FORLOOP_init__", "FORLOOP_body__", "WHILELOOP_init__", "WHILELOOP_body__"}},
    };
    return all;
}

const model::Program &program_of(const char *deliverable) {
    for (const model::Program &p : model::programs())
        if (strcmp(p.deliverable, deliverable) == 0) return p;
    ADD_FAILURE() << "no model of " << deliverable;
    return model::programs()[0];
}

const char *program_type(const char *deliverable) {
    std::string d = deliverable;
    return d == "app_plover" ? "WHILELOOP" : d == "app_wren" ? "ELSEIF" : "FORLOOP";
}

class ProgramTable : public ::testing::TestWithParam<Shape> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Deliverables, ProgramTable, ::testing::ValuesIn(shapes()),
                         [](const auto &info) { return std::string(info.param.deliverable); });

// Record order, type codes and sizes of every entry; the cells lie in the program instance in order.
TEST_P(ProgramTable, EntriesFollowTheRecordWithTheirTypeCodes) {
    const Shape &shape = GetParam();
    ProgramRun run(shape.deliverable);
    ASSERT_NE(run.lib.handle, nullptr);
    model::State m = program_of(shape.deliverable).layout();
    ASSERT_EQ(run.count, shape.entries);
    ASSERT_EQ(m.c.size(), shape.entries);
    EXPECT_EQ(PLC_VAR(run.lib, debug_buffer_size), shape.bytes);
    uint32_t bytes = 0;
    const uint8_t *previous = nullptr;
    const uint8_t *instance = static_cast<const uint8_t *>(run.lib.sym("RES0__INSTANCE0"));
    for (uint32_t i = 0; i < run.count; i++) {
        SCOPED_TRACE(m.name[i]);
        EXPECT_STREQ(run.info[i].name, m.name[i].c_str()) << "entry " << i;
        EXPECT_EQ(run.desc[i].type, model::kind_code[m.kind[i]]) << "entry " << i;
        bytes += PLC_FN(run.lib, TypeCodeSize)(run.desc[i].type);
        const uint8_t *cell = static_cast<const uint8_t *>(run.desc[i].cell);
        if (i == 0) {
            EXPECT_EQ(cell, instance);
        }
        if (previous) {
            EXPECT_GT(cell, previous);
        }
        previous = cell;
    }
    EXPECT_EQ(bytes, shape.bytes);
}

// Only the blocks the program uses are carried: a missing operation is missing from the exports.
TEST_P(ProgramTable, CarriesExactlyTheBlocksItsProgramUses) {
    const Shape &shape = GetParam();
    ProgramRun run(shape.deliverable);
    ASSERT_NE(run.lib.handle, nullptr);
    for (const char *name : shape.present) EXPECT_NE(run.lib.find(name), nullptr) << name;
    for (const char *name : shape.absent) EXPECT_EQ(run.lib.find(name), nullptr) << name;
    for (const char *name : {"config_init__", "config_run__", "RES0_init__", "RES0_run__", "TASK0"})
        EXPECT_NE(run.lib.find(name), nullptr) << name;
    EXPECT_EQ(PLC_VAR(run.lib, common_ticktime__), 20000000u);
    EXPECT_EQ(PLC_VAR(run.lib, greatest_tick_count__), 0u);
}

// After start every cell holds its initial value and only the edge memories are retained;
// TASK0 is 0 until the first scan and 1 in every scan after, whatever the tick.
TEST_P(ProgramTable, InitialStateAndTask) {
    const Shape &shape = GetParam();
    const model::Program &program = program_of(shape.deliverable);
    ProgramRun run(shape.deliverable);
    ASSERT_NE(run.lib.handle, nullptr);
    IEC_BOOL &task = PLC_VAR(run.lib, TASK0);
    task = 7;
    run.boot();
    EXPECT_EQ(task, 0);
    model::State m = program.layout();
    program.init(m, false);
    EXPECT_TRUE(same_cells(run, m, 0));
    uint32_t retained = 0;
    for (uint32_t i = 0; i < run.count; i++)
        if (cell_flags(run.desc[i]) & FLAG_RETAIN) retained += PLC_FN(run.lib, TypeCodeSize)(run.desc[i].type);
    EXPECT_EQ(retained, shape.retained_bytes);
    // With a modulus of 1 every tick is 0: the program still runs in every scan.
    PLC_VAR(run.lib, greatest_tick_count__) = 1;
    for (int scan = 1; scan <= 3; scan++) {
        task = 0;
        m.now = {run.next_sample.tv_sec, run.next_sample.tv_nsec};
        run.step();
        program.body(m);
        EXPECT_EQ(task, 1) << "scan " << scan;
        EXPECT_EQ(PLC_VAR(run.lib, __tick), 0u);
        EXPECT_TRUE(same_cells(run, m, scan));
    }
}

// The program's own init with retain TRUE marks every cell; init writes values whatever the
// flags and never clears a bit.
TEST_P(ProgramTable, InitWithRetainMarksEveryCellAndKeepsForces) {
    const Shape &shape = GetParam();
    const model::Program &program = program_of(shape.deliverable);
    ProgramRun run(shape.deliverable);
    ASSERT_NE(run.lib.handle, nullptr);
    run.boot();
    run.steps(5);
    model::State m = program.layout();
    program.init(m, false);
    // Force two cells away from their initial values; init must overwrite both values.
    const char *first = program.inputs[0];
    run.force(first, 1);
    int eno = 0;
    while (!m.name[eno].ends_with(".ENO")) eno++;
    run.register_force(m.name[eno].c_str(), CellValue{0, 0}); // initially TRUE
    std::string init_name = std::string(program_type(shape.deliverable)) + "_init__";
    auto init = reinterpret_cast<PlcPouInit>(run.lib.sym(init_name.c_str()));
    ASSERT_NE(init, nullptr);
    init(run.lib.sym("RES0__INSTANCE0"), 1);
    program.init(m, true);
    m.c[run.index(first)].flags |= FLAG_FORCE;
    m.c[eno].flags |= FLAG_FORCE | FLAG_DEBUG;
    EXPECT_TRUE(same_cells(run, m, 5));
    for (uint32_t i = 0; i < run.count; i++) EXPECT_TRUE(cell_flags(run.desc[i]) & FLAG_RETAIN) << m.name[i];
}

// A stop and start during a run abandons it: every cell but the edge memories is back at its
// initial value, the memories either so or as saved, and from there the program runs as the
// model does.
TEST_P(ProgramTable, RestartDuringARunAbandonsIt) {
    const Shape &shape = GetParam();
    const model::Program &program = program_of(shape.deliverable);
    ProgramRun run(shape.deliverable);
    ASSERT_NE(run.lib.handle, nullptr);
    run.boot();
    run.steps(3);
    const char *input = program.inputs[0];
    run.force(input, 1);
    if (std::string(shape.deliverable) == "app_wren") run.force("COND_3", 1);
    run.steps(60); // mid-run for the loops; a finished cycle with BRANCH_3 set for app_wren
    const char *busy = std::string(shape.deliverable) == "app_wren" ? "BRANCH_3" : "LOOP_ACTIVE";
    ASSERT_EQ(run.get(busy), 1);
    std::vector<CellValue> before;
    for (uint32_t i = 0; i < run.count; i++) before.push_back(read_cell(run.desc[i]));
    for (const char *in : program.inputs) run.unforce(in);
    run.restart();
    model::State m = program.layout();
    program.init(m, false);
    for (uint32_t i = 0; i < run.count; i++) {
        CellValue got = read_cell(run.desc[i]);
        bool memory = m.name[i].ends_with(".M");
        if (memory && got == before[i]) continue; // restored from the retained data
        EXPECT_EQ(got, model_value(m, int(i))) << m.name[i];
        EXPECT_EQ(cell_flags(run.desc[i]), m.c[i].flags) << m.name[i];
    }
    EXPECT_EQ(run.get(busy), 0);
    adopt_cells(run, m);
    run.force(input, 0);
    m.c[run.index(input)].flags |= FLAG_FORCE;
    for (int scan = 1; scan <= 400; scan++) {
        if (scan == 10) {
            run.force(input, 1);
            m.c[run.index(input)].v = 1;
        }
        m.now = {run.next_sample.tv_sec, run.next_sample.tv_nsec};
        run.step();
        program.body(m);
        ASSERT_TRUE(same_cells(run, m, scan));
    }
}
