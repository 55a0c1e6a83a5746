// scan_policy_test.cpp - PLC_SetRealtime: the scan thread's policy, priority and CPU, and a refused policy.
#include "harness.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

struct ThreadPolicy {
    pid_t tid;
    int policy, priority;
    cpu_set_t cpus;
};

// Every thread of this process that runs with SCHED_FIFO.
std::vector<ThreadPolicy> fifo_threads() {
    std::vector<ThreadPolicy> found;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        ThreadPolicy t{};
        t.tid = pid_t(std::stoi(e->d_name));
        t.policy = sched_getscheduler(t.tid);
        if (t.policy != SCHED_FIFO) continue;
        sched_param p{};
        sched_getparam(t.tid, &p);
        t.priority = p.sched_priority;
        sched_getaffinity(t.tid, sizeof t.cpus, &t.cpus);
        found.push_back(t);
    }
    if (dir) closedir(dir);
    return found;
}

int first_allowed_cpu() {
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mine)) cpu++;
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
    std::vector<ThreadPolicy> fifo;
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
    s.fifo = fifo_threads();
    PLC_FN(lib, stopPLC)();
    return s;
}

// Granted: the scan thread (the only real-time thread) runs SCHED_FIFO at that priority, on that
// CPU, and nothing is printed. Where the OS refuses (no permission), one line says so and the
// scans run with the default policy. Turned off again, the next start is an ordinary thread.
TEST(ScanPolicy, RealtimeStartsUseThePolicyAndCpuUntilTurnedOff) {
    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    ASSERT_TRUE(fifo_threads().empty());
    int cpu = first_allowed_cpu();
    Started rt = start_with(lib, 80, cpu);
    EXPECT_TRUE(rt.scanning);
    if (rt.printed.empty()) {
        ASSERT_EQ(rt.fifo.size(), 1u);
        EXPECT_EQ(rt.fifo[0].priority, 80);
        EXPECT_EQ(CPU_COUNT(&rt.fifo[0].cpus), 1);
        EXPECT_TRUE(CPU_ISSET(cpu, &rt.fifo[0].cpus));
    } else {
        EXPECT_EQ(rt.printed, "startPLC real-time priority 80 refused (error 1): the scan thread runs with the default policy\n");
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
    EXPECT_EQ(s.printed, "startPLC CPU 100000 refused (error 22): the scan thread runs on any CPU\n");
    lib.close();
}

// Without the right to real-time scheduling (this process gives up CAP_SYS_NICE and its real-time
// priority limit), the start prints one line and scans with the default policy.
TEST(ScanPolicy, ARefusedPolicyPrintsOneLineAndScansWithTheDefault) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
    rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);

    TempDir dir;
    Lib lib = load_fresh("app_kestrel");
    Started s = start_with(lib, 80, -1);
    EXPECT_TRUE(s.scanning);
    EXPECT_EQ(s.printed, "startPLC real-time priority 80 refused (error 1): the scan thread runs with the default policy\n");
    EXPECT_TRUE(s.fifo.empty());
    lib.close();
}

} // namespace
