// harness.cpp - library loading (dlopen, or LoadLibrary on Windows) and temporary directories.
#include "harness.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace plc_test {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const char *const suffix = ".dll";
unsigned long process_id() { return GetCurrentProcessId(); }
void *os_open(const std::string &path, int) { return LoadLibraryA(path.c_str()); }
void *os_sym(void *lib, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void os_close(void *lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
std::string os_error() { return "LoadLibrary error " + std::to_string(GetLastError()); }
// A loaded DLL cannot be deleted: the copy goes when the library is closed.
constexpr bool remove_while_loaded = false;
#else
const char *const suffix = ".so";
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
// The mode goes to dlopen unchanged. The LoadLibrary variant takes the same parameter and ignores
// it, so the loading functions below can pass it on either platform.
void *os_open(const std::string &path, int mode) { return dlopen(path.c_str(), mode); }
void *os_sym(void *lib, const char *name) { return dlsym(lib, name); }
void os_close(void *lib) { dlclose(lib); }
std::string os_error() {
    // dlerror returns null when nothing has failed since it was last called, and reading it clears
    // it. Call this right after the failing load, or the fallback text is what gets reported.
    const char *e = dlerror();
    return e ? e : "dlopen failed";
}
constexpr bool remove_while_loaded = true; // the loaded image stays valid
#endif

} // namespace

const char *const library_suffix = suffix;
#if defined(_WIN32)
const bool on_windows = true;
#else
const bool on_windows = false;
#endif

#if defined(_WIN32)
const char *const executable_suffix = ".exe";

namespace {
// One argument quoted the way the C runtime's command-line parser splits it again.
std::string quoted(const std::string &a) {
    // An argument without space, tab or quote passes bare, so its backslashes need no care. An
    // empty one must still be quoted, or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    size_t backslashes = 0;
    for (char c : a) {
        // A backslash is held back until the next character is known, because the parser reads a
        // run of them differently when a quote follows.
        if (c == '\\') {
            backslashes++;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote itself: one
        // backslash and a quote become 1 * 2 + 1 = 3 backslashes and the quote. Before other
        // characters the run is written as it was.
        if (c == '"') q.append(backslashes * 2 + 1, '\\');
        else q.append(backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    // The closing quote follows here, so a trailing run is doubled as well. Otherwise its last
    // backslash would escape that quote and the next argument would be joined to this one.
    q.append(backslashes * 2, '\\');
    return q + "\"";
}

// The TRUE in the security attributes lets a child inherit the handle as its output. The sharing
// flags let other code read or delete the file while the child still has it open.
HANDLE inheritable_file(const std::string &path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
} // namespace

// On success child.id holds the process handle, and the Child owns it until wait_child closes it.
// If the process cannot be started, the Child comes back as it was constructed.
Child spawn_child(const std::string &program, const std::vector<std::string> &args, const std::string &out,
                  const std::string &err, const ChildOptions &options) {
    Child child;
    if (options.uid != 0) {
        ADD_FAILURE() << "the user option is POSIX only";
        return child;
    }
    std::string line = quoted(program);
    for (const std::string &a : args) line += " " + quoted(a);
    HANDLE o = INVALID_HANDLE_VALUE, e = inheritable_file(err);
    if (options.stdout_fd >= 0) { // an inheritable duplicate for the child alone
        HANDLE self = GetCurrentProcess();
        // The caller's handle may not be inheritable, as with the ends from make_pipe. The
        // duplicate is, and it leaves the caller's own handle unchanged and still the caller's to
        // close.
        DuplicateHandle(self, reinterpret_cast<HANDLE>(options.stdout_fd), self, &o, 0, TRUE, DUPLICATE_SAME_ACCESS);
    } else {
        o = inheritable_file(out);
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = o;
    si.hStdError = e;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable, null-terminated buffer for the command line, so the string
    // is copied into a vector and ended by hand.
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back(0);
    if (CreateProcessA(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        child.id = reinterpret_cast<intptr_t>(pi.hProcess);
    }
    // The parent drops its copies once the child has its own. A copy of a pipe's write end left
    // open here would keep the reader from ever seeing the end of the stream.
    CloseHandle(o);
    CloseHandle(e);
    return child;
}

// Blocks without a time limit. The handle is closed and the id set to -1, so a second call returns
// -1 instead of using a closed handle.
int wait_child(Child &child) {
    if (child.id == -1) return -1;
    HANDLE h = reinterpret_cast<HANDLE>(child.id);
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    child.id = -1;
    return int(code);
}

// False means the time ran out and the child is still owned by the caller. With no child left it
// returns true and leaves *code untouched, so callers should give *code a value first.
bool poll_child(Child &child, int *code, int ms) {
    if (child.id == -1) return true;
    // One wait, not a polling loop: under Wine every poll is a request to the server the child
    // needs for its own waits.
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(child.id), DWORD(ms)) != WAIT_OBJECT_0) return false;
    *code = wait_child(child);
    return true;
}

bool signal_child(const Child &, int) { return false; }

void kill_child(const Child &child) {
    // 137 is 128 + 9, the value the POSIX wait_child computes for a child ended by SIGKILL, so
    // tests can compare with killed_code on both platforms.
    if (child.id != -1) TerminateProcess(reinterpret_cast<HANDLE>(child.id), 137);
}

bool interrupt_child(const Child &) { return false; } // a console Ctrl-C reaches a whole group only

void *os_library_open(const std::string &path) { return LoadLibraryA(path.c_str()); }
void *os_library_symbol(void *lib, const char *name) { return os_sym(lib, name); }

// Two processes share the page by mapping the same path, and the one that passes create must come
// first. A failure at any step releases what was opened and returns an empty page. On success the
// page owns the view, the file and the mapping until unmap_shared_page.
SharedPage map_shared_page(const std::string &path, bool create) {
    SharedPage page;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return page;
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    void *data = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 4096) : nullptr;
    if (!data) {
        if (m) CloseHandle(m);
        CloseHandle(f);
        return page;
    }
    page.data = data;
    page.file = reinterpret_cast<intptr_t>(f);
    page.mapping = reinterpret_cast<intptr_t>(m);
    return page;
}

void unmap_shared_page(SharedPage &page) {
    if (page.data) UnmapViewOfFile(page.data);
    if (page.mapping != -1) CloseHandle(reinterpret_cast<HANDLE>(page.mapping));
    if (page.file != -1) CloseHandle(reinterpret_cast<HANDLE>(page.file));
    // Resetting the page makes a second unmap do nothing.
    page = SharedPage{};
}

bool parent_alive() {
    // The parent is looked up once, on the first call, and its handle is kept for the life of the
    // process. A handle goes on naming the same process even if its id is reused later, so the
    // first call should come while the parent still runs.
    static HANDLE parent = [] {
        DWORD me = GetCurrentProcessId(), parent_id = 0;
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 e;
        e.dwSize = sizeof e;
        for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e))
            if (e.th32ProcessID == me) parent_id = e.th32ParentProcessID;
        CloseHandle(snap);
        return OpenProcess(SYNCHRONIZE, FALSE, parent_id);
    }();
    // A process handle is signalled when the process ends, so a zero-length wait that times out
    // means the parent is still running.
    return parent && WaitForSingleObject(parent, 0) == WAIT_TIMEOUT;
}

bool limit_file_size(long) { return false; }

void kill_self() {
    TerminateProcess(GetCurrentProcess(), 137);
    for (;;) Sleep(1000);
}

const int killed_code = 137; // the exit code TerminateProcess is given

namespace {
uint8_t *held_base;
size_t held_size;
HANDLE held_event, let_go_event;
PVOID held_handler;

LONG CALLBACK on_access_fault(EXCEPTION_POINTERS *e) {
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    // For an access violation the second information value is the address that was touched, so a
    // record with fewer than two values cannot be judged here and goes to the next handler.
    if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    auto *at = reinterpret_cast<uint8_t *>(r->ExceptionInformation[1]);
    // Faults in the second page alone are handled. With 4096-byte pages these are offsets 4096 to
    // 8191 from held_base; other faults continue to the usual handlers.
    if (at < held_base + held_size || at >= held_base + 2 * held_size) return EXCEPTION_CONTINUE_SEARCH;
    // The faulting thread stops here in the middle of its access: it reports to held_pages_wait,
    // then sleeps until held_pages_release. The page must be opened before execution continues, or
    // the same access would fault again.
    SetEvent(held_event);
    WaitForSingleObject(let_go_event, INFINITE);
    DWORD old;
    VirtualProtect(held_base + held_size, held_size, PAGE_READWRITE, &old);
    return EXCEPTION_CONTINUE_EXECUTION; // the access runs again, now on a readable page
}
} // namespace

// Makes two adjacent pages, the first usable and the second closed, so that an access reaching
// past the first page stops at a known point. The order of use is make, wait, release, free. The
// state is global, so one such pair can exist at a time.
uint8_t *held_pages_make(size_t *page_size) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    held_size = si.dwPageSize;
    held_base = static_cast<uint8_t *>(VirtualAlloc(nullptr, 2 * held_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    if (!held_base || !VirtualProtect(held_base + held_size, held_size, PAGE_NOACCESS, &old)) return nullptr;
    // Both events reset themselves and start unsignalled: one fault satisfies one wait, and one
    // release frees one waiting thread.
    held_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    let_go_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    held_handler = AddVectoredExceptionHandler(1, on_access_fault);
    *page_size = held_size;
    return held_base;
}

void held_pages_wait() { WaitForSingleObject(held_event, INFINITE); }
void held_pages_release() { SetEvent(let_go_event); }

void held_pages_free() {
    // The handler goes first, because it uses the events and the address range that are released
    // next.
    RemoveVectoredExceptionHandler(held_handler);
    CloseHandle(held_event);
    CloseHandle(let_go_event);
    VirtualFree(held_base, 0, MEM_RELEASE);
    held_base = nullptr;
}

ThreadScheduling current_thread_scheduling() {
    ThreadScheduling t;
    t.real_time = GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_TIME_CRITICAL;
    // SetThreadAffinityMask answers with the mask it replaces: set it back at once.
    DWORD_PTR all = DWORD_PTR(process_cpus());
    DWORD_PTR mask = SetThreadAffinityMask(GetCurrentThread(), all);
    // A mask of 0 means the call failed and nothing was changed, so there is nothing to put back.
    if (mask) SetThreadAffinityMask(GetCurrentThread(), mask);
    t.cpus = mask;
    return t;
}

uint64_t process_cpus() {
    DWORD_PTR process = 0, system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    return process;
}

// The snapshot covers the threads of the whole system, so those of other processes are filtered
// out by owner. A thread that ended after the snapshot cannot be opened and is skipped.
std::vector<ThreadScheduling> real_time_threads() {
    std::vector<ThreadScheduling> found;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return found;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    const DWORD me = GetCurrentProcessId();
    const DWORD_PTR all = DWORD_PTR(process_cpus());
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID != me) continue;
        HANDLE h = OpenThread(THREAD_QUERY_INFORMATION | THREAD_SET_INFORMATION, FALSE, e.th32ThreadID);
        if (!h) continue;
        if (GetThreadPriority(h) == THREAD_PRIORITY_TIME_CRITICAL) {
            ThreadScheduling t;
            t.real_time = true;
            // SetThreadAffinityMask answers with the mask it replaces: set it back at once.
            DWORD_PTR mask = SetThreadAffinityMask(h, all);
            if (mask) SetThreadAffinityMask(h, mask);
            t.cpus = mask;
            found.push_back(t);
        }
        CloseHandle(h);
    }
    CloseHandle(snap);
    return found;
}

bool drop_real_time_rights() { return false; }

namespace {
long *allocation_counter = nullptr;
bool (*allocation_counting)() = nullptr;
void *(__cdecl *real_malloc)(size_t) = nullptr;
void *(__cdecl *real_calloc)(size_t, size_t) = nullptr;
void *(__cdecl *real_realloc)(void *, size_t) = nullptr;
char *(__cdecl *real_strdup)(const char *) = nullptr;

// The predicate is asked at every counted call, so counting can be switched on and off without
// touching the import table again.
void count_one() {
    if (allocation_counting && allocation_counting()) ++*allocation_counter;
}
// The call is counted before it is forwarded, so an allocation that fails counts too. The same
// holds for the three wrappers below.
void *__cdecl counted_malloc(size_t n) {
    count_one();
    return real_malloc(n);
}
void *__cdecl counted_calloc(size_t n, size_t size) {
    count_one();
    return real_calloc(n, size);
}
void *__cdecl counted_realloc(void *p, size_t n) {
    count_one();
    return real_realloc(p, n);
}
char *__cdecl counted_strdup(const char *text) {
    count_one();
    return real_strdup(text);
}
} // namespace

// Redirects the allocation functions in this one library's import table to the counting wrappers.
// Calls made by other modules keep their own import slots and are not counted. Returns true if at
// least one slot was changed.
bool count_library_allocations(const Lib &lib, long *counter, bool (*counting)()) {
    if (!lib.handle) return false;
    // A module handle from LoadLibrary is the address where the image is mapped, so the headers
    // and tables are read in place by adding their relative addresses to it.
    uint8_t *base = static_cast<uint8_t *>(lib.handle);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    // The counter and predicate are set before any slot changes, since a redirected call may
    // arrive from another thread at once.
    allocation_counter = counter;
    allocation_counting = counting;
    int patched = 0;
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); d->Name; d++) {
        if (_stricmp(reinterpret_cast<const char *>(base + d->Name), "msvcrt.dll") != 0) continue;
        // The loader overwrites the FirstThunk entries with function addresses, while the original
        // table keeps the names. The two run in parallel, so entry i of one names the function in
        // slot i of the other.
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; names++, slots++) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char *name = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)->Name;
            void *real = reinterpret_cast<void *>(slots->u1.Function), *counted = nullptr;
            if (strcmp(name, "malloc") == 0) real_malloc = reinterpret_cast<decltype(real_malloc)>(real), counted = reinterpret_cast<void *>(&counted_malloc);
            else if (strcmp(name, "calloc") == 0) real_calloc = reinterpret_cast<decltype(real_calloc)>(real), counted = reinterpret_cast<void *>(&counted_calloc);
            else if (strcmp(name, "realloc") == 0) real_realloc = reinterpret_cast<decltype(real_realloc)>(real), counted = reinterpret_cast<void *>(&counted_realloc);
            else if (strcmp(name, "_strdup") == 0) real_strdup = reinterpret_cast<decltype(real_strdup)>(real), counted = reinterpret_cast<void *>(&counted_strdup);
            if (!counted || real == counted) continue;
            DWORD old = 0;
            // Import slots may lie in read-only memory, so the page is made writable for the one
            // store and its old protection is put back after it.
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) continue;
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(counted);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            patched++;
        }
    }
    return patched > 0;
}

// This counts kernel handles of every kind, such as threads and events, not just files. Compare
// two readings rather than expect a fixed number.
int process_descriptors() {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return int(n);
}

int process_threads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
        n += e.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snap);
    return n;
}

bool library_loaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }

std::string system_library_path() {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(GetModuleHandleA("kernel32.dll"), path, sizeof path);
    return path;
}

ThreadRef this_thread() { return ThreadRef{GetCurrentThreadId()}; }

// Windows offers no simple thread state here, so the thread's CPU time is read twice, and no
// increase between the readings counts as sleeping. The call itself takes at least about 60 ms.
bool thread_sleeping(ThreadRef thread) {
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, DWORD(thread.id));
    if (!h) return false;
    auto cpu = [h] {
        FILETIME created, ended, kernel, user;
        if (!GetThreadTimes(h, &created, &ended, &kernel, &user)) return uint64_t(UINT64_MAX);
        // A FILETIME is two 32-bit halves; they are joined to 64 bits before kernel and user time
        // are added.
        return (uint64_t(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
               (uint64_t(user.dwHighDateTime) << 32 | user.dwLowDateTime);
    };
    uint64_t before = cpu();
    Sleep(60); // several scheduler ticks: a thread that runs at all shows some time
    uint64_t after = cpu();
    CloseHandle(h);
    // UINT64_MAX marks a failed reading. Without this check two failures would compare equal and
    // pass for a sleeping thread.
    return before != UINT64_MAX && before == after;
}

// The entries are positional and must keep the order of the POSIX table below: the fourth is
// ERROR_FILE_TOO_LARGE here and EFBIG there. Three POSIX errors, EACCES, EISDIR and EPERM, share
// ERROR_ACCESS_DENIED.
const OsErrors os_errors = {ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_NOT_ENOUGH_QUOTA, ERROR_FILE_TOO_LARGE,
                            ERROR_IO_DEVICE, ERROR_WRITE_PROTECT, ERROR_NOT_SAME_DEVICE,
                            ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY, ERROR_PATH_NOT_FOUND,
                            ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED};

std::string os_error_text(int code) {
    char buf[512];
    // Inserts are ignored because no arguments are given for placeholders such as %1 in a system
    // message.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code), 0,
                             buf, sizeof buf, nullptr);
    if (n == 0) return "error " + std::to_string(code);
    std::string text(buf, n);
    // System messages usually end in a full stop and a line break, which would spoil a comparison
    // or a longer sentence.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

bool make_pipe(Pipe *pipe) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return false; // neither end inheritable
    pipe->read_end = reinterpret_cast<intptr_t>(r);
    pipe->write_end = reinterpret_cast<intptr_t>(w);
    return true;
}

int read_pipe(intptr_t end, void *buf, int size) {
    DWORD n = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(end), buf, DWORD(size), &n, nullptr)) return int(n);
    // A pipe whose writers have closed reports an error here. It is turned into 0, the value POSIX
    // read gives at the end of a stream.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

void close_pipe_end(intptr_t end) {
    if (end != -1) CloseHandle(reinterpret_cast<HANDLE>(end));
}

int64_t file_modified_ns(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    uint64_t t = uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
    // The subtraction moves the start to 1970 and the factor turns 100 ns units into nanoseconds,
    // so the result has the same base and unit as the POSIX variant.
    return int64_t(t - 116444736000000000ull) * 100; // 100 ns units since 1601
}

bool read_only_user(unsigned *) { return false; }

bool make_directory(const std::string &path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }
bool make_fifo(const std::string &) { return false; }
bool make_symlink(const std::string &, const std::string &) { return false; }

namespace {
std::vector<std::pair<std::string, HANDLE>> unreadable_files;
}

bool make_unreadable(const std::string &path) {
    // Share mode 0 makes other attempts to open the file fail for as long as this handle is open.
    // It stays in unreadable_files until make_readable is called with the same path text.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    unreadable_files.emplace_back(path, f);
    return true;
}

void make_readable(const std::string &path) {
    for (auto it = unreadable_files.begin(); it != unreadable_files.end();) {
        if (it->first == path) {
            CloseHandle(it->second);
            // erase returns the next element, so the loop does not advance again. A path that was
            // entered more than once has all its handles closed.
            it = unreadable_files.erase(it);
        } else {
            ++it;
        }
    }
}
#else
const char *const executable_suffix = "";

const OsErrors os_errors = {EACCES, ENOSPC, EDQUOT, EFBIG, EIO, EROFS, EXDEV, EISDIR, ENOMEM, ENOENT, EINVAL, EPERM};

std::string os_error_text(int code) { return strerror(code); }

bool make_pipe(Pipe *pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false; // the child keeps only its standard output
    pipe->read_end = fds[0];
    pipe->write_end = fds[1];
    return true;
}

int read_pipe(intptr_t end, void *buf, int size) { return int(read(int(end), buf, size_t(size))); }

void close_pipe_end(intptr_t end) {
    if (end >= 0) close(int(end));
}

int64_t file_modified_ns(const std::string &path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    // Seconds are widened to 64 bits before they are scaled: 2 s and 5 ns give 2000000005.
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Finds a user for ChildOptions::uid who cannot write everywhere. Root passes permission checks,
// so a root test run gets another id; otherwise 0 tells spawn_child to keep the current user, and
// the result says whether that user is refused write access to the root directory.
bool read_only_user(unsigned *uid) {
    if (geteuid() == 0) {
        *uid = 65534; // nobody
        return true;
    }
    *uid = 0;
    return access("/", W_OK) != 0;
}

bool make_directory(const std::string &path) { return mkdir(path.c_str(), 0700) == 0; }
bool make_fifo(const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }
bool make_symlink(const std::string &target, const std::string &path) {
    return symlink(target.c_str(), path.c_str()) == 0;
}
// Root can read a file whatever its mode, so for root the answer is false even though the mode was
// changed.
bool make_unreadable(const std::string &path) { return chmod(path.c_str(), 0) == 0 && geteuid() != 0; }
void make_readable(const std::string &path) { chmod(path.c_str(), 0600); }

// Returns as soon as the fork is done, so a program that cannot be started shows up later as exit
// code 127 from wait_child, and a failed change of user as 126. A failed fork leaves the id at -1,
// which the functions below treat as no child.
Child spawn_child(const std::string &program, const std::vector<std::string> &args, const std::string &out,
                  const std::string &err, const ChildOptions &options) {
    Child child;
    pid_t pid = fork();
    if (pid == 0) {
        int o = options.stdout_fd >= 0 ? options.stdout_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The outputs are opened and put in place before the user changes, so a child without
        // rights to the directory can still write them. dup2 also clears close-on-exec on the
        // copy, which is how a pipe end from make_pipe survives the exec.
        dup2(o, 1);
        dup2(e, 2);
        // The group must change first, because after setuid the process no longer has the right to
        // change it. The option has no effect unless the parent runs as root.
        if (options.uid != 0 && geteuid() == 0 && (setgid(options.uid) != 0 || setuid(options.uid) != 0)) _exit(126);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process, which would otherwise run or be written twice.
        _exit(127);
    }
    child.id = pid;
    return child;
}

int wait_child(Child &child) {
    // An id of 0 or below must not reach waitpid, where it would mean a whole group or any child.
    if (child.id <= 0) return -1;
    int status = 0;
    waitpid(pid_t(child.id), &status, 0);
    child.id = -1;
    // An exit code is returned as it is, and a death by signal as 128 plus its number: SIGKILL
    // gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool poll_child(Child &child, int *code, int ms) {
    if (child.id <= 0) return true;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The child is checked before the clock, so ms = 0 still makes one full check. On success
    // waitpid has already collected the child, and the id is cleared so that nobody waits for it
    // again.
    while (waitpid(pid_t(child.id), &status, WNOHANG) != pid_t(child.id)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child.id = -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// The guard matters: kill with 0 or -1 would signal the caller's own group or nearly every process
// it may reach.
bool signal_child(const Child &child, int signal) { return child.id > 0 && kill(pid_t(child.id), signal) == 0; }

void kill_child(const Child &child) {
    if (child.id > 0) kill(pid_t(child.id), SIGKILL);
}

bool interrupt_child(const Child &child) { return child.id > 0 && kill(pid_t(child.id), SIGINT) == 0; }

void *os_library_open(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *os_library_symbol(void *lib, const char *name) { return dlsym(lib, name); }

SharedPage map_shared_page(const std::string &path, bool create) {
    SharedPage page;
    int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
    if (fd < 0) return page;
    // A new file is empty, and touching a mapped page beyond the end of its file raises SIGBUS.
    // Growing it to 4096 bytes also fills it with zeros.
    if (create && ftruncate(fd, 4096) != 0) {
        close(fd);
        return page;
    }
    void *data = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return page;
    }
    page.data = data;
    page.file = fd;
    return page;
}

void unmap_shared_page(SharedPage &page) {
    if (page.data) munmap(page.data, 4096);
    if (page.file != -1) close(int(page.file));
    page = SharedPage{};
}

// An orphan is normally adopted by process 1, so a parent id of 1 is taken to mean that the real
// parent has gone.
bool parent_alive() { return getppid() != 1; }

bool limit_file_size(long bytes) {
    // A host that meets a full disk must not die of SIGXFSZ; the write then fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both lowered, so an unprivileged process cannot raise them again.
    // Use this in a child made for the purpose.
    rlimit limit = {rlim_t(bytes), rlim_t(bytes)};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

void kill_self() {
    raise(SIGKILL);
    for (;;) pause();
}

const int killed_code = 128 + SIGKILL;

namespace {
uint8_t *held_base;
size_t held_size;
sem_t held_sem, let_go_sem;
struct sigaction previous_segv;

// Runs on the faulting thread. Returning from it repeats the access, so the thread can be held
// here and then let through by opening the page.
void on_fault(int sig, siginfo_t *info, void *) {
    uint8_t *at = static_cast<uint8_t *>(info->si_addr);
    if (sig != SIGSEGV || at < held_base + held_size || at >= held_base + 2 * held_size) {
        signal(sig, SIG_DFL); // not ours: fault again, without this handler
        return;
    }
    sem_post(&held_sem);
    // sem_wait also returns when another signal interrupts it. Without the loop the page would
    // open before held_pages_release was called.
    while (sem_wait(&let_go_sem) != 0) {
    }
    mprotect(held_base + held_size, held_size, PROT_READ | PROT_WRITE);
}
} // namespace

uint8_t *held_pages_make(size_t *page_size) {
    held_size = size_t(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * held_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    held_base = static_cast<uint8_t *>(p);
    if (mprotect(held_base + held_size, held_size, PROT_NONE) != 0) return nullptr;
    // The semaphores are ready before the handler is installed, because the handler posts to one
    // and waits on the other.
    sem_init(&held_sem, 0, 0);
    sem_init(&let_go_sem, 0, 0);
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &previous_segv) != 0) return nullptr;
    *page_size = held_size;
    return held_base;
}

void held_pages_wait() {
    while (sem_wait(&held_sem) != 0) {
    }
}
void held_pages_release() { sem_post(&let_go_sem); }

void held_pages_free() {
    // The previous handler is restored before the semaphores and pages go, so no later fault can
    // reach on_fault while they are gone.
    sigaction(SIGSEGV, &previous_segv, nullptr);
    sem_destroy(&held_sem);
    sem_destroy(&let_go_sem);
    munmap(held_base, 2 * held_size);
    held_base = nullptr;
}

namespace {
// Bit i stands for CPU i: CPUs 0 and 3 give 1 + 8 = 9. CPUs from 64 upwards do not fit and are
// left out.
uint64_t mask_of(const cpu_set_t &set) {
    uint64_t m = 0;
    for (int i = 0; i < 64; i++)
        if (CPU_ISSET(i, &set)) m |= uint64_t(1) << i;
    return m;
}
} // namespace

ThreadScheduling current_thread_scheduling() {
    ThreadScheduling t;
    int policy = 0;
    sched_param p{};
    pthread_getschedparam(pthread_self(), &policy, &p);
    // SCHED_FIFO alone counts as real time; a thread under SCHED_RR is reported as false.
    t.real_time = policy == SCHED_FIFO;
    t.priority = p.sched_priority;
    cpu_set_t set;
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) t.cpus = mask_of(set);
    return t;
}

uint64_t process_cpus() {
    cpu_set_t set;
    // Pid 0 asks for the calling thread's mask, so the answer follows a thread that has narrowed
    // its own affinity. 0 stands for a failed call.
    return sched_getaffinity(0, sizeof set, &set) == 0 ? mask_of(set) : 0;
}

std::vector<ThreadScheduling> real_time_threads() {
    std::vector<ThreadScheduling> found;
    DIR *dir = opendir("/proc/self/task");
    // Each entry in this directory is named after a thread id. If the directory cannot be opened,
    // the condition is null at once and the list stays empty.
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        pid_t tid = pid_t(std::stoi(e->d_name));
        // A thread that has ended since it was listed gives -1 here and is skipped like one with
        // another policy.
        if (sched_getscheduler(tid) != SCHED_FIFO) continue;
        ThreadScheduling t;
        t.real_time = true;
        sched_param p{};
        sched_getparam(tid, &p);
        t.priority = p.sched_priority;
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        sched_getaffinity(tid, sizeof cpus, &cpus);
        t.cpus = mask_of(cpus);
        found.push_back(t);
    }
    if (dir) closedir(dir);
    return found;
}

bool count_library_allocations(const Lib &, long *, bool (*)()) { return false; }

// Takes away both ways to real-time scheduling: the capability, and the resource limit that lets a
// process without it choose a real-time priority. Capabilities belong to a thread, so call this
// before starting the threads that should lack the right.
bool drop_real_time_rights() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0) return false;
    // The version 3 layout spreads the capability bits over two 32-bit words. CAP_SYS_NICE is 23,
    // so it is bit 23 of word 0.
    caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    if (syscall(SYS_capset, &header, caps) != 0) return false;
    rlimit none{0, 0};
    return setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

namespace {
int count_entries(const char *dir_path) {
    int n = 0;
    DIR *dir = opendir(dir_path);
    while (dirent *e = dir ? readdir(dir) : nullptr) n += e->d_name[0] != '.';
    if (dir) closedir(dir);
    // One is taken off for the descriptor that opendir itself holds while /proc/self/fd is listed.
    return n - (dir ? 1 : 0); // the directory stream's own descriptor or nothing
}
} // namespace

int process_descriptors() { return count_entries("/proc/self/fd"); }
// A task listing contains no entry for the directory stream, so the one that count_entries takes
// off is added back: three threads give 3 - 1 + 1 = 3.
int process_threads() { return count_entries("/proc/self/task") + 1; }

bool library_loaded(const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // The path is matched as part of a line. A library whose file was removed after loading is
    // still found, because the kernel keeps the path and appends a mark to it.
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) return true;
    return false;
}

std::string system_library_path() {
    Dl_info math{};
    // dladdr names the file that contains an address, here that of cos. The cast picks the double
    // overload, since the bare name is ambiguous in C++.
    dladdr(reinterpret_cast<void *>(static_cast<double (*)(double)>(&::cos)), &math);
    return math.dli_fname ? math.dli_fname : "";
}

ThreadRef this_thread() { return ThreadRef{uint64_t(syscall(SYS_gettid))}; }

bool thread_sleeping(ThreadRef thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread.id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads: id, name in parentheses, state. The name may itself contain spaces and
    // parentheses, so the last closing one is searched for and the state stands two characters
    // after it: in "12 (a) b) S 1" that is S.
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}
#endif

// A missing symbol is recorded as a test failure but null is still returned, so the caller must
// not use the result blindly. find is the quiet counterpart for symbols that may be absent.
void *Lib::sym(const char *name) const {
    void *p = handle ? os_sym(handle, name) : nullptr;
    if (!p) ADD_FAILURE() << "missing export " << name << " in " << path;
    return p;
}

void *Lib::find(const char *name) const { return handle ? os_sym(handle, name) : nullptr; }

void Lib::close() {
    if (handle) os_close(handle);
    // The cleared handle and path make a second close harmless. Addresses obtained from sym or
    // find are invalid from here on.
    handle = nullptr;
    if (!remove_at_close.empty()) {
        std::error_code ec;
        fs::remove(remove_at_close, ec);
        // Removal fails while copies of other libraries remain in the directory. The error code
        // overload keeps that from throwing, and the last one to close takes the directory away.
        fs::remove(fs::path(remove_at_close).parent_path(), ec); // once empty
        remove_at_close.clear();
    }
}

std::string library_path(const std::string &name, bool seam) {
    return seam ? std::string(PLC_BUILD_DIR) + "/test/" + name + "_seam" + suffix
                : std::string(PLC_BUILD_DIR) + "/" + name + suffix;
}

// Opens the built file in place. Loading the same path again yields the image already in the
// process, with the values its variables have by then; load_fresh is for tests that need initial
// values.
Lib load_shared(const std::string &name, bool seam, int mode) {
    Lib lib;
    lib.path = library_path(name, seam);
    lib.handle = os_open(lib.path, mode);
    if (!lib.handle) ADD_FAILURE() << "load " << lib.path << ": " << os_error();
    return lib;
}

std::string synth_library_path(const std::string &name, bool seam) {
    return std::string(PLC_BUILD_DIR) + "/bench/" + name + (seam ? "_seam" : "") + suffix;
}

Lib load_fresh(const std::string &name, bool seam, int mode) { return load_fresh_file(library_path(name, seam), mode); }

// The loader recognises a library it already has, so a copy under a new file name is what gives
// each call its own variables in their initial state.
Lib load_fresh_file(const std::string &path, int mode) {
    static std::atomic<int> serial{0};
    fs::path dir = fs::temp_directory_path() / ("plc-lib-" + std::to_string(process_id()));
    fs::create_directories(dir);
    // The process id in the directory and the serial in the name keep parallel processes and
    // threads apart: the first copy of app_kestrel on Linux is app_kestrel-0.so.
    fs::path copy = dir / (fs::path(path).stem().string() + "-" + std::to_string(serial++) + suffix);
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    Lib lib;
    lib.path = copy.string();
    lib.handle = os_open(lib.path, mode);
    if (!lib.handle) ADD_FAILURE() << "load " << lib.path << ": " << os_error();
    // A copy that failed to load is removed here on either platform, since no close with a handle
    // will follow to release it.
    if (remove_while_loaded || !lib.handle) {
        std::error_code ec;
        fs::remove(copy, ec);
        fs::remove(dir, ec); // once empty; nothing of a test run stays in the temporary directory
    } else {
        lib.remove_at_close = lib.path;
    }
    return lib;
}

// Creates the directory and makes it the current one. That setting belongs to the whole process,
// so threads using relative paths are affected, and nested objects must be destroyed in reverse
// order.
TempDir::TempDir() {
    static std::atomic<int> serial{0};
    previous = fs::current_path().string();
    for (;;) { // a fresh name: another process may have taken one
        fs::path p = fs::temp_directory_path() /
                     ("plc-test-" + std::to_string(process_id()) + "-" + std::to_string(serial++));
        std::error_code ec;
        // False without an error means the name exists already, so the loop tries the next serial.
        // With an error it gives up, leaving path empty and the current directory as it was.
        if (fs::create_directory(p, ec)) {
            path = p.string();
            break;
        }
        if (ec) {
            ADD_FAILURE() << "cannot create " << p.string() << ": " << ec.message();
            return;
        }
    }
    fs::current_path(path);
}

TempDir::~TempDir() {
    // The directory is left before it is deleted, because Windows refuses to remove a current
    // directory.
    fs::current_path(previous);
    std::error_code ec;
    fs::remove_all(path, ec);
}

int var_index(const Lib &lib, const char *name) {
    // The count and the table are both read from the loaded library, so the index is valid for
    // that library. Names must match exactly, including case, and the first match wins.
    auto count = PLC_VAR(lib, dbgvardsc_count);
    auto info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
    for (uint32_t i = 0; i < count; i++)
        if (strcmp(info[i].name, name) == 0) return int(i);
    return -1;
}

} // namespace plc_test
