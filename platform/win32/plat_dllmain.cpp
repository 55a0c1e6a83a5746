// plat_dllmain.cpp - DllMain: runs the library's load and unload hooks.
#include "../plat.h"
#include "plat_win32.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        plat_hook_load();
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // FreeLibrary. At process exit (reserved set) the other threads are gone already and
        // the process takes every object with it, so nothing is run then.
        InterlockedExchange(&plat_win32_unloading, 1);
        plat_hook_unload();
        plat_win32_release();
    }
    return TRUE;
}
