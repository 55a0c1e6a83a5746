// report.cpp - the summary's log and retain lines of a run.
#include "host_os.h"
#include "run.h"

#include <cstdio>
#include <cstring>

namespace host {

namespace {

// The levels carry no fixed meaning in the runtime; these names say how this system uses them.
constexpr const char *level_names[LOG_LEVEL_COUNT] = {"critical", "warning", "info", "debug"};

const char retain_invalid[] = "RETAIN memory invalid - defaults used";

// Text of message n of a level, or false when it has been overwritten.
bool log_text(const PlcLib &lib, uint8_t level, uint32_t n, std::string *text, uint32_t *tick, uint32_t *sec,
              uint32_t *nsec) {
    char body[LOG_MESSAGE_MAX + 1];
    uint32_t size = lib.log_message(level, n, body, LOG_MESSAGE_MAX, tick, sec, nsec);
    if (size == 0 && *sec == 0 && *nsec == 0) return false;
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
        uint32_t first = count > SHOWN ? count - SHOWN : 0;
        if (first > 0) printf("  (%u older not shown)\n", first);
        for (uint32_t n = first; n < count; n++) {
            std::string text;
            uint32_t tick = 0, sec = 0, nsec = 0;
            if (!log_text(lib, level, n, &text, &tick, &sec, &nsec)) {
                printf("  #%u (overwritten)\n", n);
                continue;
            }
            unsigned day_s = sec % 86400;
            printf("  #%u tick %u %02u:%02u:%02u.%03u UTC  %s\n", n, tick, day_s / 3600, day_s / 60 % 60, day_s % 60,
                   nsec / 1000000, text.c_str());
        }
    }
}

// Whether the start restored retained values, and whether the final save reached the disk. The
// runtime says so only through its level-1 warning; the file on disk says the rest.
void print_retain(const Run &run) {
    const PlcLib &lib = run.lib;
    if (lib.retain_info && lib.retain_info->data_size == 0) {
        printf("retain: this library retains nothing; no retain file is read or written\n");
        return;
    }
    bool defaults = false;
    uint32_t count = lib.log_count(1);
    for (uint32_t n = 0; n < count; n++) {
        std::string text;
        uint32_t tick = 0, sec = 0, nsec = 0;
        if (log_text(lib, 1, n, &text, &tick, &sec, &nsec) && text == retain_invalid) defaults = true;
    }
    if (defaults)
        printf("retain: defaults used at the start: neither retain file of %s was intact and of this build\n",
               run.state.shown.c_str());
    else
        printf("retain: restored at the start from %s (retain_buffer_file or its backup)\n", run.state.shown.c_str());
    FileInfo info;
    std::string why;
    bool fresh = file_info(run.state.current, &info, &why) && info.kind == FILE_REGULAR &&
                 info.modified_ns >= run.stop_wall_ns;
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

} // namespace host
