// plc_taskstats.cpp - task statistics of the scan thread (lateness, run time, missed, overruns) and real-time opt-in.
#include "log.h"
#include "taskstats.h"

#include <string.h>

#include <atomic>

namespace {

// One start's (or one reset's) tally. The scan thread owns `work`; after each scan it publishes a
// copy under a sequence counter, which a reader on any thread retries around, so the scan never
// waits for a reader and a reader never sees a half-written record.
struct tally {
    uint64_t scans, missed, overruns, late_count;
    int64_t late_last, late_min, late_max, late_sum;
    int64_t exec_last, exec_min, exec_max, exec_sum;
    uint64_t hist[PLC_TASK_STATS_BUCKETS];
    uint64_t reset_gen; // the reset request this tally counts from
};
constexpr int TALLY_WORDS = sizeof(tally) / 8;
static_assert(sizeof(tally) % 8 == 0, "tally is copied as whole words");

tally work;
std::atomic<uint32_t> published_seq{0}; // odd while a copy is being written
std::atomic<uint64_t> published[TALLY_WORDS];

std::atomic<uint64_t> reset_requests{0};
std::atomic<uint64_t> log_dropped_base{0};
std::atomic<uint32_t> period_ms{0};
std::atomic<int32_t> rt_priority{0}, rt_cpu{-1};

// Overrun and missed-expiry reports: the first of a start at once, then at most one a second.
struct report_state {
    bool reported;     // this start has reported already
    int64_t last_ns;   // when the latest report went out
    uint64_t overruns, missed; // not reported yet
} report;
constexpr int64_t REPORT_INTERVAL_NS = 1000000000;

void tally_clear(tally *t, uint64_t gen) {
    memset(t, 0, sizeof *t);
    t->reset_gen = gen;
}

void publish(const tally &t) {
    uint64_t words[TALLY_WORDS];
    memcpy(words, &t, sizeof t);
    uint32_t seq = published_seq.load(std::memory_order_relaxed);
    published_seq.store(seq + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees any new word also sees the odd count before it.
    for (int i = 0; i < TALLY_WORDS; i++) published[i].store(words[i], std::memory_order_release);
    published_seq.store(seq + 2, std::memory_order_release);
}

void read_published(tally *out) {
    uint64_t words[TALLY_WORDS];
    // A reader that meets a copy in progress retries, yielding so that a scan thread preempted
    // mid-copy on the same CPU can finish it.
    for (;; plat_thread_yield()) {
        uint32_t before = published_seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        for (int i = 0; i < TALLY_WORDS; i++) words[i] = published[i].load(std::memory_order_acquire);
        if (published_seq.load(std::memory_order_relaxed) == before) break;
    }
    memcpy(out, words, sizeof *out);
}

// [0]: below 1 us; [i]: [2^(i-1), 2^i) us; the last one: everything above.
int bucket_of(int64_t ns) {
    if (ns < 1000) return 0;
    uint64_t us = uint64_t(ns) / 1000;
    int b = 64 - __builtin_clzll(us);
    return b < PLC_TASK_STATS_BUCKETS ? b : PLC_TASK_STATS_BUCKETS - 1;
}

// Appends the decimal digits of v; the scan thread formats without the C library.
char *put_u64(char *p, uint64_t v) {
    char digits[20];
    int n = 0;
    do digits[n++] = char('0' + v % 10); while ((v /= 10) != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

char *put_text(char *p, const char *s) {
    while (*s) *p++ = *s++;
    return p;
}

void send_report(int64_t now_ns) {
    char msg[128];
    char *p = put_text(msg, "scan timing: ");
    p = put_u64(p, report.overruns);
    p = put_text(p, report.overruns == 1 ? " overrun, " : " overruns, ");
    p = put_u64(p, report.missed);
    p = put_text(p, report.missed == 1 ? " missed timer expiry" : " missed timer expiries");
    p = put_text(p, report.reported ? " since the last report" : " (first since the start)");
    *p++ = '\0';
    LogMessage(1, msg, uint32_t(p - msg));
    report.reported = true;
    report.last_ns = now_ns;
    report.overruns = report.missed = 0;
}

} // namespace

extern "C" {

void plc_stats_start(void) {
    tally_clear(&work, reset_requests.load(std::memory_order_relaxed));
    publish(work);
    log_dropped_base.store(plc_log_dropped(), std::memory_order_relaxed);
    report = report_state{};
}

void plc_stats_period(int32_t ms) { period_ms.store(uint32_t(ms), std::memory_order_relaxed); }

void plc_stats_scan(const plat_expiry *wake, int64_t run_begin_ns, int64_t run_end_ns) {
    uint64_t gen = reset_requests.load(std::memory_order_relaxed);
    if (gen != work.reset_gen) tally_clear(&work, gen);
    tally &t = work;
    int64_t late = wake->woke_ns - wake->due_ns;
    int64_t exec = run_end_ns - run_begin_ns;
    uint64_t missed = wake->expiries > 1 ? wake->expiries - 1 : 0;
    bool overrun = exec > int64_t(period_ms.load(std::memory_order_relaxed)) * 1000000;
    if (t.scans == 0 || late < t.late_min) t.late_min = late;
    if (t.scans == 0 || late > t.late_max) t.late_max = late;
    if (t.scans == 0 || exec < t.exec_min) t.exec_min = exec;
    if (t.scans == 0 || exec > t.exec_max) t.exec_max = exec;
    t.scans++;
    t.late_count++;
    t.late_last = late;
    t.late_sum += late;
    t.exec_last = exec;
    t.exec_sum += exec;
    t.missed += missed;
    t.overruns += overrun;
    t.hist[bucket_of(late)]++;
    publish(t);

    report.missed += missed;
    report.overruns += overrun;
    if ((report.missed | report.overruns) != 0 &&
        (!report.reported || run_end_ns - report.last_ns >= REPORT_INTERVAL_NS))
        send_report(run_end_ns);
}

void plc_realtime_choice(int32_t *priority, int32_t *cpu) {
    *priority = rt_priority.load(std::memory_order_relaxed);
    *cpu = rt_cpu.load(std::memory_order_relaxed);
}

int32_t PLC_GetTaskStats(PlcTaskStats *out) {
    if (!out) return 1;
    tally t;
    read_published(&t);
    // A reset the scan has not taken up yet already shows: the record starts over at once.
    if (t.reset_gen != reset_requests.load(std::memory_order_relaxed)) tally_clear(&t, 0);
    memset(out, 0, sizeof *out);
    out->scans = t.scans;
    out->missed = t.missed;
    out->overruns = t.overruns;
    out->log_dropped = plc_log_dropped() - log_dropped_base.load(std::memory_order_relaxed);
    out->lateness_last_ns = t.late_last;
    out->lateness_min_ns = t.late_min;
    out->lateness_max_ns = t.late_max;
    out->lateness_mean_ns = t.late_count ? t.late_sum / int64_t(t.late_count) : 0;
    out->exec_last_ns = t.exec_last;
    out->exec_min_ns = t.exec_min;
    out->exec_max_ns = t.exec_max;
    out->exec_mean_ns = t.scans ? t.exec_sum / int64_t(t.scans) : 0;
    memcpy(out->lateness_hist, t.hist, sizeof t.hist);
    out->period_ms = period_ms.load(std::memory_order_relaxed);
    return 0;
}

void PLC_ResetTaskStats(void) {
    log_dropped_base.store(plc_log_dropped(), std::memory_order_relaxed);
    reset_requests.fetch_add(1, std::memory_order_relaxed);
}

void PLC_SetRealtime(int32_t priority, int32_t cpu) {
    rt_priority.store(priority > 0 ? priority : 0, std::memory_order_relaxed);
    rt_cpu.store(cpu >= 0 ? cpu : -1, std::memory_order_relaxed);
}

} // extern "C"
