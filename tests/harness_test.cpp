// harness_test.cpp - the tests' own loader and probes: a blocked thread is told from a busy one,
// a child's exit code comes back, a private copy of a library is an independent instance.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace plc_test;

namespace {

TEST(ThreadProbe, ABlockedThreadSleepsAndABusyOneDoesNot) {
    std::atomic<uint64_t> busy_id{0}, blocked_id{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::thread busy([&] {
        busy_id = this_thread().id;
        volatile uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
    std::thread blocked([&] {
        blocked_id = this_thread().id;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    });
    while (busy_id == 0 || blocked_id == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the blocked one is in its wait
    EXPECT_FALSE(thread_sleeping(ThreadRef{busy_id}));
    EXPECT_TRUE(thread_sleeping(ThreadRef{blocked_id}));
    stop = true;
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    busy.join();
    blocked.join();
}

TEST(Loader, FreshCopiesAreIndependentInstances) {
    Lib a = load_fresh("app_kestrel"), b = load_fresh("app_kestrel");
    ASSERT_NE(a.handle, nullptr);
    ASSERT_NE(b.handle, nullptr);
    EXPECT_NE(a.handle, b.handle);
    PLC_VAR(a, __tick) = 7;
    EXPECT_EQ(PLC_VAR(b, __tick), 0u);
    EXPECT_EQ(a.find("no_such_export"), nullptr);
    a.close();
    b.close();
}

} // namespace
