// unload_test.cpp - unloading a library that runs, or whose start failed: stopped, closed, unmapped, descriptors back.
#include "harness.h"

#include "../platform/plat.h"
#include "../platform/plat_seam.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace plc_test;

namespace {

void wait_for_scans(const Lib &lib, uint32_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (__atomic_load_n(&PLC_VAR(lib, __tick), __ATOMIC_RELAXED) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(__atomic_load_n(&PLC_VAR(lib, __tick), __ATOMIC_RELAXED), n);
}

struct UnloadCase {
    const char *name;
    bool seam;
    std::function<void(Lib &)> before_unload; // leaves the library in the state under test
};

const UnloadCase cases[] = {
    {"running at 1 ms", false,
     [](Lib &lib) {
         PLC_VAR(lib, common_ticktime__) = 1000000;
         ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
         wait_for_scans(lib, 5);
     }},
    {"running with a traced variable and Python locked by the host", false,
     [](Lib &lib) {
         PLC_VAR(lib, common_ticktime__) = 1000000;
         ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
         PLC_FN(lib, suspendDebug)(0);
         PLC_FN(lib, RegisterDebugVariable)(0, nullptr);
         PLC_FN(lib, resumeDebug)();
         PLC_FN(lib, LockPython)();
         wait_for_scans(lib, 5);
     }},
    {"start failed at the scan thread", true,
     [](Lib &lib) {
         PLC_FN(lib, plat_seam_fail)(PLAT_OP_THREAD_CREATE, 1, 11); // the retain writer's comes first
         testing::internal::CaptureStdout();
         EXPECT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 1);
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "startPLC CreateThread error: 11\n");
     }},
    {"start failed at the timer", true,
     [](Lib &lib) {
         PLC_FN(lib, plat_seam_fail)(PLAT_OP_TIMER_CREATE, 0, 24);
         testing::internal::CaptureStdout();
         EXPECT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 1);
         testing::internal::GetCapturedStdout();
     }},
    {"stopped", false,
     [](Lib &lib) {
         ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
         PLC_FN(lib, stopPLC)();
     }},
};

// Ten load-act-unload cycles per case: no crash, the image is gone, and the process has the
// descriptors and threads it had before (the sanitizer build also checks for leaks at exit).
TEST(Unload, WithoutStopItStopsClosesEverythingAndUnmaps) {
    for (const UnloadCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int fds = process_descriptors(), tasks = process_threads();
        for (int cycle = 0; cycle < 10; cycle++) {
            Lib lib = load_fresh("app_kestrel", c.seam);
            ASSERT_NE(lib.handle, nullptr);
            c.before_unload(lib);
            std::string path = lib.path;
            lib.close();
            EXPECT_FALSE(library_loaded(path)) << "cycle " << cycle;
        }
        // A thread whose end the unload waited for may still be leaving (on Windows the scan
        // thread signals its end right before ExitThread): give it a moment, not a leak.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while ((process_threads() != tasks || process_descriptors() != fds) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(process_descriptors(), fds);
        EXPECT_EQ(process_threads(), tasks);
    }
}

// The stop at unload is a real stop: its final scan saves the retained values, which the next
// load restores.
TEST(Unload, TheStopAtUnloadRunsTheFinalScanAndSaves) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    PLC_VAR(lib, common_ticktime__) = 1000000;
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    wait_for_scans(lib, 3);
    lib.close();
    std::ifstream saved("retain_buffer_file", std::ios::binary | std::ios::ate);
    EXPECT_TRUE(saved.good());
    EXPECT_GT(int(saved.tellg()), 0);
}

} // namespace
