// tick_watch.h - an outside observer of the scans: a thread that spins on __tick and timestamps
// every change on steady_clock (the same monotonic clock the runtime's statistics use).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace plc_test {

inline int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct TickWatch {
    const uint32_t *tick;
    std::vector<int64_t> at;      // steady_ns of change i
    std::vector<uint32_t> value;  // __tick after change i
    std::atomic<size_t> count{0}; // changes [0, count) are recorded
    std::atomic<bool> recording, quit{false};
    std::thread thread;

    // Records from the start, or only while `recording` is set (count may be zeroed meanwhile).
    explicit TickWatch(const uint32_t *t, bool record_from_start = true, size_t capacity = 200000)
        : tick(t), at(capacity), value(capacity), recording(record_from_start) {
        thread = std::thread([this] {
            uint32_t last = __atomic_load_n(tick, __ATOMIC_RELAXED);
            while (!quit.load(std::memory_order_relaxed)) {
                uint32_t now = __atomic_load_n(tick, __ATOMIC_RELAXED);
                size_t n = count.load(std::memory_order_relaxed);
                if (now != last && recording.load(std::memory_order_acquire) && n < at.size()) {
                    at[n] = steady_ns(std::chrono::steady_clock::now());
                    value[n] = now;
                    count.store(n + 1, std::memory_order_release);
                }
                last = now;
            }
        });
    }
    ~TickWatch() {
        quit = true;
        thread.join();
    }
};

} // namespace plc_test
