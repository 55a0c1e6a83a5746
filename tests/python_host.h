// python_host.h - drives eval blocks by hand-made scans and serves PythonIterator from a host thread.
//
// The library is started with an hour-long tick, so its scan thread never scans on its own; the
// test thread plays the scan (retrieve hook, block bodies, publish hook). The host thread loops on
// PythonIterator with a small evaluator of the test's own:
//   "add A B"  -> the decimal sum          "echo TEXT" -> TEXT
//   "rep N"    -> N letters a..z cycling    "null"      -> a null result
//   anything else -> "?" followed by the text
#pragma once

#include "harness.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plc_test {

inline std::string letters(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
    return s;
}

inline std::string str(const IecString &s) { return std::string(s.chars, size_t(s.length < 0 ? 0 : s.length)); }

inline void set_str(IecString &s, const std::string &text) {
    memset(&s, 0, sizeof s);
    s.length = int8_t(text.size());
    memcpy(s.chars, text.data(), text.size());
}

// The evaluator; false for a null result.
inline bool evaluate(const std::string &text, std::string *out) {
    long a = 0, b = 0;
    if (text == "null") return false;
    if (sscanf(text.c_str(), "add %ld %ld", &a, &b) == 2) {
        *out = std::to_string(a + b);
    } else if (sscanf(text.c_str(), "rep %ld", &a) == 1) {
        *out = letters(size_t(a));
    } else if (text.rfind("echo ", 0) == 0) {
        *out = text.substr(5);
    } else {
        *out = "?" + text;
    }
    return true;
}

// One request as the host received it.
struct Served {
    std::string text;   // the characters up to the terminator
    void *id;           // the identity PythonIterator stored
    const char *where;  // the address of the text
};

struct Bridge {
    Lib lib;
    decltype(&startPLC) start_plc;
    decltype(&stopPLC) stop_plc;
    decltype(&__retrieve_py_ext) retrieve;
    decltype(&__publish_py_ext) publish;
    decltype(&PythonIterator) iterate;
    decltype(&LockPython) lock;
    decltype(&UnLockPython) unlock;
    decltype(&WaitPythonCommands) wait_commands;
    decltype(&PYTHON_EVAL_init__) eval_init;
    decltype(&PYTHON_EVAL_body__) eval_body;
    decltype(&PYTHON_POLL_init__) poll_init;
    decltype(&PYTHON_POLL_body__) poll_body;
    decltype(&PYTHON_GEAR_init__) gear_init;
    decltype(&PYTHON_GEAR_body__) gear_body;
    uint32_t *python_state;
    PYTHON_EVAL **slots;
    bool running = false;

    // Host thread state, guarded by m.
    std::thread host;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Served> served;
    bool host_done = false;
    long permits = -1; // answers the host may still give; -1 without limit

    Bridge() : lib(load_fresh("app_kestrel")) {
        start_plc = PLC_FN(lib, startPLC);
        stop_plc = PLC_FN(lib, stopPLC);
        retrieve = PLC_FN(lib, __retrieve_py_ext);
        publish = PLC_FN(lib, __publish_py_ext);
        iterate = PLC_FN(lib, PythonIterator);
        lock = PLC_FN(lib, LockPython);
        unlock = PLC_FN(lib, UnLockPython);
        wait_commands = PLC_FN(lib, WaitPythonCommands);
        eval_init = PLC_FN(lib, PYTHON_EVAL_init__);
        eval_body = PLC_FN(lib, PYTHON_EVAL_body__);
        poll_init = PLC_FN(lib, PYTHON_POLL_init__);
        poll_body = PLC_FN(lib, PYTHON_POLL_body__);
        gear_init = PLC_FN(lib, PYTHON_GEAR_init__);
        gear_body = PLC_FN(lib, PYTHON_GEAR_body__);
        python_state = &PLC_VAR(lib, PythonState);
        slots = PLC_ARRAY(lib, PYTHON_EVAL *, EvalFBs);
    }

    ~Bridge() {
        stop();
        lib.close();
    }

    // Starts the library with an hour-long tick, so that only the test scans.
    void start() {
        PLC_VAR(lib, common_ticktime__) = 3600ull * 1000000000ull;
        ASSERT_EQ(start_plc(0, nullptr), 0);
        running = true;
    }

    void stop() {
        allow_answers(-1); // a held host would never call again
        if (running) stop_plc();
        running = false;
        if (host.joinable()) host.join();
    }

    // stopPLC alone: the host thread, if any, is left to see the stop.
    void stop_plc_only() {
        stop_plc();
        running = false;
    }

    // One scan as the scan thread runs it around the program. `held` runs before the publish hook,
    // while the scan still holds the lock: checks of REQ_STATE or XCHG belong there once a host
    // thread may be woken by this scan.
    void scan(const std::function<void()> &bodies, const std::function<void()> &held = {}) {
        retrieve();
        bodies();
        if (held) held();
        publish();
    }

    uint32_t state() const { return *python_state; }

    // Starts the host thread after the scan that queued the first request. The test takes that
    // scan's wake itself, so that the host begins with a clear signal and every later wake finds
    // it waiting: then a host that has answered everything holds the lock no more until woken.
    void start_host(const char *first_result = nullptr) {
        ASSERT_TRUE(state() & PYSTATE_WAKE_HOST) << "no request was queued";
        ASSERT_EQ(wait_commands(), 0);
        if (host.joinable()) host.join();
        served.clear();
        host_done = false;
        host = std::thread([this, first_result] { host_loop(first_result); });
    }

    void host_loop(const char *first_result) {
        std::string answer;
        const char *result = first_result;
        void *id = nullptr;
        for (;;) {
            const char *text = iterate(result, &id);
            std::unique_lock<std::mutex> g(m);
            if (!text) {
                host_done = true;
                cv.notify_all();
                return;
            }
            std::string request = text;
            served.push_back({request, id, text});
            cv.notify_all();
            cv.wait(g, [this] { return permits != 0; });
            if (permits > 0) permits--;
            g.unlock();
            result = evaluate(request, &answer) ? answer.c_str() : nullptr;
        }
    }

    // From now on the host answers only when allowed.
    void hold_answers() {
        std::lock_guard<std::mutex> g(m);
        permits = 0;
    }

    void allow_answers(long n) {
        std::lock_guard<std::mutex> g(m);
        permits = n;
        cv.notify_all();
    }

    // Waits until the host has received n requests in all.
    bool wait_served(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return served.size() >= n; });
    }

    bool wait_host_done() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return host_done; });
    }

    std::vector<Served> served_copy() {
        std::lock_guard<std::mutex> g(m);
        return served;
    }

    // Request state of a block, read under the Python lock as the host writes it.
    int32_t req_state(PYTHON_EVAL *b) {
        lock();
        int32_t s = b->REQ_STATE.value;
        unlock();
        return s;
    }

    // Waits, polling under the lock, until the host has answered every one of the blocks.
    bool wait_answered(std::initializer_list<PYTHON_EVAL *> blocks) {
        std::vector<PYTHON_EVAL *> v(blocks);
        return wait_answered(v);
    }

    bool wait_answered(const std::vector<PYTHON_EVAL *> &blocks) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            bool all = true;
            lock();
            for (PYTHON_EVAL *b : blocks) all = all && b->REQ_STATE.value == EVAL_DONE;
            unlock();
            if (all) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

} // namespace plc_test
