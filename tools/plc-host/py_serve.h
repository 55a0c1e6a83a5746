// py_serve.h - the host's Python thread: serves the library's PythonIterator with an interpreter.
#pragma once

#include "plc_runtime.h"

#include <cstdint>
#include <string>

namespace host {

// Whether this build of plc-host has an embedded interpreter.
bool py_available();
// Starts the thread that loops on iterator until it returns null (at stopPLC). False, with *note
// saying why, when no thread was started (also while an abandoned one still runs).
bool py_start(decltype(&PythonIterator) iterator, std::string *note);
// After stopPLC: waits at most grace_ms for the thread to end. True when it ended; false when it
// is still evaluating a request, which is then abandoned: the thread is left running and the
// process must end with exit_now (the interpreter cannot be finalised under it).
bool py_stop(int grace_ms);
// Requests evaluated so far (each counted when its evaluation ended).
uint64_t py_served();

// Evaluates one request text: the str() of its value, or of None after a statement; an exception
// comes back as "TypeName: message". Used by the thread; exposed for `plc-host eval`.
std::string py_evaluate(const char *text);
// Ends the interpreter that py_evaluate started on this thread.
void py_finish();

} // namespace host
