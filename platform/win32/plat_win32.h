// plat_win32.h - what the Windows backend shares with its DllMain file.
#pragma once

extern "C" {
// Set by DllMain while the loader unloads the library: the loader lock is held, so a join may
// wait only for the thread's own end signal, not for the thread to leave the process.
PLAT_API extern volatile long plat_win32_unloading;
// Balances what the backend set up for the process (the timer resolution) before an unload.
PLAT_API void plat_win32_release(void);
}
