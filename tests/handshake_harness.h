// handshake_harness.h - a started app_kestrel that scans only when the test says, and calls that may block.
#pragma once

#include "harness.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace plc_test {

// The exports the handshake tests use, bound by name.
struct HandshakeApi {
    decltype(&startPLC) start;
    decltype(&stopPLC) stop;
    decltype(&__run) run;
    decltype(&TryEnterDebugSection) try_enter;
    decltype(&LeaveDebugSection) leave;
    decltype(&InitiateDebugTransfer) initiate;
    decltype(&WaitDebugData) wait_debug;
    decltype(&suspendDebug) suspend;
    decltype(&resumeDebug) resume;
    decltype(&TryLockPython) try_lock_py;
    decltype(&UnLockPython) unlock_py;
    decltype(&LockPython) lock_py;
    decltype(&UnBlockPythonCommands) unblock_py;
    decltype(&WaitPythonCommands) wait_py;
    decltype(&FreeDebugData) free_debug;
    decltype(&GetDebugData) get_debug;
    uint8_t *debug_flag;
    uint32_t *debug_tick;
    uint32_t *tick;

    explicit HandshakeApi(const Lib &lib)
        : start(PLC_FN(lib, startPLC)), stop(PLC_FN(lib, stopPLC)), run(PLC_FN(lib, __run)),
          try_enter(PLC_FN(lib, TryEnterDebugSection)), leave(PLC_FN(lib, LeaveDebugSection)),
          initiate(PLC_FN(lib, InitiateDebugTransfer)), wait_debug(PLC_FN(lib, WaitDebugData)),
          suspend(PLC_FN(lib, suspendDebug)), resume(PLC_FN(lib, resumeDebug)),
          try_lock_py(PLC_FN(lib, TryLockPython)), unlock_py(PLC_FN(lib, UnLockPython)),
          lock_py(PLC_FN(lib, LockPython)), unblock_py(PLC_FN(lib, UnBlockPythonCommands)),
          wait_py(PLC_FN(lib, WaitPythonCommands)), free_debug(PLC_FN(lib, FreeDebugData)),
          get_debug(PLC_FN(lib, GetDebugData)), debug_flag(&PLC_VAR(lib, __DEBUG)),
          debug_tick(&PLC_VAR(lib, __debug_tick)), tick(&PLC_VAR(lib, __tick)) {}

    // Shared words read from the test thread while library threads may write them.
    uint8_t debug() const { return __atomic_load_n(debug_flag, __ATOMIC_RELAXED); }
    uint32_t last_transfer_tick() const { return __atomic_load_n(debug_tick, __ATOMIC_RELAXED); }
    uint32_t ticks() const { return __atomic_load_n(tick, __ATOMIC_RELAXED); }
};

// A call run on a thread of its own, so that a test can show it blocked and then released.
class BlockingCall {
    struct State {
        std::atomic<uint64_t> tid{0};
        std::promise<int32_t> done;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<int32_t> result_ = state_->done.get_future();
    std::optional<int32_t> value_;
    std::thread thread_;

  public:
    template <class Fn> explicit BlockingCall(Fn fn) {
        thread_ = std::thread([state = state_, fn] {
            state->tid = this_thread().id;
            state->done.set_value(fn());
        });
    }
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;
    ~BlockingCall() {
        // A call that never returned keeps its thread; the library's stop releases it later.
        if (value_ || result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) thread_.join();
        else thread_.detach();
    }

    // True when the call sleeps in the kernel without having returned, and still has not
    // returned after a further short wait.
    bool blocked() {
        using namespace std::chrono;
        auto deadline = steady_clock::now() + seconds(10);
        while (!value_ && steady_clock::now() < deadline) {
            if (result_.wait_for(milliseconds(0)) == std::future_status::ready) return false;
            if (sleeping()) return result_.wait_for(milliseconds(50)) == std::future_status::timeout;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return false;
    }

    // The call's result once it has returned (waits up to 10 s), nothing when it did not return.
    std::optional<int32_t> returned() {
        if (!value_ && result_.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            value_ = result_.get();
        return value_;
    }

  private:
    bool sleeping() const {
        uint64_t tid = state_->tid;
        return tid != 0 && thread_sleeping(ThreadRef{tid});
    }
};

// The result of a call that must return at once (within 10 s, on a thread of its own so that a
// wrongly blocking call fails the test instead of hanging it).
template <class Fn> std::optional<int32_t> at_once(Fn fn) {
    BlockingCall call(fn);
    return call.returned();
}

// A started app_kestrel whose own timer never fires during a test (a tick of one hour): only the
// test's __run calls scan, apart from the final scan at stop.
struct StartedPlc : ::testing::Test {
    TempDir dir;
    Lib lib;
    std::unique_ptr<HandshakeApi> api;
    bool running = false;

    void SetUp() override {
        lib = load_fresh("app_kestrel");
        api = std::make_unique<HandshakeApi>(lib);
        PLC_VAR(lib, common_ticktime__) = 3600ull * 1000 * 1000 * 1000;
        ASSERT_EQ(api->start(0, nullptr), 0);
        running = true;
    }
    void stop() {
        if (running) api->stop();
        running = false;
    }
    void TearDown() override {
        stop();
        lib.close();
    }
};

} // namespace plc_test
