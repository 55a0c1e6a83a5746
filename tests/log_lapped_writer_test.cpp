// log_lapped_writer_test.cpp - a writer held in the middle of its copy while others append more
// than a whole ring: the newer writers wait for it, and no late byte lands on a newer message.
#include "harness.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

constexpr uint8_t LEVEL = 3;
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

// The held writer's body straddles a page boundary, the second page unreadable: the copy faults
// half way, and the fault handler holds the thread until the test lets it go on.
uint8_t newer_byte(uint32_t n, uint32_t k) { return uint8_t(0x80 | ((n * 31 + k * 7) & 0x7F)); }

TEST(LogLappedWriter, NewerWritersWaitForAWriterARingBehindAndStayIntact) {
    Lib lib = load_fresh("app_kestrel");
    auto log = PLC_FN(lib, LogMessage);
    auto count = PLC_FN(lib, GetLogCount);
    auto get = PLC_FN(lib, GetLogMessage);

    const int32_t started = int32_t(time(nullptr));
    size_t page_size = 0;
    uint8_t *pages = held_pages_make(&page_size);
    ASSERT_NE(pages, nullptr);
    constexpr uint32_t HELD_SIZE = 100;
    uint8_t *held_body = pages + page_size - HELD_SIZE / 2;
    memset(held_body, 0x11, HELD_SIZE / 2); // the rest lies on the unreadable page (zeros)

    // Message 0 takes ring bytes 0..119 and stops after 50 body bytes.
    std::thread held_writer([&] { EXPECT_EQ(log(LEVEL, reinterpret_cast<const char *>(held_body), HELD_SIZE), 1); });
    held_pages_wait();

    // 20 messages of 1000 bytes (1020 ring bytes each): messages 1..15 end within one ring of
    // message 0's start; message 16 would reach its bytes and must wait for it.
    constexpr uint32_t NEWER = 20, NEWER_SIZE = 1000, FITTING = 15;
    std::atomic<uint32_t> appended{0};
    std::thread newer_writer([&] {
        std::vector<char> body(NEWER_SIZE);
        for (uint32_t n = 1; n <= NEWER; n++) {
            for (uint32_t k = 0; k < NEWER_SIZE; k++) body[k] = char(newer_byte(n, k));
            EXPECT_EQ(log(LEVEL, body.data(), NEWER_SIZE), 1);
            appended.store(n, std::memory_order_release);
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (appended.load() < FITTING && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(appended.load(), FITTING);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a short bounded look: still waiting
    EXPECT_EQ(appended.load(), FITTING);
    EXPECT_EQ(count(LEVEL), FITTING + 1);

    held_pages_release();
    held_writer.join();
    newer_writer.join();
    ASSERT_EQ(count(LEVEL), NEWER + 1);

    // Every newer message whose bytes are still in the ring is whole: no late byte of message 0
    // reached one of them. Message 0 itself is gone.
    std::vector<char> buf(NEWER_SIZE);
    uint32_t tick = UNTOUCHED, sec, nsec;
    EXPECT_EQ(get(LEVEL, 0, buf.data(), NEWER_SIZE, &tick, &sec, &nsec), 0u);
    EXPECT_EQ(tick, UNTOUCHED);
    for (uint32_t n = NEWER - FITTING + 1; n <= NEWER; n++) {
        tick = UNTOUCHED;
        ASSERT_EQ(get(LEVEL, n, buf.data(), NEWER_SIZE, &tick, &sec, &nsec), NEWER_SIZE) << "number " << n;
        EXPECT_EQ(tick, 0u);
        EXPECT_GE(int32_t(sec), started) << n;
        EXPECT_EQ(nsec % 1000000u, 0u) << n;
        for (uint32_t k = 0; k < NEWER_SIZE; k++) ASSERT_EQ(uint8_t(buf[k]), newer_byte(n, k)) << n << " byte " << k;
    }
    held_pages_free();
    lib.close();
}

} // namespace
