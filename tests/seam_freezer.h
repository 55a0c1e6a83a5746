// seam_freezer.h - stops one chosen thread at a seam point of the platform layer until the test lets it go.
#pragma once

#include <stdint.h>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace plc_test {

// Every thread but the victim passes the hooked point; the victim stops there once.
struct Freezer {
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline std::atomic<std::thread::id> victim{};
    static inline std::atomic<bool> armed{false}, frozen{false};
    static inline bool released = false;

    static void hook(int32_t) {
        if (!armed.load() || victim.load() != std::this_thread::get_id()) return;
        armed = false;
        std::unique_lock<std::mutex> lock(m);
        frozen = true;
        cv.notify_all();
        cv.wait(lock, [] { return released; });
    }
    // Runs fn on a thread of its own that freezes at `point`, hooked through set_hook (the
    // plat_seam_hook of the library under test); returns once it is frozen there, or after 10 s.
    static std::thread freeze_in(void (*set_hook)(int32_t, void (*)(int32_t)), int32_t point,
                                 std::function<void()> fn) {
        released = false;
        frozen = false;
        set_hook(point, hook);
        std::promise<void> started;
        auto ready = started.get_future();
        std::thread t([&started, fn] {
            victim = std::this_thread::get_id();
            armed = true;
            started.set_value();
            fn();
        });
        ready.wait();
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [] { return frozen.load(); });
        return t;
    }
    // Lets the frozen thread go on and waits for it to finish fn.
    static void let_go(std::thread &t) {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
        t.join();
    }
};

} // namespace plc_test
