// retain_crash_helper.cpp - a host process that saves app_kestrel's retained values on every scan
// until it is killed; the crash test restarts it and checks what comes back.
//
// Usage: retain_crash_helper <seam library> <progress file>. Runs in the current directory. The
// progress file (at least one page, shared with the test) receives, in this order: what the start
// restored, then after every completed save the number of that save. The seven edge memories are
// forced to the low seven bits of the save number, so the restored bits name the save they
// came from.
#include "../runtime/plc_runtime.h"
#include "../platform/plat_seam.h"
#include "retain_crash_progress.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

using plc_test::CrashProgress;
using plc_test::CRASH_M_FIELDS;

void *sym(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "missing %s\n", name);
        _exit(3);
    }
    return p;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    int fd = open(argv[2], O_RDWR);
    if (fd < 0) return 2;
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return 2;
    CrashProgress *progress = static_cast<CrashProgress *>(page);

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto init = reinterpret_cast<decltype(&__init)>(sym(lib, "__init"));
    auto run = reinterpret_cast<decltype(&__run)>(sym(lib, "__run"));
    auto reg = reinterpret_cast<decltype(&RegisterDebugVariable)>(sym(lib, "RegisterDebugVariable"));
    auto log_count = reinterpret_cast<decltype(&GetLogCount)>(sym(lib, "GetLogCount"));
    auto set_clock = reinterpret_cast<decltype(&plat_seam_set_clock_ms)>(sym(lib, "plat_seam_set_clock_ms"));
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

    // Every scan saves (the manual clock moves on by more than a second each time), with a short
    // pause between scans.
    for (uint32_t save = bits + 1; save < bits + 1 + 1000000; save++) {
        for (int i = 0; i < 7; i++) {
            IEC_BOOL v = (save >> i) & 1;
            reg(uint32_t(m[i]), &v);
        }
        clock_ms += 1001;
        set_clock(clock_ms);
        run();
        progress->saved.store(save);
        if (getppid() == 1) break; // the test is gone
        usleep(400); // some of the kills fall between two saves
    }
    return 0;
}
