// debugger_sets_test.cpp - publishing over the traced and retained entries gives byte for byte the
// trace and the retain image of a walk over the whole table, after random sequences of
// registrations, resets, forces, held buffers and restarts; bad output pointers.
#include "set_publishing.h"

using namespace plc_test;

namespace {

TEST(SetPublishing, Kestrel) {
    Driven d(load_fresh("app_kestrel", true));
    random_sequence(d, 1, 3000);
}

// Null output pointers fail at once and take nothing: the published trace is still there.
TEST(BadArguments, NullOutputsFailWithoutTakingTheTrace) {
    Driven d(load_fresh("app_kestrel", true));
    auto wait_data = PLC_FN(d.lib, WaitDebugData);
    auto for_each = PLC_FN(d.lib, __for_each_variable_do);
    d.resume();
    d.reg(0, nullptr);
    d.run();
    uint32_t t = 0xAAAA, size = 0xBBBB;
    void *buf = &t;
    const struct { uint32_t *tick; uint32_t *size; void **buffer; } cases[] = {
        {nullptr, &size, &buf}, {&t, nullptr, &buf}, {&t, &size, nullptr}, {nullptr, nullptr, nullptr}};
    for (const auto &c : cases) {
        EXPECT_EQ(d.get_data(c.tick, c.size, c.buffer), 1);
        EXPECT_EQ(t, 0xAAAAu);
        EXPECT_EQ(size, 0xBBBBu);
        EXPECT_EQ(buf, &t);
    }
    EXPECT_EQ(wait_data(nullptr), 1);
    for_each(nullptr); // visits nothing
    ASSERT_EQ(d.get_data(&t, &size, &buf), 0); // the trace was not taken by the bad calls
    EXPECT_EQ(t, d.tick);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(d.free_data(), 1);
}

} // namespace
