// control_args_test.cpp - bad arguments to the control, time and compare-and-swap calls, each with its defined result.
#include "harness.h"

#include <string.h>

using namespace plc_test;

namespace {

TEST(BadArguments, NullPointersGiveTheDefinedResult) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");

    // Statistics: a null record fails; a real one before any start is all zeros.
    EXPECT_EQ(PLC_FN(lib, PLC_GetTaskStats)(nullptr), 1);
    PlcTaskStats s;
    memset(&s, 0xA5, sizeof s);
    EXPECT_EQ(PLC_FN(lib, PLC_GetTaskStats)(&s), 0);
    PlcTaskStats zero{};
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);

    PLC_FN(lib, PLC_GetTime)(nullptr); // does nothing

    // Compare-and-swap on no word: nothing stored, a result that is not `expected`.
    struct Cas32 {
        int32_t expected, replacement;
    };
    for (Cas32 c : {Cas32{0, 1}, Cas32{-1, 0}, Cas32{INT32_MAX, 3}})
        EXPECT_EQ(PLC_FN(lib, AtomicCompareExchange)(nullptr, c.expected, c.replacement), ~c.expected);
    struct Cas64 {
        int64_t expected, replacement;
    };
    for (Cas64 c : {Cas64{0, 1}, Cas64{INT64_MIN, 0}, Cas64{int64_t(1) << 40, 3}})
        EXPECT_EQ(PLC_FN(lib, AtomicCompareExchange64)(nullptr, c.expected, c.replacement), ~c.expected);

    // A start with arguments but no argument vector starts.
    EXPECT_EQ(PLC_FN(lib, startPLC)(3, nullptr), 0);
    PLC_FN(lib, stopPLC)();
    lib.close();
}

// Out-of-range real-time choices: a non-positive priority is the default policy (nothing printed),
// a negative CPU is any CPU.
TEST(BadArguments, NegativeRealtimeChoicesMeanTheDefault) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    PLC_FN(lib, PLC_SetRealtime)(-5, -7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    PLC_FN(lib, stopPLC)();
    lib.close();
}

} // namespace
