// py_serve.cpp - the host's Python thread with an embedded CPython: evaluates the bridge's requests.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_serve.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace host {

namespace {

// The evaluation itself is Python: eval first, exec for statements, the exception as its text.
// All requests share one namespace, so a request can use what an earlier one defined.
const char serve_source[] =
    "def plc_serve(text, space):\n"
    "    try:\n"
    "        try:\n"
    "            code = compile(text, '<plc>', 'eval')\n"
    "        except SyntaxError:\n"
    "            code = compile(text, '<plc>', 'exec')\n"
    "        return str(eval(code, space))\n"
    "    except BaseException as e:\n"
    "        message = str(e)\n"
    "        return type(e).__name__ + (': ' + message if message else '')\n";

// Owned reference; non-null also means that the interpreter is set up.
PyObject *serve_fn = nullptr; // plc_serve
PyObject *space = nullptr;    // the requests' globals

std::thread worker;
std::atomic<uint64_t> served{0};
// Set as the last act of the worker, so that py_stop can wait with a time limit, which join does
// not offer.
std::atomic<bool> worker_done{false};
bool abandoned = false; // a thread was left evaluating a request at a stop

// Later calls return at once. The thread that initializes Python holds its global lock, and
// nothing here releases it, so setup, evaluation and shutdown belong on one thread.
bool interpreter_ready() {
    if (serve_fn) return true;
    if (!Py_IsInitialized()) Py_InitializeEx(0); // 0: Ctrl-C stays with plc-host
    PyObject *helper = PyDict_New();
    space = PyDict_New();
    if (!helper || !space) return false;
    // The helper needs builtins for compile, eval and str, and the request namespace for the
    // functions requests call. The two stay separate, so a request does not see plc_serve among
    // its globals.
    PyDict_SetItemString(helper, "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(space, "__builtins__", PyEval_GetBuiltins());
    PyObject *done = PyRun_String(serve_source, Py_file_input, helper, helper);
    Py_XDECREF(done);
    // The lookup gives a borrowed reference, so the function must be retained before the helper
    // dictionary is released.
    serve_fn = PyDict_GetItemString(helper, "plc_serve");
    Py_XINCREF(serve_fn);
    Py_DECREF(helper);
    if (!serve_fn) PyErr_Clear();
    return serve_fn != nullptr;
}

// The references are dropped while the interpreter still exists. Nulling serve_fn makes the next
// use build a fresh namespace, so names defined by requests do not outlive a shutdown.
void shut_down() {
    if (!Py_IsInitialized()) return;
    Py_CLEAR(serve_fn);
    Py_CLEAR(space);
    Py_FinalizeEx();
}

// The first iterator call passes no result and fetches a request; each later call delivers the
// previous answer and fetches the next one. A null request ends the loop. If Python did not start,
// requests still get an error text as their answer.
void serve(decltype(&PythonIterator) iterator) {
    bool ready = interpreter_ready();
    std::string result;
    void *id = nullptr;
    const char *request = iterator(nullptr, &id);
    while (request) {
        result = ready ? py_evaluate(request) : "RuntimeError: the Python interpreter did not start";
        served++;
        request = iterator(result.c_str(), &id); // result stays alive until this call returns
    }
    // Must precede the flag: once worker_done is set, a new start may initialize Python again.
    shut_down();
    worker_done = true;
}

} // namespace

bool py_available() { return true; }

// The text must not be null. "1+1" gives "2" and "1/0" gives "ZeroDivisionError: division by
// zero". "x = 5" compiles as a statement and gives "None", after which "x" gives "5".
std::string py_evaluate(const char *text) {
    if (!interpreter_ready()) return "RuntimeError: the Python interpreter did not start";
    PyObject *arg = PyUnicode_DecodeUTF8(text, Py_ssize_t(strlen(text)), "replace");
    PyObject *value = arg ? PyObject_CallFunctionObjArgs(serve_fn, arg, space, nullptr) : nullptr;
    Py_XDECREF(arg);
    PyObject *bytes = value ? PyUnicode_AsEncodedString(value, "utf-8", "replace") : nullptr;
    Py_XDECREF(value);
    if (!bytes) {
        PyErr_Clear();
        return "RuntimeError: the request could not be evaluated";
    }
    // Copies the bytes out before the release below frees their buffer.
    std::string out(PyBytes_AsString(bytes), size_t(PyBytes_Size(bytes)));
    Py_DECREF(bytes);
    return out;
}

void py_finish() { shut_down(); }

bool py_start(decltype(&PythonIterator) iterator, std::string *note) {
    if (!iterator) {
        *note = "the library exports no PythonIterator; no Python thread";
        return false;
    }
    // A finished thread stays joinable until py_stop joins it, so a second start without a stop is
    // refused. A detached thread is not joinable, hence the separate flag; two workers would share
    // one interpreter.
    if (worker.joinable() || (abandoned && !worker_done)) {
        *note = "the Python thread of an earlier start is still evaluating a request; no Python thread";
        return false;
    }
    served = 0;
    // Reset before the thread exists; afterwards it could erase the mark of a worker that had
    // already ended.
    worker_done = false;
    worker = std::thread(serve, iterator);
    return true;
}

// Waits for the worker but does not make it end: the iterator has to return null for that. False
// means a request was still running after grace_ms.
bool py_stop(int grace_ms) {
    if (!worker.joinable()) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (!worker_done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!worker_done) {
        // Destroying or reassigning a joinable std::thread terminates the process, so the thread
        // is let go.
        worker.detach();
        abandoned = true;
        return false;
    }
    worker.join();
    return true;
}

uint64_t py_served() { return served; }

} // namespace host
