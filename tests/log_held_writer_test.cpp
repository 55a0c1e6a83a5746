// log_held_writer_test.cpp - a writer held half way through its copy (by the seam's hook): readers
// never take what its space held before, newer messages stay readable, and a reset waits for it
// while appends wait for the reset; a reader held up while a ring of messages goes by.
#include "log_api.h"

#include "../platform/plat_seam.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace plc_test;

namespace {

constexpr uint8_t LEVEL = 1;
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5u;

// The hook holds the thread that armed it, once, until the test lets it go.
thread_local bool hold_me = false;
// A semaphore of a mutex and a condition: libstdc++'s std::binary_semaphore for mingw-w64 can miss
// a wake-up (its waiter pool without a futex), which hangs this test under Wine now and then.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void release() {
        std::lock_guard<std::mutex> lock(m);
        count++;
        cv.notify_one();
    }
    void acquire() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return count > 0; });
        count--;
    }
};
Gate held, let_go;

void hold_here(int32_t) {
    if (!hold_me) return;
    hold_me = false;
    held.release();
    let_go.acquire();
}

std::vector<char> body_of(uint32_t round, uint32_t number, uint32_t size) {
    std::vector<char> b(size);
    for (uint32_t i = 0; i < size; i++) b[i] = char(0x80 | ((round * 53 + number * 31 + i * 7) & 0x7F));
    return b;
}

struct HeldWriter : ::testing::Test, LogApi {
    Lib lib;
    std::thread writer;

    void SetUp() override {
        lib = load_fresh("app_kestrel", true);
        bind(lib);
        PLC_FN(lib, plat_seam_hook)(PLAT_SEAM_LOG_COPY, hold_here);
    }
    void TearDown() override {
        if (writer.joinable()) {
            let_go.release();
            writer.join();
        }
        PLC_FN(lib, plat_seam_hook)(PLAT_SEAM_LOG_COPY, nullptr);
        lib.close();
    }
    // Starts a writer of `body` that stops half way; returns once it is held there.
    void hold_writer(std::vector<char> body) {
        writer = std::thread([this, body] {
            hold_me = true;
            EXPECT_EQ(log(LEVEL, body.data(), uint32_t(body.size())), 1);
        });
        held.acquire();
    }
    void release_writer() {
        let_go.release();
        writer.join();
    }
    void append(const std::vector<char> &body) { ASSERT_EQ(log(LEVEL, body.data(), uint32_t(body.size())), 1); }
    void expect_not_found(uint32_t number) {
        std::vector<char> buf(64, char(0x5A));
        uint32_t tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED;
        EXPECT_EQ(get(LEVEL, number, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec), 0u) << number;
        EXPECT_EQ(tick, UNTOUCHED) << number;
        EXPECT_EQ(sec, UNTOUCHED) << number;
        EXPECT_EQ(buf, std::vector<char>(64, char(0x5A))) << number;
    }
    void expect_found(uint32_t number, const std::vector<char> &body) {
        std::vector<char> buf(body.size() + 8, char(0x5A));
        uint32_t tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED;
        ASSERT_EQ(get(LEVEL, number, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec), body.size()) << number;
        EXPECT_EQ(0, memcmp(buf.data(), body.data(), body.size())) << number;
        EXPECT_EQ(tick, 0u) << number;
    }
};

TEST_F(HeldWriter, ItsNumberOnAFreshRingIsNotFoundInTheZeroedBytes) {
    // The trailer space of message 0 holds zeros, which read as number 0 of size 0.
    hold_writer(body_of(0, 0, 40));
    EXPECT_EQ(count(LEVEL), 1u);
    expect_not_found(0);
    release_writer();
    expect_found(0, body_of(0, 0, 40));
}

TEST_F(HeldWriter, AfterAResetTheEarlierRoundsTrailerWithTheSameNumberIsNotTaken) {
    for (uint32_t n = 0; n < 3; n++) append(body_of(1, n, 30 + n));
    reset();
    // Round 2 places its messages exactly where round 1 had the same numbers and sizes.
    append(body_of(2, 0, 30));
    hold_writer(body_of(2, 1, 31));
    EXPECT_EQ(count(LEVEL), 2u);
    expect_not_found(1);
    expect_not_found(0); // the walk back from the cursor passes the unfinished message
    release_writer();
    expect_found(1, body_of(2, 1, 31));
    expect_found(0, body_of(2, 0, 30));
}

TEST_F(HeldWriter, NewerMessagesAreReadableWhileAnOlderOneIsCopied) {
    append(body_of(3, 0, 25));
    hold_writer(body_of(3, 1, 500));
    for (uint32_t n = 2; n < 6; n++) append(body_of(3, n, 20 + n));
    EXPECT_EQ(count(LEVEL), 6u);
    for (uint32_t n = 2; n < 6; n++) expect_found(n, body_of(3, n, 20 + n));
    expect_not_found(1);
    expect_not_found(0);
    release_writer();
    for (uint32_t n = 0; n < 6; n++) expect_found(n, body_of(3, n, n == 0 ? 25 : n == 1 ? 500 : 20 + n));
}

TEST_F(HeldWriter, AResetWaitsForTheCopyInProgressThenEmptiesTheLevel) {
    append(body_of(4, 0, 25));
    hold_writer(body_of(4, 1, 60));
    std::atomic<bool> reset_done{false};
    std::thread resetter([&] {
        reset();
        reset_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a short bounded look: still waiting
    EXPECT_FALSE(reset_done.load());
    EXPECT_EQ(count(LEVEL), 2u);
    release_writer();
    resetter.join();
    EXPECT_EQ(count(LEVEL), 0u);
    expect_not_found(0);
    append(body_of(4, 2, 12));
    expect_found(0, body_of(4, 2, 12));
}

TEST_F(HeldWriter, AnAppendDuringAResetWaitsForItAndTakesTheFirstNumberOfTheNextRound) {
    append(body_of(5, 0, 25));
    hold_writer(body_of(5, 1, 60));
    std::thread resetter([&] { reset(); });
    // The reset marks the level's cursor while it waits for the held copy.
    const int64_t *cursor = PLC_ARRAY(lib, int64_t, LogCursor);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((std::atomic_ref<const int64_t>(cursor[LEVEL]).load() & 0x80000000) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_NE(std::atomic_ref<const int64_t>(cursor[LEVEL]).load() & 0x80000000, 0) << "the reset never sealed the level";
    EXPECT_EQ(count(LEVEL), 2u);
    std::atomic<bool> appended{false};
    std::thread appender([&] {
        std::vector<char> body = body_of(5, 2, 33);
        EXPECT_EQ(log(LEVEL, body.data(), uint32_t(body.size())), 1);
        appended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a short bounded look: still waiting
    EXPECT_FALSE(appended.load());
    EXPECT_EQ(count(LEVEL), 2u); // it took no number of the round being emptied
    release_writer();
    resetter.join();
    appender.join();
    EXPECT_EQ(count(LEVEL), 1u);
    EXPECT_EQ(std::atomic_ref<const int64_t>(cursor[LEVEL]).load(), int64_t(uint64_t(1) << 32 | (33 + 20)));
    expect_found(0, body_of(5, 2, 33));
}

// A reader held up after reading a trailer while other messages are appended: when they went
// more than a ring past it, the message is gone, even where the cursor's offset alone looks as if
// they had hardly moved.
struct HeldReaderCase {
    const char *what;
    std::vector<uint32_t> appended; // body sizes appended while the reader is held
    bool found;
};

thread_local const HeldReaderCase *append_while_reading = nullptr;
decltype(&LogMessage) held_reader_log = nullptr;

void append_here(int32_t) {
    const HeldReaderCase *c = append_while_reading;
    if (!c) return;
    append_while_reading = nullptr;
    for (uint32_t size : c->appended) {
        std::vector<char> body(size, char(0x77));
        EXPECT_EQ(held_reader_log(LEVEL, body.data(), size), 1);
    }
}

TEST(HeldReader, AMessageOverwrittenWhileItsTrailerWasCheckedIsNotFound) {
    const HeldReaderCase cases[] = {
        {"one small message", {40}, true},
        {"not quite back to its own bytes", {8000, 8304}, true},
        // 16424 bytes: the offset moves by 40, two trailers' worth, as if two empty messages came
        {"a ring and two trailers in two messages", {8192, 8192}, false},
        {"a ring and more in three messages", {5000, 5000, 6500}, false},
    };
    for (const HeldReaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        Lib lib = load_fresh("app_kestrel", true);
        LogApi api(lib);
        held_reader_log = api.log;
        std::vector<char> first = body_of(6, 0, 10);
        ASSERT_EQ(held_reader_log(LEVEL, first.data(), uint32_t(first.size())), 1);
        PLC_FN(lib, plat_seam_hook)(PLAT_SEAM_LOG_READ, append_here);
        append_while_reading = &c;
        std::vector<char> buf(64, char(0x5A));
        uint32_t tick = UNTOUCHED, sec = UNTOUCHED, nsec = UNTOUCHED;
        uint32_t size = api.get(LEVEL, 0, buf.data(), uint32_t(buf.size()), &tick, &sec, &nsec);
        PLC_FN(lib, plat_seam_hook)(PLAT_SEAM_LOG_READ, nullptr);
        EXPECT_EQ(append_while_reading, nullptr) << "the reader never reached the point";
        EXPECT_EQ(api.count(LEVEL), 1u + c.appended.size());
        if (c.found) {
            EXPECT_EQ(size, 10u);
            EXPECT_EQ(0, memcmp(buf.data(), first.data(), 10));
        } else {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(tick, UNTOUCHED);
            EXPECT_EQ(buf, std::vector<char>(64, char(0x5A)));
        }
        lib.close();
    }
}

} // namespace
