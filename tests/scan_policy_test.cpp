// scan_policy_test.cpp - PLC_SetRealtime: the scan thread's policy, priority and CPU, and a refused policy.
#include "harness.h"

#include <bit>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

int first_allowed_cpu() {
    uint64_t mine = process_cpus();
    int cpu = 0;
    while (!(mine >> cpu & 1)) cpu++;
    return cpu;
}

bool scans_run(const Lib &lib) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (__atomic_load_n(&PLC_VAR(lib, __tick), __ATOMIC_RELAXED) < 3) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Started {
    std::string printed;
    std::vector<ThreadScheduling> fifo; // the real-time threads while it scanned
    bool scanning;
};

Started start_with(const Lib &lib, int32_t priority, int32_t cpu) {
    PLC_VAR(lib, common_ticktime__) = 1000000;
    PLC_FN(lib, PLC_SetRealtime)(priority, cpu);
    testing::internal::CaptureStdout();
    int32_t rc = PLC_FN(lib, startPLC)(0, nullptr);
    Started s;
    s.printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    s.scanning = scans_run(lib);
    s.fifo = real_time_threads();
    PLC_FN(lib, stopPLC)();
    return s;
}

// Granted: the scan thread (the only real-time thread) runs SCHED_FIFO at that priority, on that
// CPU, and nothing is printed. Where the OS refuses (no permission), one line says so and the
// scans run with the default policy. Turned off again, the next start is an ordinary thread.
TEST(ScanPolicy, RealtimeStartsUseThePolicyAndCpuUntilTurnedOff) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    ASSERT_TRUE(real_time_threads().empty());
    int cpu = first_allowed_cpu();
    Started rt = start_with(lib, 80, cpu);
    EXPECT_TRUE(rt.scanning);
    if (rt.printed.empty()) {
        ASSERT_EQ(rt.fifo.size(), 1u);
        if (!on_windows) { // Windows has one real-time level, no number
            EXPECT_EQ(rt.fifo[0].priority, 80);
        }
        EXPECT_EQ(std::popcount(rt.fifo[0].cpus), 1);
        EXPECT_TRUE(rt.fifo[0].cpus >> cpu & 1);
    } else {
        EXPECT_EQ(rt.printed, "startPLC real-time priority 80 refused (error " + std::to_string(os_errors.not_permitted) +
                                  "): the scan thread runs with the default policy\n");
        EXPECT_TRUE(rt.fifo.empty());
    }
    Started plain = start_with(lib, 0, -1);
    EXPECT_TRUE(plain.scanning);
    EXPECT_EQ(plain.printed, "");
    EXPECT_TRUE(plain.fifo.empty());
    lib.close();
}

// A CPU the machine does not have: one line, and the scans run unpinned.
TEST(ScanPolicy, AMissingCpuIsDroppedWithOneLine) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    Started s = start_with(lib, 0, 100000);
    EXPECT_TRUE(s.scanning);
    EXPECT_EQ(s.printed, "startPLC CPU 100000 refused (error " + std::to_string(os_errors.invalid_argument) +
                             "): the scan thread runs on any CPU\n");
    lib.close();
}

// Without the right to real-time scheduling (this process gives up CAP_SYS_NICE and its real-time
// priority limit), the start prints one line and scans with the default policy.
TEST(ScanPolicy, ARefusedPolicyPrintsOneLineAndScansWithTheDefault) {
    if (on_windows)
        GTEST_SKIP() << "a Windows process cannot give up the right to raise its threads to "
                        "THREAD_PRIORITY_TIME_CRITICAL, so the OS never refuses the policy there";
    ASSERT_TRUE(drop_real_time_rights());

    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    Started s = start_with(lib, 80, -1);
    EXPECT_TRUE(s.scanning);
    EXPECT_EQ(s.printed, "startPLC real-time priority 80 refused (error " + std::to_string(os_errors.not_permitted) +
                             "): the scan thread runs with the default policy\n");
    EXPECT_TRUE(s.fifo.empty());
    lib.close();
}

} // namespace
