// host_os_common.cpp - the part of plc-host's OS services that needs no OS call, for both host-OS files.
#include "host_os.h"

#include <atomic>
#include <csignal>

namespace host {

namespace {

std::atomic<int> first_signal{0};
constexpr int FORCED_MAX = 8;
std::atomic<const char *> forced_remove[FORCED_MAX];

} // namespace

bool same_file(const FileInfo &a, const FileInfo &b) {
    return a.kind != FILE_MISSING && b.kind != FILE_MISSING && a.device == b.device && a.inode == b.inode;
}

bool note_stop_signal(int sig) {
    int expected = 0;
    return first_signal.compare_exchange_strong(expected, sig);
}

void remove_forced_exit_files(void (*remove)(const char *path)) {
    for (auto &slot : forced_remove) {
        const char *path = slot.load();
        if (path) remove(path);
    }
}

int stop_signal() { return first_signal.load(); }

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

void remove_at_forced_exit(const char *path) {
    for (auto &slot : forced_remove) {
        const char *expected = nullptr;
        if (slot.compare_exchange_strong(expected, path)) return;
    }
}

void forget_at_forced_exit(const char *path) {
    for (auto &slot : forced_remove) {
        const char *expected = path;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

} // namespace host
