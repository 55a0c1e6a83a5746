// multi_load_test.cpp - one host runs all four deliverables, and two copies of one, side by side.
//
// Each library is started with its own PLC_ID on its real 20 ms timer; the host forces an input
// of each through the debugger and reads back its own trace. Nothing may cross between them:
// each has its own tick, table, timer, trace buffer and program state.
#include "program_harness.h"

#include <chrono>
#include <thread>

using namespace plc_test;

namespace {

struct Member {
    const char *deliverable;
    const char *id;     // PLC_ID, distinct per library
    uint32_t entries;
    const char *input;  // forced to `level`
    uint8_t level;
    const char *extra;  // a second input forced TRUE, or null
    const char *watch;  // traced; must reach `expected`
    uint8_t expected;
    Lib lib;
    bool started = false;
};

struct Host {
    std::vector<Member> members;
    ~Host() {
        for (Member &m : members) {
            if (m.started) PLC_FN(m.lib, stopPLC)();
            m.lib.close();
        }
    }
};

uint32_t tick_of(const Member &m) { return __atomic_load_n(&PLC_VAR(m.lib, __tick), __ATOMIC_RELAXED); }

class MultiLoad : public ::testing::TestWithParam<int> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, MultiLoad, ::testing::Values(RTLD_NOW | RTLD_LOCAL, RTLD_NOW | RTLD_GLOBAL),
                         [](const auto &info) { return std::string(info.param & RTLD_GLOBAL ? "Global" : "Local"); });

TEST_P(MultiLoad, EachLibraryKeepsItsOwnState) {
    TempDir dir; // the retain files of all of them land here, told apart by PLC_ID
    Host host;
    host.members = {
        {"app_kestrel", "0a01", 60, "START", 1, nullptr, "LOOP_ACTIVE", 1, {}},
        {"app_kestrel", "0a02", 60, "START", 0, nullptr, "LOOP_ACTIVE", 0, {}}, // a second copy, other path
        {"app_heron", "0a03", 60, "START", 1, nullptr, "LOOP_ACTIVE", 1, {}},
        {"app_plover", "0a04", 38, "START", 1, nullptr, "LOOP_ACTIVE", 1, {}},
        {"app_wren", "0a05", 40, "TRIGGER", 1, "COND_2", "BRANCH_2", 1, {}},
    };
    for (Member &m : host.members) {
        m.lib = load_fresh(m.deliverable, false, GetParam());
        ASSERT_NE(m.lib.handle, nullptr);
        EXPECT_EQ(PLC_VAR(m.lib, dbgvardsc_count), m.entries) << m.deliverable;
    }
    // Distinct images: every library's state and table are its own objects.
    for (size_t a = 0; a < host.members.size(); a++)
        for (size_t b = a + 1; b < host.members.size(); b++) {
            const Lib &x = host.members[a].lib, &y = host.members[b].lib;
            EXPECT_NE(x.handle, y.handle);
            for (const char *name : {"__tick", "dbgvardsc", "debug_buffer", "RES0__INSTANCE0", "PLC_timer", "startPLC"})
                EXPECT_NE(x.sym(name), y.sym(name)) << name << " shared by " << a << " and " << b;
        }

    auto begun = std::chrono::steady_clock::now();
    for (Member &m : host.members) {
        PLC_VAR(m.lib, PLC_ID) = const_cast<char *>(m.id);
        ASSERT_EQ(PLC_FN(m.lib, startPLC)(0, nullptr), 0) << m.deliverable;
        m.started = true;
    }
    // Force and trace through each library's own debugger, holding its debug section.
    for (Member &m : host.members) {
        uint8_t level = m.level, one = 1;
        PLC_FN(m.lib, suspendDebug)(0);
        PLC_FN(m.lib, RegisterDebugVariable)(uint32_t(var_index(m.lib, m.input)), &level);
        if (m.extra) PLC_FN(m.lib, RegisterDebugVariable)(uint32_t(var_index(m.lib, m.extra)), &one);
        PLC_FN(m.lib, RegisterDebugVariable)(uint32_t(var_index(m.lib, m.watch)), nullptr);
        PLC_FN(m.lib, resumeDebug)();
    }
    // Each trace holds this library's registered values in index order: input(s), then watch.
    for (Member &m : host.members) {
        SCOPED_TRACE(m.id);
        auto get = PLC_FN(m.lib, GetDebugData);
        auto release = PLC_FN(m.lib, FreeDebugData);
        uint32_t size = 0, tick = 0, expected_size = m.extra ? 3 : 2;
        uint8_t last[3] = {0, 0, 0};
        bool reached = false;
        for (int tries = 0; tries < 100 && !reached; tries++) { // about two seconds of scans at most
            void *buffer = nullptr;
            ASSERT_EQ(get(&tick, &size, &buffer), 0);
            ASSERT_EQ(size, expected_size);
            memcpy(last, buffer, size);
            release();
            reached = last[0] == m.level && last[size - 1] == m.expected && tick >= 10;
        }
        EXPECT_TRUE(reached) << "trace " << int(last[0]) << " " << int(last[size - 1]) << " at tick " << tick;
    }
    for (Member &m : host.members) {
        PLC_FN(m.lib, stopPLC)();
        m.started = false;
    }
    double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    // Each ran on its own 20 ms timer: a shared counter or timer would show up as too many ticks.
    for (Member &m : host.members) {
        SCOPED_TRACE(m.id);
        uint32_t ticks = tick_of(m);
        EXPECT_GE(ticks, 10u);
        EXPECT_LE(ticks, uint32_t(elapsed_ms / 20.0) + 5);
        EXPECT_EQ(PLC_VAR(m.lib, PLC_shutdown), 1);
        const DbgVarDesc *desc = PLC_ARRAY(m.lib, const DbgVarDesc, dbgvardsc);
        EXPECT_EQ(read_cell(desc[var_index(m.lib, m.watch)]).v, m.expected);
        EXPECT_EQ(read_cell(desc[var_index(m.lib, m.input)]).v, m.level);
    }
}
