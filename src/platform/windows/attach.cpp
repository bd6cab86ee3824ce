// The DLL's entry point. It runs under the loader lock, so nothing here may
// wait on another thread: every driver thread holds a reference to this
// module (see thread.cpp), so an unload that is not the process's end only
// reaches here once none of them runs; at the process's end Windows has
// already ended them, and only the log is closed.
#include "platform/library.h"
#include "platform/windows/win.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(module);
        LibraryAttach();
        break;
    case DLL_PROCESS_DETACH:
        if (reserved != nullptr)
            LibraryProcessEnd();
        else
            LibraryDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
