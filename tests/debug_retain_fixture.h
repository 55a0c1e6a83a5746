// debug_retain_fixture.h - a fresh seam copy of app_kestrel in its own directory, bound for the
// debugger and retain tests, plus small helpers for retain files.
#pragma once

#include "harness.h"
#include "../platform/plat.h"
#include "../platform/plat_seam.h"

#include <string.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

namespace plc_test {

constexpr uint64_t AN_HOUR_NS = 3600ull * 1000000000ull;
constexpr int64_t BASE_CLOCK_MS = 1700000000000ll; // a manual wall clock well past 1970
constexpr uint32_t RESIDUE = 0x2144DF1Cu;

// The seven edge memories of app_kestrel, in table order: the whole retained region.
constexpr const char *M_FIELDS[7] = {"LOOP_COUNTER.CD_EDGE.M", "START_EDGE.M", "FIRST_STEP_EDGE.M",
                                     "COUNT_EDGE.M", "LOAD_EDGE.M", "NEXT_EDGE.M", "END_EDGE.M"};

// CRC-32 one bit at a time, independent of the library's table.
inline uint32_t reference_crc(const std::vector<uint8_t> &bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        c ^= b;
        for (int i = 0; i < 8; i++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

inline std::vector<uint8_t> read_file(const char *name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool file_exists(const char *name) { return std::ifstream(name).good(); }

inline void write_file(const char *name, const std::vector<uint8_t> &bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Replaces the trailer of a file body with a correct CRC (for files that must pass the CRC test).
inline std::vector<uint8_t> with_crc(std::vector<uint8_t> body) {
    uint32_t crc = reference_crc(body);
    for (int i = 0; i < 4; i++) body.push_back(uint8_t(crc >> (8 * i)));
    return body;
}

struct Kestrel {
    Lib lib;
    TempDir dir; // the retain files live in the current directory

    decltype(&startPLC) start = PLC_FN(lib, startPLC);
    decltype(&stopPLC) stop = PLC_FN(lib, stopPLC);
    decltype(&__run) run = PLC_FN(lib, __run);
    decltype(&config_init__) config_init = PLC_FN(lib, config_init__);
    decltype(&__init_debug) init_debug = PLC_FN(lib, __init_debug);
    decltype(&__publish_debug) publish = PLC_FN(lib, __publish_debug);
    decltype(&__cleanup_debug) cleanup_debug = PLC_FN(lib, __cleanup_debug);
    decltype(&suspendDebug) suspend = PLC_FN(lib, suspendDebug);
    decltype(&resumeDebug) resume = PLC_FN(lib, resumeDebug);
    decltype(&GetDebugData) get_data = PLC_FN(lib, GetDebugData);
    decltype(&FreeDebugData) free_data = PLC_FN(lib, FreeDebugData);
    decltype(&RegisterDebugVariable) reg = PLC_FN(lib, RegisterDebugVariable);
    decltype(&ResetDebugVariables) reset_vars = PLC_FN(lib, ResetDebugVariables);
    decltype(&GetLogCount) log_count = PLC_FN(lib, GetLogCount);
    decltype(&GetLogMessage) log_message = PLC_FN(lib, GetLogMessage);
    decltype(&TypeCodeSize) type_size = PLC_FN(lib, TypeCodeSize);
    decltype(&plat_seam_set_clock_ms) set_wall_clock = PLC_FN(lib, plat_seam_set_clock_ms);
    decltype(&plat_seam_set_monotonic_ms) set_mono_clock = PLC_FN(lib, plat_seam_set_monotonic_ms);
    decltype(&plat_seam_fail) seam_fail = PLC_FN(lib, plat_seam_fail);
    decltype(&PLC_GetRetainStatus) get_retain_status = PLC_FN(lib, PLC_GetRetainStatus);
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    uint32_t count = PLC_VAR(lib, dbgvardsc_count);
    uint8_t *debug_buffer = PLC_ARRAY(lib, uint8_t, debug_buffer);
    char *&plc_id = PLC_VAR(lib, PLC_ID);
    RetainInfo &info = PLC_VAR(lib, retain_info);
    uint64_t &ticktime = PLC_VAR(lib, common_ticktime__);
    uint32_t &tick = PLC_VAR(lib, __tick);
    int m[7];

    // fresh: a private copy (load values whatever this process loaded before). Tests alone in
    // their process may load the build path itself, which keeps the library's symbols readable
    // for ThreadSanitizer's reports and suppressions.
    explicit Kestrel(bool fresh = true)
        : lib(fresh ? load_fresh("app_kestrel", true) : load_shared("app_kestrel", true)) {
        for (int i = 0; i < 7; i++) m[i] = var_index(lib, M_FIELDS[i]);
    }
    ~Kestrel() { lib.close(); }

    // Both manual clocks at once: the wall clock of the scans and the monotonic clock of the save
    // schedule read the same milliseconds.
    void set_clock(int64_t ms) const {
        set_wall_clock(ms);
        set_mono_clock(ms);
    }

    uint8_t *cell(int idx) const { return static_cast<uint8_t *>(table[idx].cell); }
    uint8_t &flags(int idx) const { return cell(idx)[type_size(table[idx].type)]; }
    int index(const char *name) const { return var_index(lib, name); }

    // The seven M values as bits 0..6, and setting them in the cells.
    uint8_t m_bits() const {
        uint8_t bits = 0;
        for (int i = 0; i < 7; i++) bits |= uint8_t((cell(m[i])[0] & 1) << i);
        return bits;
    }
    void set_m_bits(uint8_t bits) const {
        for (int i = 0; i < 7; i++) cell(m[i])[0] = (bits >> i) & 1;
    }

    // A start without the scan thread: the configuration's init and the debugger's.
    void init() const {
        config_init();
        init_debug();
    }
    // One publish (and so one retain decision) at the given manual clock.
    void publish_at(int64_t ms) const {
        set_clock(ms);
        publish();
    }
    uint32_t level1_logs() const { return log_count(1); }
    // How many "RETAIN memory invalid" messages level 1 holds (the scan's timing reports, which a
    // slow sanitizer build may give, share the level).
    uint32_t invalid_memory_logs() const {
        uint32_t n = 0, count = log_count(1);
        for (uint32_t i = 0; i < count; i++) {
            char buf[64] = {};
            uint32_t tick, sec, nsec;
            uint32_t size = log_message(1, i, buf, sizeof buf - 1, &tick, &sec, &nsec);
            n += size > 0 && strncmp(buf, "RETAIN memory invalid", 21) == 0;
        }
        return n;
    }

    PlcRetainStatus retain_status() const {
        PlcRetainStatus s{};
        EXPECT_EQ(get_retain_status(&s), 0);
        return s;
    }
    // Saves the writer thread has finished since the start, successful or not.
    uint32_t saves_done() const {
        PlcRetainStatus s = retain_status();
        return s.saves_ok + s.saves_failed;
    }
    // Waits until the writer has finished `saves` saves since the start; false after 20 s.
    bool wait_saves(uint32_t saves) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (saves_done() < saves) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // One publish that saves, and the wait for the writer to finish that save.
    void publish_saved(int64_t ms) const {
        uint32_t before = saves_done();
        publish_at(ms);
        EXPECT_TRUE(wait_saves(before + 1)) << "the save at " << ms << " never finished";
    }
};

// The bytes a save of the seven M bits writes with an empty identity.
inline std::vector<uint8_t> kestrel_file(uint8_t bits) {
    std::vector<uint8_t> body = {7, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 7; i++) body.push_back((bits >> i) & 1);
    return with_crc(body);
}

} // namespace plc_test
