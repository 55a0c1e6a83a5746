// retain_crash_progress.h - the page that the crash helper shares with the crash test.
#pragma once

#include <stdint.h>

#include <atomic>

namespace plc_test {

// Written by the helper in this order; the test reads it after the helper was killed.
struct CrashProgress {
    std::atomic<uint32_t> ready;    // 1 once the start has restored
    std::atomic<uint32_t> defaults; // 1 when the start logged that it used defaults
    std::atomic<uint32_t> restored; // the seven M bits after the start
    std::atomic<uint32_t> saved;    // number of the last completed save (M bits = its low 7 bits)
    // The file-size trials: the retain status after the helper's saves.
    std::atomic<uint32_t> saves_ok, saves_failed;
    std::atomic<int32_t> last_error;
};

constexpr const char *CRASH_M_FIELDS[7] = {"LOOP_COUNTER.CD_EDGE.M", "START_EDGE.M", "FIRST_STEP_EDGE.M",
                                           "COUNT_EDGE.M", "LOAD_EDGE.M", "NEXT_EDGE.M", "END_EDGE.M"};

} // namespace plc_test
