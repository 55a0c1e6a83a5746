// plc_host_process.h - running the plc-host binary as a process in a test's directory.
#pragma once

#include "harness.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plc_test {

inline const std::string HOST = std::string(PLC_BUILD_DIR) + "/plc-host" + executable_suffix;

struct Result {
    int code = -1;     // exit code, or 128 + signal
    std::string out, err;
    double seconds = 0; // from the start of the wait to the exit
};

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back(); // a Windows line end
        lines.push_back(line);
    }
    return lines;
}

// How the child is started: output files, and an optional user to become (for read-only cases).
struct Spawn {
    std::string out = "out.txt", err = "err.txt";
    intptr_t stdout_fd = -1; // instead of out: this descriptor or HANDLE (a pipe's write end)
    unsigned uid = 0;   // when non-zero and the test runs as root: drop to this user and group
};

// Starts plc-host in the current directory with its output going to out.txt and err.txt (kept in
// the directory of the test, so a refused run is judged by the files it leaves).
inline Child spawn(const std::vector<std::string> &args, const Spawn &how = {}) {
    return spawn_child(HOST, args, how.out, how.err, ChildOptions{how.stdout_fd, how.uid});
}

// Waits for the child at most limit_s seconds (then kills it and fails the test).
inline Result finish(Child pid, double limit_s = 30, const Spawn &how = {}) {
    Result r;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool done = poll_child(pid, &r.code, 100);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done) break;
        if (r.seconds > limit_s) {
            ADD_FAILURE() << "plc-host still running after " << limit_s << " s; killed";
            kill_child(pid);
            r.code = wait_child(pid);
            break;
        }
    }
    // Text as written on Linux: a Windows program ends its lines with CR LF.
    auto text = [](const std::string &t) {
        std::string lf;
        for (size_t i = 0; i < t.size(); i++)
            if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) lf += t[i];
        return lf;
    };
    if (how.stdout_fd < 0) r.out = text(slurp(how.out));
    r.err = text(slurp(how.err));
    return r;
}

inline Result host(const std::vector<std::string> &args, const Spawn &how = {}) { return finish(spawn(args, how), 30, how); }

// Waits until the file holds text (a line the child printed), at most limit_s seconds.
inline bool wait_for_text(const std::string &path, const std::string &text, double limit_s = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    while (slurp(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every entry below dir: its kind, and a regular file's bytes. Two equal snapshots mean nothing
// was created, removed or changed (FIFOs are never opened).
inline std::map<std::string, std::string> snapshot(const std::string &dir, const std::vector<std::string> &skip = {}) {
    std::map<std::string, std::string> entries;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        bool skipped = false;
        for (const std::string &s : skip) skipped = skipped || rel == s;
        if (skipped) continue;
        auto st = it->symlink_status();
        if (fs::is_symlink(st)) entries[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(st)) entries[rel] = "file " + slurp(it->path().string());
        else if (fs::is_directory(st)) entries[rel] = "dir";
        else entries[rel] = "other";
    }
    return entries;
}

// CRC-32 of ISO-HDLC, to tell an intact retain file (residue 0x2144DF1C over the whole file).
inline uint32_t crc32_of(const std::string &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

inline uint64_t summary_number(const std::string &out, const std::string &pattern) {
    std::smatch m;
    std::regex re(pattern);
    if (!std::regex_search(out, m, re)) {
        ADD_FAILURE() << "no '" << pattern << "' in:\n" << out;
        return 0;
    }
    return std::stoull(m[1]);
}

// The value-change lines of a run: tick -> {name -> value}.
inline std::map<uint32_t, std::map<std::string, std::string>> changes_of(const std::string &out) {
    std::map<uint32_t, std::map<std::string, std::string>> by_tick;
    static const std::regex line(R"(^\s*[0-9.]+ s\s+tick\s+([0-9]+)\s+(.*)$)");
    for (const std::string &l : lines_of(out)) {
        std::smatch m;
        if (!std::regex_match(l, m, line) || m[2].str().rfind("force ", 0) == 0) continue;
        std::stringstream pairs(m[2].str());
        for (std::string pair; pairs >> pair;) {
            size_t eq = pair.find('=');
            if (eq != std::string::npos) by_tick[uint32_t(std::stoul(m[1]))][pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    return by_tick;
}

} // namespace plc_test
