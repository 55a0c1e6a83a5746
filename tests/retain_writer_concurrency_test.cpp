// retain_writer_concurrency_test.cpp - the scan hands images to the writer thread faster than it
// can write them, while a host thread reads the status: the newest image always wins.
#include "debug_retain_fixture.h"

#include <atomic>
#include <thread>

using namespace plc_test;

namespace {

TEST(RetainWriterRace, ScansOutrunTheWriterAndTheLastImageIsWhatStays) {
    Kestrel k(false);
    k.init();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> reads{0};
    std::thread host([&] { // a host thread watching the saves
        uint32_t last = 0;
        while (!done.load()) {
            PlcRetainStatus st{};
            EXPECT_EQ(k.get_retain_status(&st), 0);
            EXPECT_GE(st.saves_ok, last) << "the count never goes back";
            EXPECT_EQ(st.saves_failed, 0u);
            last = st.saves_ok;
            reads++;
            std::this_thread::yield();
        }
    });
    while (reads.load() == 0) std::this_thread::yield(); // the watcher is running (slow to start under Wine)
    const int scans = 3000;
    int64_t now = BASE_CLOCK_MS;
    uint8_t bits = 0;
    for (int i = 0; i < scans; i++) {
        bits = uint8_t((i * 37 + 11) & 0x7F);
        k.set_m_bits(bits);
        now += 1001; // every publish saves
        k.publish_at(now);
    }
    uint32_t written_while_running = k.retain_status().saves_ok;
    k.cleanup_debug(); // waits for the writer: the newest image is on disk
    done = true;
    host.join();
    EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(bits));
    PlcRetainStatus st = k.retain_status();
    EXPECT_GE(st.saves_ok, 1u);
    EXPECT_LE(st.saves_ok, uint32_t(scans)); // images that were replaced while waiting are never written
    EXPECT_GE(st.saves_ok, written_while_running);
    EXPECT_GT(reads.load(), 0u);
    printf("%d images handed over, %u written\n", scans, st.saves_ok);

    k.init();
    EXPECT_EQ(k.m_bits(), bits);
    k.cleanup_debug();
}

} // namespace
