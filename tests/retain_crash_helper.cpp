// retain_crash_helper.cpp - a host process that saves app_kestrel's retained values on every scan
// until it is killed; the crash test restarts it and checks what comes back.
//
// Usage: retain_crash_helper <seam library> <progress file> [fsize K stop|kill]. Runs in the
// current directory. The progress file (at least one page, shared with the test) receives, in this
// order: what the start restored, then after every save that the writer thread has finished the
// number of that save. The seven edge memories are forced to the low seven bits of the save
// number, so the restored bits name the save they came from.
//
// With "fsize K" the process may write files of at most K bytes (RLIMIT_FSIZE, as on a full
// disk); it makes one save and then stops as stopPLC does (one more, final save), or makes three
// saves and then kills itself; the retain status goes into the progress page.
#include "../runtime/plc_runtime.h"
#include "../platform/plat_seam.h"
#include "harness.h"
#include "retain_crash_progress.h"

#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using plc_test::CrashProgress;
using plc_test::CRASH_M_FIELDS;

void *sym(void *lib, const char *name) {
    void *p = plc_test::os_library_symbol(lib, name);
    if (!p) {
        fprintf(stderr, "missing %s\n", name);
        exit(3);
    }
    return p;
}

void sleep_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

} // namespace

int main(int argc, char **argv) {
    bool fsize = argc == 6 && strcmp(argv[3], "fsize") == 0;
    if (argc != 3 && !fsize) return 2;
    plc_test::SharedPage page = plc_test::map_shared_page(argv[2], false);
    if (!page.data) return 2;
    CrashProgress *progress = static_cast<CrashProgress *>(page.data);

    void *lib = plc_test::os_library_open(argv[1]);
    if (!lib) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 2;
    }
    auto init = reinterpret_cast<decltype(&__init)>(sym(lib, "__init"));
    auto run = reinterpret_cast<decltype(&__run)>(sym(lib, "__run"));
    auto reg = reinterpret_cast<decltype(&RegisterDebugVariable)>(sym(lib, "RegisterDebugVariable"));
    auto log_count = reinterpret_cast<decltype(&GetLogCount)>(sym(lib, "GetLogCount"));
    auto status = reinterpret_cast<decltype(&PLC_GetRetainStatus)>(sym(lib, "PLC_GetRetainStatus"));
    auto cleanup = reinterpret_cast<decltype(&__cleanup)>(sym(lib, "__cleanup"));
    auto shutdown = static_cast<int32_t *>(sym(lib, "PLC_shutdown"));
    auto set_wall = reinterpret_cast<decltype(&plat_seam_set_clock_ms)>(sym(lib, "plat_seam_set_clock_ms"));
    auto set_mono = reinterpret_cast<decltype(&plat_seam_set_monotonic_ms)>(sym(lib, "plat_seam_set_monotonic_ms"));
    auto set_clock = [&](int64_t ms) { // the save schedule follows the monotonic clock
        set_wall(ms);
        set_mono(ms);
    };
    auto table = static_cast<const DbgVarDesc *>(sym(lib, "dbgvardsc"));
    auto info = static_cast<const DbgVarInfo *>(sym(lib, "dbgvarinfo"));
    uint32_t count = *static_cast<const uint32_t *>(sym(lib, "dbgvardsc_count"));
    int m[7];
    for (int i = 0; i < 7; i++) {
        m[i] = -1;
        for (uint32_t j = 0; j < count; j++)
            if (strcmp(info[j].name, CRASH_M_FIELDS[i]) == 0) m[i] = int(j);
        if (m[i] < 0) return 3;
    }

    // A start as startPLC makes it, without the scan thread: this process drives the scans.
    int64_t clock_ms = 1700000000000ll;
    set_clock(clock_ms);
    init(0, nullptr);
    uint32_t bits = 0;
    for (int i = 0; i < 7; i++) bits |= uint32_t(*static_cast<const uint8_t *>(table[m[i]].cell) & 1) << i;
    progress->restored.store(bits);
    progress->defaults.store(log_count(1) > 0 ? 1 : 0);
    progress->saved.store(bits);
    progress->ready.store(1);

    // Waits until the writer thread has finished `saves` saves of this start.
    auto wait_writer = [&](uint32_t saves) {
        for (;;) {
            PlcRetainStatus st;
            status(&st);
            if (st.saves_ok + st.saves_failed >= saves) return st;
            sleep_us(50);
        }
    };
    auto force_bits = [&](uint32_t save) {
        for (int i = 0; i < 7; i++) {
            IEC_BOOL v = (save >> i) & 1;
            reg(uint32_t(m[i]), &v);
        }
    };

    if (fsize) {
        if (!plc_test::limit_file_size(atol(argv[4]))) return 4;
        bool stop = strcmp(argv[5], "stop") == 0;
        uint32_t saves = stop ? 1 : 3;
        PlcRetainStatus st{};
        for (uint32_t save = 1; save <= saves; save++) {
            force_bits(bits + save);
            clock_ms += 1001;
            set_clock(clock_ms);
            run();
            st = wait_writer(save);
        }
        if (stop) { // the final scan of stopPLC saves again, then the cleanup waits for the writer
            force_bits(bits + 2);
            *shutdown = 1;
            run();
            cleanup();
            status(&st);
        }
        progress->saves_ok.store(st.saves_ok);
        progress->saves_failed.store(st.saves_failed);
        progress->last_error.store(st.last_error);
        progress->saved.store(stop ? bits + 2 : bits + saves);
        if (!stop) plc_test::kill_self();
        return 0;
    }

    // Every scan saves (the manual clock moves on by more than a second each time), with a short
    // pause between scans.
    uint32_t done = 0;
    for (uint32_t save = bits + 1; save < bits + 1 + 1000000; save++) {
        force_bits(save);
        clock_ms += 1001;
        set_clock(clock_ms);
        run();
        wait_writer(++done); // the save is complete once the writer has put it on disk
        progress->saved.store(save);
        if (!plc_test::parent_alive()) break; // the test is gone
        sleep_us(400); // some of the kills fall between two saves
    }
    return 0;
}
