// host_os_posix.cpp - plc-host's OS services on POSIX systems: dlopen, files, signals, memory lock.
#include "host_os.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace host {

// ---- Libraries ----------------------------------------------------------------------------------

void *lib_open(const std::string &path, std::string *error) {
    // A path without a slash would make dlopen search the system paths; a host means the file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        *error = why ? why : "cannot load";
    }
    return lib;
}

void *lib_symbol(void *lib, const char *name) { return dlsym(lib, name); }

void lib_close(void *lib) { dlclose(lib); }

// ---- Files and directories ----------------------------------------------------------------------

bool file_info(const std::string &path, FileInfo *out, std::string *error) {
    *out = FileInfo{};
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        *error = strerror(errno);
        return false;
    }
    out->kind = S_ISREG(st.st_mode) ? FILE_REGULAR : S_ISDIR(st.st_mode) ? FILE_DIRECTORY : FILE_OTHER;
    out->device = uint64_t(st.st_dev);
    out->inode = uint64_t(st.st_ino);
    out->size = uint64_t(st.st_size);
    out->modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string dir_part(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_part(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

namespace {

std::string current_dir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// Folds "." and ".." and repeated slashes of an absolute path.
std::string fold(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

} // namespace

std::string canonical_path(const std::string &path) {
    std::string absolute = fold(!path.empty() && path[0] == '/' ? path : current_dir() + "/" + path);
    // Resolve the longest prefix that exists, so that links and mount points are the OS's view.
    std::string head = absolute, tail;
    for (;;) {
        char buf[PATH_MAX];
        if (realpath(head.c_str(), buf)) return fold(std::string(buf) + tail);
        if (head == "/") return absolute;
        tail = "/" + base_part(head) + tail;
        head = dir_part(head);
    }
}

bool read_regular_file(const std::string &path, uint64_t max_bytes, std::vector<uint8_t> *bytes, std::string *error) {
    bytes->clear();
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        *error = "a directory, not a library file";
    } else if (!S_ISREG(st.st_mode)) {
        *error = S_ISFIFO(st.st_mode) ? "a FIFO, not a library file" : "not a regular file";
    } else if (uint64_t(st.st_size) > max_bytes) {
        *error = "too large to be a PLC library (" + std::to_string(st.st_size) + " bytes)";
    } else {
        bytes->resize(size_t(st.st_size));
        size_t got = 0;
        while (got < bytes->size()) {
            ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        bytes->resize(got); // a file cut short meanwhile is judged by what it holds now
        ok = true;
    }
    close(fd);
    return ok;
}

bool dir_writable(const std::string &path) { return access(path.c_str(), W_OK | X_OK) == 0; }

bool make_dir(const std::string &path, std::string *error) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *error = strerror(err);
    return false;
}

bool change_dir(const std::string &path, std::string *error) {
    if (chdir(path.c_str()) == 0) return true;
    *error = strerror(errno);
    return false;
}

std::FILE *create_temp_beside(const std::string &target, std::string *temp, std::string *error) {
    std::string pattern = target + ".partial-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = strerror(errno);
        return nullptr;
    }
    mode_t mask = umask(0); // mkstemp makes 0600; the recording gets what a new file gets
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::FILE *f = fdopen(fd, "w");
    if (!f) {
        *error = strerror(errno);
        close(fd);
        unlink(name.data());
        return nullptr;
    }
    *temp = name.data();
    return f;
}

bool replace_file(const std::string &from, const std::string &to, std::string *error) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *error = strerror(errno);
    return false;
}

void remove_file(const std::string &path) { unlink(path.c_str()); }

int64_t wall_clock_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string os_error_text(int code) { return strerror(code); }

// ---- Process ------------------------------------------------------------------------------------

namespace {

void unlink_path(const char *path) { unlink(path); }

void write_text(const char *s) {
    ssize_t ignored = write(2, s, strlen(s));
    (void)ignored;
}

// Only async-signal-safe calls here: write, unlink, _exit.
void on_stop_signal(int sig) {
    if (note_stop_signal(sig)) return;
    write_text("plc-host: ");
    write_text(signal_name(sig));
    write_text(" again: ending at once\n");
    remove_forced_exit_files(unlink_path);
    _exit(128 + sig);
}

} // namespace

void stop_signals_install() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void stop_signals_restore() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

bool output_closed() {
    struct pollfd p = {1, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool lock_memory(std::string *error) {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return true;
    *error = strerror(errno);
    return false;
}

int cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

void exit_now(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

} // namespace host
