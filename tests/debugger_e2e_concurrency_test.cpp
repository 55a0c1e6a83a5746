// debugger_e2e_concurrency_test.cpp - a host's debug and control threads on a running app_kestrel,
// then stops and starts that restore the edge memories from the current file, the backup or nothing.
#include "debug_retain_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace plc_test;

// Cells are plain memory: the control thread forces START while the body reads it, by design.
// Races with generated code are accepted; every other race is still reported.
extern "C" const char *__tsan_default_suppressions() { return "race:_body__\n"; }

namespace {

using clock_type = std::chrono::steady_clock;

// Traced entries in index order: START, LOOP_END, LOOP_ACTIVE, STEP_DONE, NEXT_STEP,
// COUNT_REACHED (one byte each), LOOP_COUNTER.CV (two bytes).
constexpr int TRACED[] = {0, 1, 2, 3, 5, 6, 24};
struct Sample {
    uint32_t tick;
    uint8_t start, loop_end, active, step_done, next_step, count_reached;
    int16_t cv;
};

struct DebugThread {
    Kestrel &k;
    std::vector<Sample> samples;
    std::atomic<bool> waiting{false}, run_seen{false}, run_over{false};
    std::atomic<int> zero_size_traces{0}, final_result{-1}, traces{0};
    std::thread thread;

    explicit DebugThread(Kestrel &plc) : k(plc), thread([this] { loop(); }) {}

    void loop() {
        for (;;) {
            uint32_t t = 0, size = 0;
            void *buf = nullptr;
            waiting = true;
            int32_t rc = k.get_data(&t, &size, &buf);
            waiting = false;
            if (rc != 0) {
                final_result = rc;
                return;
            }
            if (size == 0) {
                zero_size_traces++;
                continue;
            }
            const uint8_t *b = static_cast<const uint8_t *>(buf);
            if (size == 8) {
                Sample s{t, b[0], b[1], b[2], b[3], b[4], b[5], int16_t(b[6] | b[7] << 8)};
                samples.push_back(s);
                traces++;
                if (s.active) run_seen = true;
                if (run_seen && !s.active) run_over = true;
            }
            k.free_data();
        }
    }
};

bool wait_for(const std::atomic<bool> &flag, double seconds) {
    auto until = clock_type::now() + std::chrono::duration<double>(seconds);
    while (!flag && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

// The FORLOOP run as the traces show it: three 2 s steps counted down from 3, then idle.
void check_timeline(const std::vector<Sample> &samples) {
    ASSERT_FALSE(samples.empty());
    size_t rise = samples.size(), fall = samples.size();
    for (size_t i = 0; i < samples.size(); i++) {
        if (i > 0 && samples[i - 1].start) {
            EXPECT_EQ(samples[i].start, 1) << "START stays forced";
        }
        EXPECT_TRUE(samples[i].start || !samples[i].active) << "a run needs START";
        if (i > 0) {
            EXPECT_GT(samples[i].tick, samples[i - 1].tick);
        }
        if (rise == samples.size() && samples[i].active) rise = i;
        if (rise < samples.size() && fall == samples.size() && !samples[i].active) fall = i;
    }
    ASSERT_LT(rise, fall);
    ASSERT_LT(fall, samples.size());
    for (size_t i = fall; i < samples.size(); i++) EXPECT_EQ(samples[i].active, 0) << "one run only";
    std::vector<int16_t> counts; // the counter's values during the run, without repeats
    int done = 0, next = 0, end = 0;
    for (size_t i = rise; i <= fall; i++) { // the counter stays at 0 after the run
        if (counts.empty() || counts.back() != samples[i].cv) counts.push_back(samples[i].cv);
        if (i == fall) break;
        done += samples[i].step_done, next += samples[i].next_step, end += samples[i].loop_end;
    }
    EXPECT_EQ(counts, std::vector<int16_t>({3, 2, 1, 0}));
    uint32_t scans = samples[fall].tick - samples[rise].tick;
    EXPECT_GE(scans, 200u) << "three 2 s steps of 20 ms scans";
    EXPECT_LE(scans, 320u);
    // One-scan pulses show when the host kept up with every scan of the run.
    if (samples[fall].tick - samples[rise].tick == fall - rise) {
        EXPECT_EQ(done, 3);
        EXPECT_EQ(next, 2);
        EXPECT_EQ(end, 1);
        EXPECT_EQ(samples[fall - 1].loop_end, 1);
    } else {
        EXPECT_LE(done, 3);
        EXPECT_LE(next, 2);
        EXPECT_LE(end, 1);
    }
}

// The seven M bits stored in a retain file of app_kestrel (empty identity).
uint8_t file_bits(const char *name) {
    std::vector<uint8_t> f = read_file(name);
    EXPECT_EQ(f.size(), 19u) << name;
    uint8_t bits = 0;
    for (int i = 0; i < 7 && f.size() == 19; i++) bits |= uint8_t((f[8 + i] & 1) << i);
    return bits;
}

TEST(DebuggerEndToEnd, TraceAForcedRunThenStopAndRestoreTheEdgeMemories) {
    Kestrel k(false); // the only test of this process
    ASSERT_EQ(k.start(0, nullptr), 0); // 20 ms scans on the real clock; no file yet
    EXPECT_EQ(k.invalid_memory_logs(), 1u);
    DebugThread debug(k);

    k.suspend(0);
    for (int idx : TRACED) k.reg(idx, nullptr);
    k.resume();
    // A few idle scans first: the falling-edge detectors pulse once in the very first scan.
    auto until = clock_type::now() + std::chrono::seconds(5);
    while (debug.traces < 3 && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    k.suspend(0);
    IEC_BOOL one = 1;
    k.reg(0, &one); // START forced TRUE: one run begins
    k.resume();
    ASSERT_TRUE(wait_for(debug.run_over, 15.0)) << "the run did not end";

    const uint8_t pattern = 0x5B; // forced edge memories, saved by the shutdown scan
    k.suspend(0);
    for (int i = 0; i < 7; i++) {
        IEC_BOOL v = (pattern >> i) & 1;
        k.reg(k.m[i], &v);
    }
    k.resume();
    k.suspend(1); // no more traces: the debug thread frees the last one and waits
    until = clock_type::now() + std::chrono::seconds(5);
    while (!(__atomic_load_n(&PLC_VAR(k.lib, buffer_state), __ATOMIC_SEQ_CST) == BUFFER_FREE && debug.waiting) &&
           clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it reach the wait
    k.stop();
    debug.thread.join();
    EXPECT_EQ(debug.zero_size_traces, 1) << "stopPLC wakes the waiting host with an empty trace";
    EXPECT_EQ(debug.final_result, 1) << "and its next GetDebugData fails";
    check_timeline(debug.samples);
    EXPECT_EQ(file_bits("retain_buffer_file"), pattern);

    // Restarts drive no scans of their own (an hour's tick); each stop still saves once.
    k.ticktime = AN_HOUR_NS;
    k.reset_vars();
    ASSERT_EQ(k.start(0, nullptr), 0);
    EXPECT_EQ(k.m_bits(), pattern) << "restored from the current file";
    k.stop();

    const struct { const char *name; void (*damage)(std::vector<uint8_t> &); } damages[] = {
        {"truncated", [](std::vector<uint8_t> &f) { f.resize(f.size() - 3); }},
        {"corrupted", [](std::vector<uint8_t> &f) { f[10] ^= 1; }},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.name);
        uint8_t backup = file_bits("retain_buffer_file.bak");
        std::vector<uint8_t> current = read_file("retain_buffer_file");
        d.damage(current);
        write_file("retain_buffer_file", current);
        ASSERT_EQ(k.start(0, nullptr), 0);
        EXPECT_EQ(k.m_bits(), backup) << "restored from the backup";
        EXPECT_EQ(backup, pattern);
        k.stop();
    }
    EXPECT_EQ(k.invalid_memory_logs(), 1u);

    remove("retain_buffer_file");
    remove("retain_buffer_file.bak");
    ASSERT_EQ(k.start(0, nullptr), 0);
    EXPECT_EQ(k.m_bits(), 0) << "defaults";
    EXPECT_EQ(k.invalid_memory_logs(), 2u);
    k.stop();
}

} // namespace
