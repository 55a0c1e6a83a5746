// debugger_sets_synth_test.cpp - set publishing against the full walks on a synthetic application
// of 1,000 cells: strings, TIMEs and INTs in program cells and block instances.
#include "set_publishing.h"

#include <algorithm>

using namespace plc_test;

namespace {

// Strings, TIMEs and INTs in program cells and block instances; a hundred retained entries.
TEST(SetPublishing, Synthetic1000) {
    Driven d(load_fresh_file(synth_library_path("app_synth1000", true)));
    ASSERT_EQ(d.count, 1000u);
    uint32_t retained = 0;
    for (uint32_t i = 0; i < d.count; i++) retained += (d.flags(i) & FLAG_RETAIN) != 0;
    EXPECT_EQ(retained, 100u);
    random_sequence(d, 2, 2000);
}

// Retained strings and more: FLAG_RETAIN set by hand on every seventh entry survives the restart
// (init only ORs it in), so the next start collects those entries too.
TEST(SetPublishing, Synthetic1000WithRetainedStrings) {
    Driven d(load_fresh_file(synth_library_path("app_synth1000", true)));
    uint32_t strings = 0;
    for (uint32_t i = 0; i < d.count; i += 7) {
        d.cell(i)[d.size(i)] |= FLAG_RETAIN;
        strings += d.is_string(i) && d.flags(i);
    }
    EXPECT_GT(strings, 30u);
    d.stop();
    ASSERT_TRUE(d.started());
    random_sequence(d, 4, 1500);
}

// Everything registered, in a random order, then reset and registered again from the end.
TEST(SetPublishing, RegistrationOrderDoesNotMatter) {
    Driven d(load_fresh_file(synth_library_path("app_synth1000", true)));
    d.resume();
    std::vector<uint32_t> order(d.count);
    for (uint32_t i = 0; i < d.count; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    for (int round = 0; round < 2; round++) {
        for (uint32_t i : order) d.reg(i, nullptr);
        for (uint32_t i : order) d.reg(i, nullptr); // twice: still traced once
        d.run();
        uint32_t t, size;
        void *buf;
        ASSERT_EQ(d.get_data(&t, &size, &buf), 0);
        EXPECT_EQ(std::vector<uint8_t>(d.debug_buffer, d.debug_buffer + size), d.full_trace());
        EXPECT_EQ(size, 250u * (1 + 2 + 8 + 1)); // 250 each of BOOL, INT, TIME and empty STRING
        ASSERT_EQ(d.free_data(), 1);
        d.reset_vars();
        std::reverse(order.begin(), order.end());
    }
}

} // namespace
