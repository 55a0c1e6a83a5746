// py_ext.cpp - Python bridge: the scan hooks around the Python lock and the eval request table.
#include "timebase.h"

#include <string.h>

extern "C" {

PYTHON_EVAL *EvalFBs[EVAL_FB_SLOTS];
uint32_t Current_PLC_EvalFB = 0;
uint32_t Current_Python_EvalFB = 0;
uint32_t PythonState = 0;

int32_t __init_py_ext(int32_t argc, char **argv) {
    (void)argc;
    (void)argv;
    memset(EvalFBs, 0, sizeof EvalFBs);
    Current_PLC_EvalFB = 0;
    Current_Python_EvalFB = 0;
    PythonState = 0;
    return 0;
}

void __retrieve_py_ext(void) { PythonState = TryLockPython() ? PYSTATE_SCAN_LOCKED : 0; }

void __publish_py_ext(void) {
    if (!(PythonState & PYSTATE_SCAN_LOCKED)) return;
    if (PythonState & PYSTATE_WAKE_HOST) UnBlockPythonCommands();
    UnLockPython();
}

void __cleanup_py_ext(void) {
    PythonState = PYSTATE_SHUTDOWN;
    UnBlockPythonCommands();
}

} // extern "C"
