// debugger_force_concurrency_test.cpp - forces registered while the program body runs on 1 ms scans.
#include "debug_retain_fixture.h"

#include <string.h>

using namespace plc_test;

// Cells are plain memory: a registration on a host thread writes a cell that the program body
// reads or writes at the same moment, by design. That race is what this test is about (the force
// must survive it), so races with generated code are accepted; all others are still reported.
extern "C" const char *__tsan_default_suppressions() { return "race:_body__\n"; }

namespace {

TEST(ForceRace, EveryRegistrationShowsInTheNextPublishedTrace) {
    Kestrel k(false); // the only test of this process
    k.ticktime = 1000000; // 1 ms scans
    ASSERT_EQ(k.start(0, nullptr), 0);
    k.suspend(0);
    k.resume();
    // Three cells that the body writes in every scan: START_COPY := START, PT := T#2s, PV := 3.
    const int copy = k.index("START_COPY"), pt = k.index("STEP_TIMER.PT"), pv = k.index("LOOP_COUNTER.PV");
    ASSERT_TRUE(copy < pt && pt < pv);
    int wrong = 0, first_wrong = -1;
    const int rounds = 1000;
    for (int round = 0; round < rounds; round++) {
        uint32_t t, size;
        void *buf;
        ASSERT_EQ(k.get_data(&t, &size, &buf), 0); // hold a trace: nothing is published meanwhile
        IEC_BOOL one = 1;
        IEC_TIME time{round + 10, 1000 * round};
        IEC_INT count = IEC_INT(round % 20000 + 10);
        k.suspend(0);
        k.reset_vars(); // the body writes all three again until the new force
        k.reg(copy, &one);
        k.reg(pt, &time);
        k.reg(pv, &count);
        k.resume();
        ASSERT_EQ(k.free_data(), 1);
        // The next trace comes from a scan that began its walk after the registration.
        ASSERT_EQ(k.get_data(&t, &size, &buf), 0);
        std::vector<uint8_t> expected = {1};
        expected.insert(expected.end(), reinterpret_cast<uint8_t *>(&time), reinterpret_cast<uint8_t *>(&time) + 8);
        expected.insert(expected.end(), reinterpret_cast<uint8_t *>(&count), reinterpret_cast<uint8_t *>(&count) + 2);
        if (std::vector<uint8_t>(k.debug_buffer, k.debug_buffer + size) != expected) {
            wrong++;
            if (first_wrong < 0) first_wrong = round;
        }
        ASSERT_EQ(k.free_data(), 1);
    }
    k.stop();
    EXPECT_EQ(wrong, 0) << "first wrong trace in round " << first_wrong;
}

} // namespace
