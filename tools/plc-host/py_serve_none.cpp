// py_serve_none.cpp - the Python thread's stand-in for builds without an embedded interpreter.
#include "py_serve.h"

namespace host {

bool py_available() { return false; }

bool py_start(decltype(&PythonIterator), std::string *note) {
    *note = "plc-host was built without Python; no Python thread";
    return false;
}

bool py_stop(int) { return true; }

uint64_t py_served() { return 0; }

std::string py_evaluate(const char *) { return "RuntimeError: plc-host was built without Python"; }

void py_finish() {}

} // namespace host
