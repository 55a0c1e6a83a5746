// host_os_win32.cpp - plc-host's OS services on Windows: LoadLibrary, files, console control events.
#include "host_os.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <csignal>

namespace host {

namespace {

std::string error_text(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                   nullptr);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = 0;
    return n ? std::string(text) : "error " + std::to_string(code);
}

std::string last_error() { return error_text(GetLastError()); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Length of the root of an absolute path: "C:\" (3) or "\\server\share\" (up to its end).
size_t root_length(const std::string &path) {
    if (path.size() >= 3 && path[1] == ':' && is_separator(path[2])) return 3;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        size_t server = path.find_first_of("/\\", 2);
        size_t share = server == std::string::npos ? server : path.find_first_of("/\\", server + 1);
        return share == std::string::npos ? path.size() : share + 1;
    }
    return is_separator(path[0]) ? 1 : 0;
}

// 100 ns steps since 1601 into ns since 1970.
int64_t filetime_ns(FILETIME t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return (int64_t(v.QuadPart) - 116444736000000000LL) * 100;
}

} // namespace

// ---- Libraries ----------------------------------------------------------------------------------

void *lib_open(const std::string &path, std::string *error) {
    // A bare file name would make LoadLibrary search the system paths; a host means the file.
    std::string file = path.find_first_of("/\\:") == std::string::npos ? ".\\" + path : path;
    HMODULE lib = LoadLibraryA(file.c_str());
    if (!lib) {
        DWORD code = GetLastError();
        *error = "LoadLibrary error " + std::to_string(code) + ": " + error_text(code);
    }
    return lib;
}

void *lib_symbol(void *lib, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void lib_close(void *lib) { FreeLibrary(static_cast<HMODULE>(lib)); }

// ---- Files and directories ----------------------------------------------------------------------

bool file_info(const std::string &path, FileInfo *out, std::string *error) {
    *out = FileInfo{};
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME) return true;
        *error = error_text(code);
        return false;
    }
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = last_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    DWORD type = GetFileType(h);
    CloseHandle(h);
    if (!ok) {
        *error = last_error();
        return false;
    }
    out->kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_DIRECTORY : type == FILE_TYPE_DISK ? FILE_REGULAR : FILE_OTHER;
    out->device = info.dwVolumeSerialNumber;
    out->inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    out->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    out->modified_ns = filetime_ns(info.ftLastWriteTime);
    return true;
}

std::string dir_part(const std::string &path) {
    size_t root = root_length(path);
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash < root) return path.substr(0, root);
    return path.substr(0, slash);
}

std::string base_part(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string &dir, const std::string &name) {
    return dir.empty() || is_separator(dir.back()) ? dir + name : dir + "\\" + name;
}

std::string canonical_path(const std::string &path) {
    char buf[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr); // folds "." and ".."
    std::string full = n > 0 && n < sizeof buf ? std::string(buf, n) : path;
    for (char &c : full)
        if (c == '/') c = '\\';
    while (full.size() > root_length(full) && full.back() == '\\') full.pop_back();
    return full;
}

bool read_regular_file(const std::string &path, uint64_t max_bytes, std::vector<uint8_t> *bytes, std::string *error) {
    bytes->clear();
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "a directory, not a library file";
        return false;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = last_error();
        return false;
    }
    bool ok = false;
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        *error = "not a regular file";
    } else if (!GetFileSizeEx(h, &size)) {
        *error = last_error();
    } else if (uint64_t(size.QuadPart) > max_bytes) {
        *error = "too large to be a PLC library (" + std::to_string(size.QuadPart) + " bytes)";
    } else {
        bytes->resize(size_t(size.QuadPart));
        size_t got = 0;
        while (got < bytes->size()) {
            DWORD n = 0;
            DWORD want = DWORD(bytes->size() - got > 1u << 30 ? 1u << 30 : bytes->size() - got);
            if (!ReadFile(h, bytes->data() + got, want, &n, nullptr) || n == 0) break;
            got += n;
        }
        bytes->resize(got);
        ok = true;
    }
    CloseHandle(h);
    return ok;
}

bool dir_writable(const std::string &path) { return _access(path.c_str(), 2) == 0; }

bool make_dir(const std::string &path, std::string *error) {
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    DWORD code = GetLastError();
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    *error = error_text(code);
    return false;
}

bool change_dir(const std::string &path, std::string *error) {
    if (SetCurrentDirectoryA(path.c_str())) return true;
    *error = last_error();
    return false;
}

std::FILE *create_temp_beside(const std::string &target, std::string *temp, std::string *error) {
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = target + ".partial-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            *error = last_error();
            return nullptr;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        std::FILE *f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
        if (!f) {
            *error = "cannot open a stream on it";
            if (fd >= 0) _close(fd);
            else CloseHandle(h);
            DeleteFileA(name.c_str());
            return nullptr;
        }
        *temp = name;
        return f;
    }
    *error = "no free temporary name";
    return nullptr;
}

bool replace_file(const std::string &from, const std::string &to, std::string *error) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    *error = last_error();
    return false;
}

void remove_file(const std::string &path) { DeleteFileA(path.c_str()); }

int64_t wall_clock_ns() {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return filetime_ns(t);
}

std::string os_error_text(int code) { return error_text(DWORD(code)); }

// ---- Process ------------------------------------------------------------------------------------

namespace {

void delete_path(const char *path) { DeleteFileA(path); }

// Runs on a thread of its own that the console starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    int sig = event == CTRL_C_EVENT ? SIGINT : SIGTERM; // Ctrl-Break, closing the console, logoff
    if (note_stop_signal(sig)) return TRUE;
    const char *text = sig == SIGINT ? "plc-host: SIGINT again: ending at once\n" : "plc-host: SIGTERM again: ending at once\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(strlen(text)), &written, nullptr);
    remove_forced_exit_files(delete_path);
    TerminateProcess(GetCurrentProcess(), UINT(128 + sig));
    return TRUE;
}

} // namespace

void stop_signals_install() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void stop_signals_restore() { SetConsoleCtrlHandler(on_console_event, FALSE); }

// A closed pipe shows as a failed write on Windows; nothing to look at beforehand.
bool output_closed() { return false; }

bool lock_memory(std::string *error) {
    *error = "Windows has no whole-process memory lock";
    return false;
}

int cpu_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return int(info.dwNumberOfProcessors);
}

void exit_now(int code) {
    fflush(stdout);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(code));
    _exit(code);
}

} // namespace host
