// debugger_flags_concurrency_test.cpp - forcing and resetting while scans walk the table without
// the debug section (the host holds it), so flags bytes are shared by two threads at once.
#include "debug_retain_fixture.h"

#include <chrono>

using namespace plc_test;

// Values are plain memory that the body reads while a host forces them, by design; only races
// inside generated code are accepted. A race on a flags byte is reported and fails the run.
extern "C" const char *__tsan_default_suppressions() { return "race:_body__\n"; }

namespace {

TEST(FlagsRace, RegistrationsDuringRetainOnlyScansLeaveEveryFlagIntact) {
    Kestrel k(false); // the only test of this process
    k.ticktime = 1000000; // 1 ms scans
    ASSERT_EQ(k.start(0, nullptr), 0);
    const int copy = k.index("START_COPY"), pv = k.index("LOOP_COUNTER.PV");
    std::vector<uint8_t> retained_flags;
    for (int i = 0; i < 7; i++) retained_flags.push_back(k.flags(k.m[i]));

    // While the host holds the section every scan only saves: its walk reads the flags bytes
    // that these registrations and resets write. The hold lasts 20 scans (the scan thread
    // stores __tick atomically).
    auto scans = [&] { return __atomic_load_n(&k.tick, __ATOMIC_RELAXED); };
    ASSERT_EQ(k.suspend(0), 0);
    const uint32_t first = scans();
    IEC_BOOL one = 1;
    IEC_INT count = 7;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    while (scans() - first < 20 && std::chrono::steady_clock::now() < give_up) {
        k.reg(copy, &one);
        k.reg(pv, &count);
        k.reset_vars();
        rounds++;
    }
    const uint32_t held = scans() - first;
    k.reg(copy, &one);
    k.reg(pv, &count);
    k.resume();

    uint32_t t, size;
    void *buf;
    ASSERT_EQ(k.get_data(&t, &size, &buf), 0);
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    EXPECT_GE(held, 20u) << "scans while held, " << rounds << " rounds";
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1] | b[2] << 8, 7);
    k.free_data();
    k.stop();
    for (int i = 0; i < 7; i++) EXPECT_EQ(k.flags(k.m[i]), retained_flags[i]) << M_FIELDS[i];
}

} // namespace
