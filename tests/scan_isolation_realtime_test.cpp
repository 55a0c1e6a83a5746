// scan_isolation_realtime_test.cpp - a host thread frozen inside a handshake call never delays the 1 ms scan.
#include "harness.h"
#include "tick_watch.h"
#include "seam_freezer.h"

#include "../platform/plat_seam.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

struct Api {
    decltype(&startPLC) start;
    decltype(&stopPLC) stop;
    decltype(&suspendDebug) suspend;
    decltype(&resumeDebug) resume;
    decltype(&RegisterDebugVariable) reg;
    decltype(&GetDebugData) get_debug;
    decltype(&FreeDebugData) free_debug;
    decltype(&LockPython) lock_py;
    decltype(&UnLockPython) unlock_py;
    decltype(&PLC_ResetTaskStats) reset_stats;
    decltype(&PLC_GetTaskStats) get_stats;
    decltype(&plat_seam_hook) hook;
    explicit Api(const Lib &lib)
        : start(PLC_FN(lib, startPLC)), stop(PLC_FN(lib, stopPLC)), suspend(PLC_FN(lib, suspendDebug)),
          resume(PLC_FN(lib, resumeDebug)), reg(PLC_FN(lib, RegisterDebugVariable)),
          get_debug(PLC_FN(lib, GetDebugData)), free_debug(PLC_FN(lib, FreeDebugData)),
          lock_py(PLC_FN(lib, LockPython)), unlock_py(PLC_FN(lib, UnLockPython)),
          reset_stats(PLC_FN(lib, PLC_ResetTaskStats)), get_stats(PLC_FN(lib, PLC_GetTaskStats)),
          hook(reinterpret_cast<decltype(&plat_seam_hook)>(lib.sym("plat_seam_hook"))) {}
};

struct FreezeCase {
    const char *name;
    int32_t point;
    std::function<void(Api &)> until_frozen; // the host calls; the last one freezes at `point`
    std::function<void(Api &)> after;        // what the host does once let go
};

void get_trace(Api &a) {
    uint32_t tick, size;
    void *buffer;
    a.get_debug(&tick, &size, &buffer);
}

const FreezeCase cases[] = {
    {"UnLockPython", PLAT_SEAM_SEM_RELEASE, [](Api &a) { a.lock_py(); a.unlock_py(); }, [](Api &) {}},
    {"LockPython holding the lock", PLAT_SEAM_SEM_TAKEN, [](Api &a) { a.lock_py(); }, [](Api &a) { a.unlock_py(); }},
    {"resumeDebug", PLAT_SEAM_SEM_RELEASE, [](Api &a) { a.suspend(0); a.resume(); }, [](Api &) {}},
    {"suspendDebug holding the section", PLAT_SEAM_SEM_TAKEN, [](Api &a) { a.suspend(0); }, [](Api &a) { a.resume(); }},
    {"GetDebugData", PLAT_SEAM_SEM_TAKEN, get_trace, [](Api &a) { a.free_debug(); }},
    {"FreeDebugData", PLAT_SEAM_CAS, [](Api &a) { get_trace(a); a.free_debug(); }, [](Api &) {}},
};

struct Window {
    size_t scans;      // seen by the observer
    double longest_ms; // the observer's longest interval (its own delays included)
    PlcTaskStats own;  // the scan thread's own record of the window
};

// One freeze of `ms` milliseconds while the scan runs at 1 ms, watched from outside.
Window freeze_once(Api &api, TickWatch &watch, const FreezeCase &c, int ms) {
    std::thread host = Freezer::freeze_in(api.hook, c.point, [&] {
        c.until_frozen(api);
        c.after(api);
    });
    EXPECT_TRUE(Freezer::frozen.load()) << "the host call never reached the seam point";
    watch.count = 0;
    api.reset_stats();
    watch.recording.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    watch.recording = false;
    PlcTaskStats own;
    api.get_stats(&own);
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let the watcher see the flag
    Freezer::let_go(host);
    api.hook(c.point, nullptr);
    size_t n = watch.count.load(std::memory_order_acquire);
    Window w{n, 0.0, own};
    for (size_t i = 1; i < n; i++)
        w.longest_ms = std::max(w.longest_ms, double(watch.at[i] - watch.at[i - 1]) / 1e6);
    return w;
}

// With the host frozen 200 ms inside the call, the scan keeps its 1 ms period: nearly all 200
// scans happen, and the longest interval between two stays below 2 ms. The interval is taken from
// the scan thread's own record of the window (no missed expiry and every wake less than 1 ms late
// bound it by 2 ms), since a spinning observer on a loaded machine is itself descheduled now and
// then; the observer still checks the gross picture. The scan thread runs real-time where the OS
// allows it (else with the default policy). As the machine may be loaded, a case passes when one
// of three freezes stays within that bound; every freeze must see at least half of its scans and
// no gap of 50 ms from outside (a scan waiting for the host would see about one scan and a gap of
// the whole freeze; a watcher on a 2-CPU machine beside a real-time scan thread is itself
// descheduled for a good share of them).
TEST(ScanIsolation, HostFrozenInsideAHandshakeCallNeverDelaysTheScan) {
    for (const FreezeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Lib lib = load_fresh("app_kestrel", true);
        Api api(lib);
        PLC_VAR(lib, common_ticktime__) = 1000000;
        PLC_FN(lib, PLC_SetRealtime)(50, -1);
        testing::internal::CaptureStdout();
        ASSERT_EQ(api.start(0, nullptr), 0);
        testing::internal::GetCapturedStdout(); // a refused policy is no fault here
        api.suspend(0);
        api.reg(0, nullptr);
        api.resume();
        auto watch = std::make_unique<TickWatch>(&PLC_VAR(lib, __tick), false);
        std::string seen;
        bool steady = false;
        for (int attempt = 0; attempt < 3 && !steady; attempt++) {
            Window w = freeze_once(api, *watch, c, 200);
            seen += std::to_string(w.scans) + " scans seen, longest " + std::to_string(w.longest_ms) +
                    " ms; own record: " + std::to_string(w.own.scans) + " scans, lateness max " +
                    std::to_string(w.own.lateness_max_ns / 1000) + " us, " + std::to_string(w.own.missed) + " missed; ";
            EXPECT_GE(w.scans, 100u) << seen;
            EXPECT_GE(w.own.scans, 160u) << seen;
            EXPECT_LT(w.longest_ms, 50.0) << seen;
            // Under Wine a 1 ms timer wakes through the server, a few ms late now and then; a scan
            // that waited for the frozen host would be about 200 ms late and miss about 200.
            steady = w.own.scans >= 2 && (on_windows ? w.own.missed < 20 && w.own.lateness_max_ns < 10000000
                                                     : w.own.missed == 0 && w.own.lateness_max_ns < 1000000);
        }
        EXPECT_TRUE(steady) << seen;
        watch.reset();
        api.stop();
        lib.close();
    }
}

} // namespace
