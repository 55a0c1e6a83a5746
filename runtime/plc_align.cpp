// plc_align.cpp - tick alignment: locks the scan period and phase to an outside sync source.
#include "align.h"

#include <atomic>

extern "C" {
int32_t calibration_count = -1;
IecTimespec cal_begin = {0, 0};
int64_t Tsync = 0;
int32_t Nticks = 0;
int64_t FreqCorr = 0;
uint32_t last_tick = 0;
}

namespace {

constexpr int32_t NOT_CALIBRATED = -1;
constexpr int32_t CALIBRATED = -2;
constexpr int64_t NS_PER_S = 1000000000;

// Set by the first scan of a start: before it, __CURRENT_TIME belongs to no scan of this start.
std::atomic<bool> scanned{false};

// Wrapping arithmetic for sums and products of host-supplied values: an absurd phase or tick gives
// a meaningless timer setting, never undefined behaviour.
int64_t add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t mul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// to - from in nanoseconds; 32-bit fields cannot overflow the 64-bit result.
int64_t ns_between(IecTimespec from, IecTimespec to) {
    return (int64_t(to.tv_sec) - from.tv_sec) * NS_PER_S + (int64_t(to.tv_nsec) - from.tv_nsec);
}

// The common tick as a divisor; a host that zeroed it gets the 1 ms that __init would give.
uint64_t tick_ns() { return common_ticktime__ != 0 ? common_ticktime__ : 1000000; }

void calibrate() {
    if (calibration_count == CALIBRATED) calibration_count = NOT_CALIBRATED;
    // A count that would overflow starts the measurement afresh instead of wrapping.
    if (calibration_count == NOT_CALIBRATED || calibration_count == INT32_MAX) {
        PLC_GetTime(&cal_begin);
        calibration_count = 0;
    } else {
        calibration_count++;
    }
}

// Ends the running measurement; false when no time passed or the clock went back, in which case
// the measurement is dropped and alignment waits for a new one.
bool end_measurement() {
    IecTimespec now;
    PLC_GetTime(&now);
    int64_t period = ns_between(cal_begin, now) / (int64_t(calibration_count) + 1);
    if (period <= 0) {
        calibration_count = NOT_CALIBRATED;
        return false;
    }
    uint64_t tick = tick_ns();
    Tsync = period;
    Nticks = int32_t(uint64_t(period) / tick);
    if (Nticks > 0)
        FreqCorr = int64_t(uint64_t(period) % tick);
    else // one tick plus FreqCorr is the smallest multiple of the sync period above the tick
        FreqCorr = period - int64_t(tick % uint64_t(period));
    calibration_count = CALIBRATED;
    return true;
}

// A result beyond a few ticks comes from a faulty sync source or phase. The repeating period
// stays within [tick / 4, 4 ticks], so it is always positive; the next expiry comes at most
// 4 ticks after the last scan (a negative one still means at once).
constexpr int64_t ALIGN_MAX_TICKS = 4;

int64_t align_ceiling(int64_t tick) { return tick > INT64_MAX / ALIGN_MAX_TICKS ? INT64_MAX : tick * ALIGN_MAX_TICKS; }

int64_t clamp_period(int64_t period, int64_t tick) {
    int64_t floor = tick / 4 > 0 ? tick / 4 : 1, ceiling = align_ceiling(tick);
    return period < floor ? floor : period > ceiling ? ceiling : period;
}

void align(int32_t phase_percent) {
    int64_t tick = tick_ns() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(tick_ns());
    IecTimespec now;
    PLC_GetTime(&now);
    int64_t since_tick = ns_between(plc_current_time_load(), now);
    int64_t next_period, timer_period;
    if (Nticks > 0) {
        // Spread the phase error over the ticks of one sync period, stretched by FreqCorr.
        int64_t base_period = add(tick, FreqCorr / Nticks);
        int64_t phase_error = sub(since_tick, mul(phase_percent, base_period) / 100);
        next_period = add(tick, add(phase_error, FreqCorr) / Nticks);
        timer_period = Nticks == 1 ? base_period : next_period;
    } else {
        // Several sync events per tick: correct at most once per scan.
        uint32_t scan = plc_tick_load();
        if (scan <= last_tick) return;
        last_tick = scan;
        int64_t phase_error = sub(since_tick, mul(phase_percent, Tsync) / 100);
        next_period = add(add(tick, phase_error), FreqCorr);
        timer_period = next_period;
    }
    if (next_period > align_ceiling(tick)) next_period = align_ceiling(tick);
    PLC_SetTimer(sub(next_period, since_tick), uint64_t(clamp_period(timer_period, tick)));
}

} // namespace

extern "C" {

void plc_align_start(void) { scanned.store(false, std::memory_order_relaxed); }

void plc_align_scanned(void) { scanned.store(true, std::memory_order_release); }

void align_tick(int32_t phase_percent) {
    if (phase_percent < 0) {
        calibrate();
        return;
    }
    if (calibration_count == NOT_CALIBRATED) return;
    // Before the first scan of a start there is no scan to align to: the call does nothing,
    // not even end a running measurement.
    if (!scanned.load(std::memory_order_acquire)) return;
    if (calibration_count >= 0 && !end_measurement()) return;
    align(phase_percent);
}

} // extern "C"
