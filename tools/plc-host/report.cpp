// report.cpp - the summary's log and retain lines of a run.
#include "host_os.h"
#include "run.h"

#include <cstdio>
#include <cstring>

namespace host {

namespace {

// The levels carry no fixed meaning in the runtime; these names say how this system uses them.
constexpr const char *level_names[LOG_LEVEL_COUNT] = {"critical", "warning", "info", "debug"};

// Compared as a whole with the logged text in defaults_logged, so it must match the runtime's
// message character for character; otherwise a start on defaults would be reported as restored.
const char retain_invalid[] = "RETAIN memory invalid - defaults used";

// Text of message n of a level, or false when it has been overwritten.
bool log_text(const PlcLib &lib, uint8_t level, uint32_t n, std::string *text, uint32_t *tick, uint32_t *sec,
              uint32_t *nsec) {
    char body[LOG_MESSAGE_MAX + 1];
    uint32_t size = lib.log_message(level, n, body, LOG_MESSAGE_MAX, tick, sec, nsec);
    // Size 0 alone may be an empty message; only together with a zero time does it mean that the
    // message is gone. Callers zero sec and nsec first, so the test also holds if the call leaves
    // them untouched.
    if (size == 0 && *sec == 0 && *nsec == 0) return false;
    // The returned size is capped at the space offered, so the copy never reads past what body can
    // hold.
    text->assign(body, size < LOG_MESSAGE_MAX ? size : LOG_MESSAGE_MAX);
    while (!text->empty() && text->back() == '\0') text->pop_back(); // stored with its NUL
    return true;
}

} // namespace

void print_logs(const PlcLib &lib) {
    for (uint8_t level = 0; level < LOG_LEVEL_COUNT; level++) {
        uint32_t count = lib.log_count(level);
        printf("log level %u (%s): %u message%s\n", level, level_names[level], count, count == 1 ? "" : "s");
        constexpr uint32_t SHOWN = 20; // the newest ones; older ones may be overwritten anyway
        // With 25 messages first is 5: the loop prints #5 to #24 and the line below reports 5
        // older ones. With 20 or fewer it starts at #0.
        uint32_t first = count > SHOWN ? count - SHOWN : 0;
        if (first > 0) printf("  (%u older not shown)\n", first);
        for (uint32_t n = first; n < count; n++) {
            std::string text;
            uint32_t tick = 0, sec = 0, nsec = 0;
            if (!log_text(lib, level, n, &text, &tick, &sec, &nsec)) {
                printf("  #%u (overwritten)\n", n);
                continue;
            }
            // Seconds since midnight UTC; sec = 90061 leaves 3661, printed as 01:01:01. The date
            // is dropped.
            unsigned day_s = sec % 86400;
            printf("  #%u tick %u %02u:%02u:%02u.%03u UTC  %s\n", n, tick, day_s / 3600, day_s / 60 % 60, day_s % 60,
                   nsec / 1000000, text.c_str());
        }
    }
}

namespace {

const char *file_state(int32_t state) {
    switch (state) {
    case PLC_RETAIN_FILE_OK: return "intact";
    case PLC_RETAIN_FILE_MISSING: return "missing";
    case PLC_RETAIN_FILE_NOT_REGULAR: return "not a regular file";
    case PLC_RETAIN_FILE_BAD_SIZE: return "of the wrong size";
    case PLC_RETAIN_FILE_BAD_CONTENT: return "failing its CRC or of another build";
    case PLC_RETAIN_FILE_UNREADABLE: return "unreadable";
    default: return "not looked at";
    }
}

// Whether the start restored, from the runtime's log alone (runtimes without a retain status).
bool defaults_logged(const PlcLib &lib) {
    uint32_t count = lib.log_count(1);
    for (uint32_t n = 0; n < count; n++) {
        std::string text;
        uint32_t tick = 0, sec = 0, nsec = 0;
        if (log_text(lib, 1, n, &text, &tick, &sec, &nsec) && text == retain_invalid) return true;
    }
    return false;
}

// A library without retain_info yields false: what it retains is unknown, so the callers go on to
// look for evidence of a restore or a save.
bool retains_nothing(const PlcLib &lib) { return lib.retain_info && lib.retain_info->data_size == 0; }

} // namespace

// Tries the most reliable source first: the library's description, then its retain status, then
// its log. command_run prints the result right after the start, and print_retain repeats it in the
// summary.
std::string retain_start_text(const Run &run) {
    const PlcLib &lib = run.lib;
    const std::string &dir = run.state.shown;
    if (retains_nothing(lib)) return "this library retains nothing; no retain file is read or written";
    PlcRetainStatus st;
    if (lib.get_retain_status && lib.get_retain_status(&st) == 0) {
        std::string files = std::string("retain_buffer_file ") + file_state(st.current_file);
        // The backup is mentioned only if the runtime looked at it.
        if (st.backup_file != PLC_RETAIN_FILE_NOT_CHECKED)
            files += std::string(", retain_buffer_file.bak ") + file_state(st.backup_file);
        if (st.restored_from == PLC_RETAIN_FROM_CURRENT) return "restored at the start from " + dir + "/retain_buffer_file";
        if (st.restored_from == PLC_RETAIN_FROM_BACKUP)
            return "restored at the start from " + dir + "/retain_buffer_file.bak (" + files + ")";
        return "defaults used at the start, nothing restored from " + dir + " (" + files + ")";
    }
    // Reached when the status call is absent or returns nonzero. A restore is then inferred from
    // the absence of the warning, which cannot tell which of the two files was used, so the text
    // below names both.
    if (defaults_logged(lib))
        return "defaults used at the start: neither retain file of " + dir + " was intact and of this build";
    return "restored at the start from " + dir + " (retain_buffer_file or its backup)";
}

// Called on every pass of command_run's wait loop and once after the stop. It compares the
// counters with those of the previous call and reports only changes of state: if saves_failed goes
// 1, 2, 3 without a success between, one line is printed, not three.
void retain_watch(const PlcLib &lib, RetainWatch *w) {
    PlcRetainStatus st;
    if (!lib.get_retain_status || lib.get_retain_status(&st) != 0) return;
    if (st.saves_failed > w->failed_seen && !w->failing) {
        fprintf(stderr, "plc-host: saving the retained values failed (%s); the runtime tries again\n",
                st.last_error ? os_error_text(st.last_error).c_str() : "no error code");
        w->failing = true;
    } else if (st.saves_ok > w->ok_seen && w->failing && st.last_save == 1) {
        fprintf(stderr, "plc-host: saving the retained values works again\n");
        w->failing = false;
    }
    // Updated even when nothing was printed, so the next call sees only newer saves.
    w->failed_seen = st.saves_failed;
    w->ok_seen = st.saves_ok;
}

// Whether the start restored retained values, and whether the final save reached the disk: from
// the runtime's retain status, or else from its level-1 warning and the file on disk.
void print_retain(const Run &run) {
    const PlcLib &lib = run.lib;
    printf("retain: %s\n", retain_start_text(run).c_str());
    if (retains_nothing(lib)) return;
    PlcRetainStatus st;
    if (lib.get_retain_status && lib.get_retain_status(&st) == 0) {
        // Failed saves count too: 4 good and 1 failed print as 5 saves, 1 failed.
        uint32_t saves = st.saves_ok + st.saves_failed;
        if (st.last_save == 1)
            printf("retain: the last save succeeded (%u save%s, %u failed) into %s/retain_buffer_file\n", saves,
                   saves == 1 ? "" : "s", st.saves_failed, run.state.shown.c_str());
        else if (st.last_save == 0)
            printf("retain: the last save FAILED (%s); %u of %u saves failed; %s holds the last good one\n",
                   st.last_error ? os_error_text(st.last_error).c_str() : "no error code", st.saves_failed, saves,
                   run.state.shown.c_str());
        else
            printf("retain: nothing was saved\n");
        return;
    }
    FileInfo info;
    std::string why;
    // stop_wall_ns is taken just before the library is stopped, less 10 ms for coarse file times,
    // so an older file cannot come from the final save.
    bool fresh = file_info(run.state.current, &info, &why) && info.kind == FILE_REGULAR &&
                 info.modified_ns >= run.stop_wall_ns;
    // The sum is widened to 64 bits before adding; a hash_size of 16 and a data_size of 100 give
    // 128 bytes. 0 means that the library describes no sizes, and then any fresh file is accepted
    // below.
    uint64_t expected = lib.retain_info ? uint64_t(lib.retain_info->hash_size) + lib.retain_info->data_size + 12 : 0;
    if (fresh && (expected == 0 || info.size == expected))
        printf("retain: saved at the stop to %s/retain_buffer_file (%llu bytes)\n", run.state.shown.c_str(),
               (unsigned long long)info.size);
    else if (fresh)
        printf("retain: the last save is incomplete: %s/retain_buffer_file has %llu bytes, not %llu\n",
               run.state.shown.c_str(), (unsigned long long)info.size, (unsigned long long)expected);
    else
        printf("retain: NOT saved at the stop: %s/retain_buffer_file was not written by the final scan\n",
               run.state.shown.c_str());
}

namespace {

// Nanoseconds as milliseconds with three decimals: 1500000 becomes "1.500".
std::string ms(int64_t ns) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", double(ns) / 1e6);
    return buf;
}

} // namespace

// The runtime's record of its timer-driven scans: lateness against the timer's scheduled expiry,
// execution time of the program, expiries missed, overruns; the 99th percentile of lateness is
// the upper edge of the histogram bucket it falls in.
void print_task_stats(const PlcLib &lib) {
    PlcTaskStats st;
    // A missing function and a nonzero result are treated alike: st is not read.
    if (!lib.get_task_stats || lib.get_task_stats(&st) != 0) {
        printf("task: this library does not report its task statistics\n");
        return;
    }
    uint64_t total = 0, seen = 0;
    for (uint64_t n : st.lateness_hist) total += n;
    // Stays "-" when the histogram is empty, since the loop does not run with a total of 0.
    std::string p99 = "-";
    for (int i = 0; i < PLC_TASK_STATS_BUCKETS && total; i++) {
        seen += st.lateness_hist[i];
        // The 99% test in whole numbers, without rounding: of 200 scans, the bucket where seen
        // reaches 198 is taken.
        if (seen * 100 >= total * 99) {
            // Bucket i ends at 1000 << i nanoseconds, so bucket 3 prints "< 0.008". The last
            // bucket has no upper edge, so its lower one is given with ">=". The int64_t operand
            // keeps the shift from overflowing an int.
            p99 = i == PLC_TASK_STATS_BUCKETS - 1 ? ">= " + ms(int64_t(1000) << (i - 1))
                                                   : "< " + ms(int64_t(1000) << i);
            break;
        }
    }
    printf("task: %llu scans of %u ms by the runtime; lateness min %s, mean %s, max %s ms, p99 %s ms; execution "
           "min %s, mean %s, max %s ms; missed %llu, overruns %llu, log messages dropped %llu\n",
           (unsigned long long)st.scans, st.period_ms, ms(st.lateness_min_ns).c_str(), ms(st.lateness_mean_ns).c_str(),
           ms(st.lateness_max_ns).c_str(), p99.c_str(), ms(st.exec_min_ns).c_str(), ms(st.exec_mean_ns).c_str(),
           ms(st.exec_max_ns).c_str(), (unsigned long long)st.missed, (unsigned long long)st.overruns,
           (unsigned long long)st.log_dropped);
}

} // namespace host
