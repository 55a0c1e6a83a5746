// taskstats_concurrency_test.cpp - task statistics read from host threads while the scan writes them.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

using namespace plc_test;
using clk = std::chrono::steady_clock;

namespace {

// Readers on several host threads while the scan runs at 1 ms: every record they get is one
// scan's whole state (its histogram adds up to its scan count, its figures are ordered).
TEST(TaskStats, ReadersOnHostThreadsAlwaysGetAWholeRecord) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    PLC_VAR(lib, common_ticktime__) = 1000000;
    auto get = PLC_FN(lib, PLC_GetTaskStats);
    ASSERT_EQ(PLC_FN(lib, startPLC)(0, nullptr), 0);
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            auto until = clk::now() + std::chrono::milliseconds(300);
            uint64_t last_scans = 0;
            while (clk::now() < until) {
                PlcTaskStats s;
                if (get(&s) != 0) torn++;
                uint64_t sum = std::accumulate(std::begin(s.lateness_hist), std::end(s.lateness_hist), uint64_t(0));
                bool ordered = s.scans == 0 || (s.lateness_min_ns <= s.lateness_mean_ns &&
                                                s.lateness_mean_ns <= s.lateness_max_ns &&
                                                s.exec_min_ns <= s.exec_mean_ns && s.exec_mean_ns <= s.exec_max_ns);
                if (sum != s.scans || !ordered || s.scans < last_scans) torn++;
                last_scans = s.scans;
                reads++;
            }
        });
    for (auto &t : readers) t.join();
    PLC_FN(lib, stopPLC)();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 1000);
    lib.close();
}

} // namespace
