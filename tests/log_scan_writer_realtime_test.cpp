// log_scan_writer_realtime_test.cpp - a host LogMessage held mid-copy while the scan logs every 1 ms
// tick: the scan keeps its pace and drops the messages that would lap the held copy.
#include "harness.h"

#include "../platform/plat_seam.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

constexpr uint8_t LEVEL = 3; // the probe's LOGGERs log here

// The seam hook holds only the thread that armed it, once.
thread_local bool hold_me = false;
std::binary_semaphore held{0}, let_go{0};

void hold_here(int32_t) {
    if (!hold_me) return;
    hold_me = false;
    held.release();
    let_go.acquire();
}

TEST(LogScanWriter, AHostHeldMidCopyNeitherStallsTheScanNorLosesCountOfItsDrops) {
    Lib lib = load_fresh("app_logprobe", true);
    auto start = PLC_FN(lib, startPLC);
    auto stop = PLC_FN(lib, stopPLC);
    auto log = PLC_FN(lib, LogMessage);
    auto count = PLC_FN(lib, GetLogCount);
    auto get = PLC_FN(lib, GetLogMessage);
    auto hook = PLC_FN(lib, plat_seam_hook);
    uint32_t *tick = &PLC_VAR(lib, __tick);
    int sent_index = var_index(lib, "SENT");
    ASSERT_GE(sent_index, 0);
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    int32_t *sent = &static_cast<DINT_CELL *>(table[sent_index].cell)->value;
    auto sent_now = [&] { return uint32_t(__atomic_load_n(sent, __ATOMIC_RELAXED)); };
    auto tick_now = [&] { return __atomic_load_n(tick, __ATOMIC_RELAXED); };

    hook(PLAT_SEAM_LOG_COPY, hold_here);
    ASSERT_EQ(start(0, nullptr), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent_now() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(sent_now(), 20u) << "the scan does not run";

    // The host's message takes all but 364 bytes of the ring: three of the scan's 120-byte
    // messages fit after it, the fourth would reach its unfinished bytes.
    constexpr uint32_t HOST_SIZE = 16000;
    std::vector<char> host_body(HOST_SIZE, 'h');
    std::thread host([&] {
        hold_me = true;
        EXPECT_EQ(log(LEVEL, host_body.data(), HOST_SIZE), 1);
    });
    held.acquire();
    const uint32_t sent_at_hold = sent_now(), count_at_hold = count(LEVEL);

    // Hold it for 400 ms (400 scans), watching the tick from here.
    auto held_since = std::chrono::steady_clock::now(), last_change = held_since;
    uint32_t last_tick = tick_now();
    std::chrono::steady_clock::duration longest{0};
    while (std::chrono::steady_clock::now() - held_since < std::chrono::milliseconds(400)) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        auto now = std::chrono::steady_clock::now();
        uint32_t t = tick_now();
        if (t != last_tick) {
            longest = std::max(longest, now - last_change);
            last_change = now;
            last_tick = t;
        }
    }
    longest = std::max(longest, std::chrono::steady_clock::now() - last_change);
    const uint32_t sent_held = sent_now() - sent_at_hold, appended_held = count(LEVEL) - count_at_hold;

    let_go.release();
    host.join();
    // Until the host's copy has finished, the scan's messages that would reach it are dropped.
    const uint32_t sent_until_copied = sent_now() - sent_at_hold;
    // After the release the scan's messages are appended again.
    const uint32_t count_at_release = count(LEVEL);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count(LEVEL) < count_at_release + 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(count(LEVEL), count_at_release + 20);
    stop();
    hook(PLAT_SEAM_LOG_COPY, nullptr);

    // A scan that waited for the host would not have advanced for the whole 400 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 150);
    EXPECT_GE(sent_held, 100u);
    // At most the three messages that fit were appended during the hold; every other one was
    // dropped.
    EXPECT_LE(appended_held, 3u);
    // Every scan message was either appended or dropped; the host's one is the only other.
    const uint32_t sent_total = sent_now(), appended_total = count(LEVEL) - 1;
    ASSERT_LE(appended_total, sent_total);
    const uint32_t dropped = sent_total - appended_total;
    EXPECT_GE(dropped, sent_held - appended_held);
    EXPECT_LE(dropped, sent_until_copied);

    // The newest messages are the scan's own text.
    std::vector<char> buf(128);
    uint32_t t = 0, s = 0, ns = 0;
    ASSERT_EQ(get(LEVEL, count(LEVEL) - 1, buf.data(), uint32_t(buf.size()), &t, &s, &ns), 100u);
    for (int i = 0; i < 100; i++) ASSERT_EQ(buf[size_t(i)], char('a' + i % 26)) << i;

    // The task statistics report the same drops (the library was started once).
    PlcTaskStats stats{};
    ASSERT_EQ(PLC_FN(lib, PLC_GetTaskStats)(&stats), 0);
    EXPECT_EQ(stats.log_dropped, dropped);
    lib.close();
}

} // namespace
