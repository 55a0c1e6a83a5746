// vartable_test.cpp - type code sizes, unpacking of the three cell families, app_kestrel's table.
#include "harness.h"

#include <map>
#include <stddef.h>
#include <string.h>

using namespace plc_test;

namespace {

// Checks a loaded app_kestrel library's type sizes, its cell unpacking and its variable table
// against figures written out by hand. The library is loaded once for the suite and shared by its
// tests, so state one test leaves in it, such as the result of config_init__, is still there for
// the next. The two function pointers are looked up again for each test object, which is built
// after SetUpTestSuite has filled lib. The first tests feed unpack cells built on the stack, while
// the later ones walk the library's own table.
struct VarTable : testing::Test {
    static Lib lib;
    static void SetUpTestSuite() { lib = load_fresh("app_kestrel"); }
    static void TearDownTestSuite() { lib.close(); }
    decltype(&UnpackVar) unpack = PLC_FN(lib, UnpackVar);
    decltype(&TypeCodeSize) size = PLC_FN(lib, TypeCodeSize);
};
Lib VarTable::lib;

// A type code is family * 20 + kind, so code 43 is family 2, kind 3, and must have the same size
// as code 3: 2 bytes. Family changes how a cell is reached, not how large its value is.
TEST_F(VarTable, TypeCodeSizesPerKindAndFamily) {
    const uint32_t kind_sizes[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
    for (uint32_t family = 0; family < 3; family++)
        for (uint32_t kind = 0; kind < 20; kind++) EXPECT_EQ(size(family * 20 + kind), kind_sizes[kind]);
    // 60 is the first code past the three families of 20, and the largest uint32_t shows that big
    // codes are caught too.
    for (uint32_t code : {60u, 61u, 100u, 0xFFFFFFFFu}) EXPECT_EQ(size(code), 0u) << code;
}

// A plain cell holds its value itself, so the returned address and real are both the cell. flags
// starts at 0xFF so that a call that never wrote it would fail the check.
TEST_F(VarTable, PlainCellUnpacksToItselfWithItsFlags) {
    BOOL_CELL b{1, FLAG_DEBUG | FLAG_RETAIN};
    DbgVarDesc d{&b, 15};
    void *real = nullptr;
    uint8_t flags = 0xFF;
    EXPECT_EQ(unpack(&d, &real, &flags), &b);
    EXPECT_EQ(real, &b);
    EXPECT_EQ(flags, 0x05);
    STRING_CELL s{};
    s.flags = FLAG_FORCE;
    DbgVarDesc ds{&s, 16};
    EXPECT_EQ(unpack(&ds, &real, &flags), &s);
    EXPECT_EQ(flags, FLAG_FORCE); // the flags byte right after the 127-byte value
}

// The returned address is the value to show, and real is always the target. Forcing switches only
// the first of them to the copy inside the cell.
TEST_F(VarTable, PointerCellsShowTheForcedCopyOnlyWhileForced) {
    IEC_TIME target{5, 0};
    TIME_REF_CELL ref{&target, 0, {9, 0}};
    DbgVarDesc d{&ref, 30}; // pointer family, TIME
    void *real = nullptr;
    uint8_t flags = 0;
    EXPECT_EQ(unpack(&d, &real, &flags), &target);
    EXPECT_EQ(real, &target);
    EXPECT_EQ(flags, 0);
    ref.flags = FLAG_FORCE | FLAG_DEBUG;
    EXPECT_EQ(unpack(&d, &real, &flags), &ref.forced);
    EXPECT_EQ(real, &target);
    EXPECT_EQ(flags, FLAG_FORCE | FLAG_DEBUG);

    // The output family adds FLAG_OUTPUT to the reported flags although the cell's own flags byte
    // is 0.
    INT_REF_CELL out{nullptr, 0, 0};
    IEC_INT value = 3;
    out.target = &value;
    DbgVarDesc o{&out, 43}; // output pointer, INT
    EXPECT_EQ(unpack(&o, &real, &flags), &value);
    EXPECT_EQ(flags, FLAG_OUTPUT);
    out.flags = FLAG_FORCE;
    EXPECT_EQ(unpack(&o, &real, &flags), &out.forced);
    EXPECT_EQ(flags, FLAG_FORCE | FLAG_OUTPUT);
}

// The cell is valid and has flags set, so the null result and the cleared flags can come only from
// the code being out of range.
TEST_F(VarTable, CodesBeyondTheValueKindsYieldNothing) {
    BOOL_CELL b{1, 0x07};
    for (uint32_t code : {60u, 61u}) {
        DbgVarDesc d{&b, code};
        void *real = nullptr;
        uint8_t flags = 0xFF;
        EXPECT_EQ(unpack(&d, &real, &flags), nullptr);
        EXPECT_EQ(real, nullptr);
        EXPECT_EQ(flags, 0);
    }
}

// The table every walk of the runtime uses: 60 entries in record order, codes and sizes.
TEST_F(VarTable, KestrelTableDescribesEveryCellOfItsProgram) {
    uint32_t count = PLC_VAR(lib, dbgvardsc_count);
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    const DbgVarInfo *info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
    ASSERT_EQ(count, 60u);
    std::map<uint32_t, int> codes;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        codes[table[i].type]++;
        total += size(table[i].type);
    }
    // The counts add up to the 60 entries, and the sizes to 53 * 1 + 4 * 8 + 2 * 2 + 1 * 1 = 90
    // bytes, the figure debug_buffer_size must match.
    EXPECT_EQ(codes, (std::map<uint32_t, int>{{15, 53}, {10, 4}, {3, 2}, {2, 1}}));
    EXPECT_EQ(total, 90u);
    EXPECT_EQ(PLC_VAR(lib, debug_buffer_size), 90u);
    struct Row { int index; const char *name, *type; uint32_t code; };
    const Row rows[] = {
        {0, "START", "BOOL", 15},          {7, "START_COPY", "BOOL", 15},
        {11, "STEP_TIMER.PT", "TIME", 10}, {14, "STEP_TIMER.PHASE", "SINT", 2},
        {17, "STEP_TIMER.STARTED_AT", "TIME", 10}, {22, "LOOP_COUNTER.PV", "INT", 3},
        {24, "LOOP_COUNTER.CV", "INT", 3}, {29, "LOOP_COUNTER.CD_EDGE.M", "BOOL", 15},
        {34, "START_EDGE.M", "BOOL", 15},  {39, "FIRST_STEP_EDGE.M", "BOOL", 15},
        {44, "COUNT_EDGE.M", "BOOL", 15},  {49, "LOAD_EDGE.M", "BOOL", 15},
        {54, "NEXT_EDGE.M", "BOOL", 15},   {59, "END_EDGE.M", "BOOL", 15},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(info[r.index].name, r.name);
        EXPECT_STREQ(info[r.index].iec_type, r.type);
        EXPECT_EQ(table[r.index].type, r.code) << r.name;
    }
    // Cells lie in record order inside the program instance, without overlap.
    const uint8_t *instance = static_cast<const uint8_t *>(lib.sym("RES0__INSTANCE0"));
    // Each cell takes its value plus one flags byte, so a BOOL needs at least 2 bytes before the
    // next cell and a TIME at least 9. The test is "at least" because alignment may add padding.
    for (uint32_t i = 1; i < count; i++) {
        const uint8_t *prev = static_cast<const uint8_t *>(table[i - 1].cell);
        EXPECT_GE(static_cast<const uint8_t *>(table[i].cell), prev + size(table[i - 1].type) + 1) << i;
    }
    EXPECT_EQ(table[0].cell, instance);
}

TEST_F(VarTable, InitRetainsExactlyTheSevenEdgeMemories) {
    PLC_FN(lib, config_init__)();
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    const DbgVarInfo *info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
    int retained = 0;
    for (uint32_t i = 0; i < 60; i++) {
        void *real = nullptr;
        uint8_t flags = 0;
        unpack(&table[i], &real, &flags);
        // The length test keeps the pointer to the last two characters inside the name. Comparing
        // per entry catches a missing retain flag as well as an extra one, which the total alone
        // could miss.
        bool is_m = strlen(info[i].name) > 2 && strcmp(info[i].name + strlen(info[i].name) - 2, ".M") == 0;
        EXPECT_EQ((flags & FLAG_RETAIN) != 0, is_m) << info[i].name;
        retained += (flags & FLAG_RETAIN) != 0;
    }
    EXPECT_EQ(retained, 7);
}

TEST_F(VarTable, WalkVisitsEveryEntryInIndexOrder) {
    // The walk takes a plain function pointer, so the lambda cannot capture. It reaches the vector
    // because that is static, and the vector is therefore cleared first in case the test is
    // repeated in one process.
    static std::vector<const DbgVarDesc *> seen;
    seen.clear();
    PLC_FN(lib, __for_each_variable_do)([](const DbgVarDesc *d) { seen.push_back(d); });
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    ASSERT_EQ(seen.size(), 60u);
    for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], &table[i]);
}

} // namespace
