// Threads on Windows. Each running driver thread holds a reference to the
// module its code lives in and gives it back as it ends
// (FreeLibraryAndExitThread), so an application that unloads the DLL while
// a thread of ours still runs does not pull the code from under it, and the
// DLL's detach never has to wait for one. A join waits for the thread's
// completion event, set as its function returns, not for the thread handle,
// which the loader lock could hold back.
//
// Priority codes (Windows base priorities in brackets):
//   0 THREAD_PRIORITY_NORMAL (8), 1 ABOVE_NORMAL (9), 2 HIGHEST (10),
//   3 and negative TIME_CRITICAL (15), 4 and above TIME_CRITICAL with the
//   process in REALTIME_PRIORITY_CLASS (31); without the right to that
//   class Windows gives HIGH_PRIORITY_CLASS and the code reports 0.
#include <process.h>

#include <atomic>
#include <new>

#include "platform/thread.h"
#include "platform/windows/win.h"

struct PlatThread {
    HANDLE Handle = nullptr;
    HANDLE Done = nullptr;  // manual-reset; set when fn has returned
    DWORD Id = 0;
    PlatThreadFn Fn = nullptr;
    void *Arg = nullptr;
    HMODULE Module = nullptr;  // the running thread's reference
    std::atomic<int32_t> Refs{2};  // the handle and the running thread
};

namespace {

void Release(PlatThread *t)
{
    if (t->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (t->Done)
        CloseHandle(t->Done);
    delete t;
}

unsigned __stdcall Run(void *arg)
{
    auto *t = static_cast<PlatThread *>(arg);
    t->Fn(t->Arg);
    HMODULE module = t->Module;
    SetEvent(t->Done);
    Release(t);
    if (module)
        FreeLibraryAndExitThread(module, 0);
    return 0;
}

int ThreadPriorityFor(int32_t code)
{
    switch (code) {
    case 0:
        return THREAD_PRIORITY_NORMAL;
    case 1:
        return THREAD_PRIORITY_ABOVE_NORMAL;
    case 2:
        return THREAD_PRIORITY_HIGHEST;
    default:
        return THREAD_PRIORITY_TIME_CRITICAL;
    }
}

HMODULE OwnModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Run),
                       &module);
    return module;
}

}  // namespace

PlatThread *PlatThreadCreate(PlatThreadFn fn, void *arg, int32_t priority)
{
    auto *t = new (std::nothrow) PlatThread;
    if (!t)
        return nullptr;
    t->Fn = fn;
    t->Arg = arg;
    t->Done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    t->Module = OwnModule();
    unsigned id = 0;
    if (t->Done)
        t->Handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Run, t, CREATE_SUSPENDED, &id));
    if (!t->Handle) {
        if (t->Module)
            FreeLibrary(t->Module);
        t->Refs.store(1);
        Release(t);
        return nullptr;
    }
    t->Id = id;
    PlatThreadSetPriority(t, priority);
    ResumeThread(t->Handle);
    return t;
}

int32_t PlatThreadJoin(PlatThread *thread, uint32_t timeout)
{
    if (!thread || thread->Id == GetCurrentThreadId())
        return -1;
    DWORD r = WaitForSingleObject(thread->Done, timeout == 0 ? INFINITE : timeout);
    return r == WAIT_OBJECT_0 ? 0 : -1;
}

void PlatThreadClose(PlatThread **thread)
{
    if (!thread || !*thread)
        return;
    PlatThread *t = *thread;
    *thread = nullptr;
    CloseHandle(t->Handle);
    Release(t);
}

int32_t PlatThreadSetPriority(PlatThread *thread, int32_t priority)
{
    if (!thread)
        return 0;
    bool ok = SetThreadPriority(thread->Handle, ThreadPriorityFor(priority)) != 0;
    if (ok && priority >= 4) {
        SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
        ok = GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS;
    }
    return ok ? 1 : 0;
}
