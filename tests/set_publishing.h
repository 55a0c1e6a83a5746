// set_publishing.h - a started seam library driven by the test, the reference walks over the
// whole table, and the random sequences that compare publishing with them.
#pragma once

#include "debug_retain_fixture.h"

#include <chrono>
#include <random>
#include <string.h>
#include <thread>

namespace plc_test {

// A started seam library whose scans only the test drives (an hour's tick).
struct Driven {
    Lib lib;
    TempDir dir;
    decltype(&startPLC) start = PLC_FN(lib, startPLC);
    decltype(&stopPLC) stop = PLC_FN(lib, stopPLC);
    decltype(&__run) run = PLC_FN(lib, __run);
    decltype(&suspendDebug) suspend = PLC_FN(lib, suspendDebug);
    decltype(&resumeDebug) resume = PLC_FN(lib, resumeDebug);
    decltype(&GetDebugData) get_data = PLC_FN(lib, GetDebugData);
    decltype(&FreeDebugData) free_data = PLC_FN(lib, FreeDebugData);
    decltype(&RegisterDebugVariable) reg = PLC_FN(lib, RegisterDebugVariable);
    decltype(&ResetDebugVariables) reset_vars = PLC_FN(lib, ResetDebugVariables);
    decltype(&TypeCodeSize) type_size = PLC_FN(lib, TypeCodeSize);
    decltype(&plat_seam_set_clock_ms) set_wall_clock = PLC_FN(lib, plat_seam_set_clock_ms);
    decltype(&plat_seam_set_monotonic_ms) set_mono_clock = PLC_FN(lib, plat_seam_set_monotonic_ms);
    decltype(&PLC_GetRetainStatus) get_retain_status = PLC_FN(lib, PLC_GetRetainStatus);
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    uint32_t count = PLC_VAR(lib, dbgvardsc_count);
    uint8_t *debug_buffer = PLC_ARRAY(lib, uint8_t, debug_buffer);
    uint32_t &tick = PLC_VAR(lib, __tick);
    uint32_t &debug_tick = PLC_VAR(lib, __debug_tick);
    int64_t clock_ms = BASE_CLOCK_MS;

    explicit Driven(Lib loaded) : lib(loaded) {
        PLC_VAR(lib, common_ticktime__) = AN_HOUR_NS;
        set_clock(clock_ms);
        EXPECT_TRUE(started());
        run(); // the first save after the load, out of the way of the sequence's own
        EXPECT_TRUE(wait_saves(1));
    }
    ~Driven() {
        stop();
        lib.close();
    }

    // A start, and the wait for its scan thread to clear PLC_shutdown: until then a scan run here
    // would take itself for the final one of the last stop and save.
    bool started() {
        if (start(0, nullptr) != 0) return false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (__atomic_load_n(&PLC_VAR(lib, PLC_shutdown), __ATOMIC_RELAXED) != 0)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::yield();
        return true;
    }
    // The wall clock of the scans and the monotonic clock of the save schedule, together.
    void set_clock(int64_t ms) const {
        set_wall_clock(ms);
        set_mono_clock(ms);
    }
    // Saves the writer thread has finished since the start, and the wait for a number of them.
    uint32_t saves_done() const {
        PlcRetainStatus st{};
        EXPECT_EQ(get_retain_status(&st), 0);
        return st.saves_ok + st.saves_failed;
    }
    bool wait_saves(uint32_t saves) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (saves_done() < saves)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::sleep_for(std::chrono::microseconds(100));
        return true;
    }
    // One scan more than a second after the last, so that it saves, and the wait for the file.
    void save_scan() {
        uint32_t before = saves_done();
        clock_ms += 1001;
        set_clock(clock_ms);
        run();
        EXPECT_TRUE(wait_saves(before + 1)) << "the save never finished";
    }

    uint8_t *cell(uint32_t i) const { return static_cast<uint8_t *>(table[i].cell); }
    uint32_t size(uint32_t i) const { return type_size(table[i].type); }
    uint8_t flags(uint32_t i) const { return cell(i)[size(i)]; }
    bool is_string(uint32_t i) const { return table[i].type % TYPE_KIND_COUNT == TYPE_KIND_STRING; }

    // The reference walks over the whole table (every entry of these tables is a plain cell).
    std::vector<uint8_t> full_trace() const {
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < count; i++) {
            if (!(flags(i) & FLAG_DEBUG)) continue;
            uint32_t n = size(i);
            if (is_string(i)) n = (cell(i)[0] > IEC_STRING_MAX ? IEC_STRING_MAX : cell(i)[0]) + 1u;
            out.insert(out.end(), cell(i), cell(i) + n);
        }
        return out;
    }
    std::vector<uint8_t> full_retain_image() const {
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < count; i++)
            if (flags(i) & FLAG_RETAIN) out.insert(out.end(), cell(i), cell(i) + size(i));
        return out;
    }
    // The data region of the current retain file (empty identity: 8 header bytes, CRC last).
    std::vector<uint8_t> file_image() const {
        std::vector<uint8_t> file = read_file("retain_buffer_file");
        if (file.size() < 12) return {};
        return std::vector<uint8_t>(file.begin() + 8, file.end() - 4);
    }

};

enum Op { REGISTER, FORCE, RESET, WRITE_CELL, SCAN, SAVE_SCAN, HOLD_SCAN, NO_TRACE_SCAN, RESTART };

// A random sequence over one library: every published trace is compared with the full walk at
// the end of its scan, every save with the full walk's retain image, every restart's restored
// values with the image saved at the stop.
inline void random_sequence(Driven &d, uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    const struct { Op op; int weight; } ops[] = {{REGISTER, 20}, {FORCE, 10}, {RESET, 2}, {WRITE_CELL, 8},
                                                 {SCAN, 30},     {SAVE_SCAN, 6}, {HOLD_SCAN, 4},
                                                 {NO_TRACE_SCAN, 6}, {RESTART, 1}};
    std::vector<int> weights;
    for (const auto &o : ops) weights.push_back(o.weight);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    // A value the programs can compute with (no TIME that overflows their arithmetic).
    auto random_value = [&](uint32_t idx, uint8_t *to) {
        switch (d.table[idx].type % TYPE_KIND_COUNT) {
        case TYPE_KIND_BOOL: to[0] = uint8_t(rng() % 2); break;
        case TYPE_KIND_SINT: to[0] = uint8_t(rng() % 3); break;
        case TYPE_KIND_TIME: {
            IEC_TIME t{int32_t(rng() % 5), int32_t(rng() % 1000000000)};
            memcpy(to, &t, sizeof t);
            break;
        }
        default:
            for (uint32_t k = 0; k < d.size(idx); k++) to[k] = uint8_t(rng());
        }
    };
    // Mostly indices of the table, sometimes past its end.
    auto random_index = [&] { return rng() % 16 == 0 ? d.count + rng() % 4 : rng() % d.count; };
    auto traced_scan = [&](const char *what, int step, bool save) {
        if (save) d.save_scan();
        else d.run();
        ASSERT_EQ(d.debug_tick, d.tick) << what << ", step " << step;
        uint32_t t = 0, size = 0;
        void *buf = nullptr;
        ASSERT_EQ(d.get_data(&t, &size, &buf), 0);
        ASSERT_EQ(std::vector<uint8_t>(d.debug_buffer, d.debug_buffer + size), d.full_trace())
            << what << ", step " << step;
        ASSERT_EQ(d.free_data(), 1);
    };
    int traces = 0, saves = 0, restarts = 0;
    d.resume();
    std::string history;
    for (int step = 0; step < steps; step++) {
        Op op = ops[pick(rng)].op;
        history += std::to_string(op) + " ";
        SCOPED_TRACE(history.size() > 60 ? history.substr(history.size() - 60) : history);
        switch (op) {
        case REGISTER: d.reg(random_index(), nullptr); break;
        case FORCE: {
            uint8_t value[127] = {};
            uint32_t idx = random_index();
            if (idx < d.count) random_value(idx, value);
            // Strings: mostly a length in range, sometimes a length byte above 126.
            if (idx < d.count && d.is_string(idx) && rng() % 4) value[0] = uint8_t(rng() % 127);
            d.reg(idx, value);
            break;
        }
        case RESET: d.reset_vars(); break;
        case WRITE_CELL: { // a value that changes behind the debugger's back, forced or not
            uint32_t idx = rng() % d.count;
            random_value(idx, d.cell(idx));
            break;
        }
        case SCAN:
            traced_scan("scan", step, false);
            traces++;
            break;
        case SAVE_SCAN:
            traced_scan("save scan", step, true);
            ASSERT_EQ(d.file_image(), d.full_retain_image()) << "step " << step;
            traces++, saves++;
            break;
        case HOLD_SCAN: { // the host holds a trace: the next scans only save
            d.run();
            uint32_t t, size;
            void *buf;
            ASSERT_EQ(d.get_data(&t, &size, &buf), 0);
            std::vector<uint8_t> held(d.debug_buffer, d.debug_buffer + size);
            ASSERT_EQ(held, d.full_trace()) << "step " << step;
            d.save_scan();
            ASSERT_EQ(d.file_image(), d.full_retain_image()) << "step " << step;
            ASSERT_EQ(std::vector<uint8_t>(d.debug_buffer, d.debug_buffer + size), held);
            ASSERT_EQ(d.free_data(), 1);
            saves++;
            break;
        }
        case NO_TRACE_SCAN: { // debugging off, or the host holds the section
            const bool off = rng() % 2 == 0;
            d.suspend(off ? 1 : 0);
            const uint32_t before = d.debug_tick;
            d.save_scan();
            ASSERT_EQ(d.debug_tick, before);
            ASSERT_EQ(d.file_image(), d.full_retain_image()) << "step " << step;
            d.resume();
            saves++;
            break;
        }
        case RESTART: {
            d.stop(); // the final scan saves
            std::vector<uint8_t> saved = d.file_image(); // the stop waits for its save
            ASSERT_EQ(saved, d.full_retain_image()) << "step " << step;
            ASSERT_TRUE(d.started());
            ASSERT_EQ(d.full_retain_image(), saved) << "restored, step " << step;
            d.resume();
            restarts++;
            break;
        }
        }
        if (::testing::Test::HasFatalFailure()) return; // also from inside traced_scan
    }
    EXPECT_GT(traces, steps / 5);
    EXPECT_GT(saves, steps / 50);
    EXPECT_GT(restarts, 0);
}

} // namespace plc_test
