// smoke_test.cpp - app_kestrel loads, starts, scans on its own thread and stops after a final scan.
#include "harness.h"

#include <thread>

using namespace plc_test;

TEST(Smoke, StartsScansAndStops) {
    Lib lib = load_fresh("app_kestrel");
    auto start = PLC_FN(lib, startPLC);
    auto stop = PLC_FN(lib, stopPLC);
    uint32_t &tick = PLC_VAR(lib, __tick);
    ASSERT_EQ(start(0, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t seen = __atomic_load_n(&tick, __ATOMIC_RELAXED);
    stop();
    EXPECT_GE(seen, 5u);
    EXPECT_LE(seen, 20u);
    EXPECT_EQ(PLC_VAR(lib, PLC_shutdown), 1);
    lib.close();
}
