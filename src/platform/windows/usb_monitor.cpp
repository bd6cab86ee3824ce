// USB hot-plug on Windows: a message-only window, registered for the
// arrival and removal of USB device interfaces, on a thread of its own that
// runs its message loop. Each arrival or removal is queued and wakes the
// monitor's source; the plug-and-play thread reads the queue.
#include <deque>
#include <mutex>
#include <new>

#include "platform/thread.h"
#include "platform/usb.h"
#include "platform/wake.h"
#include "platform/windows/usb_monitor.h"

#include <dbt.h>

namespace {

// GUID_DEVINTERFACE_USB_DEVICE {a5dcbf10-6530-11d2-901f-00c04fb951ed}.
const GUID kUsbDeviceInterface = {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};
const wchar_t kClassName[] = L"zepslcan-usb-monitor";
constexpr DWORD kStartTimeoutMs = 10000;
// The registration calls go to the plug-and-play service; a thread stuck in
// one is left behind (with the record it uses) rather than waited for.
constexpr uint32_t kStopTimeoutMs = 5000;

}  // namespace

struct PlatUsbMonitor {
    PlatWakeSource *Wake = nullptr;
    PlatThread *Thread = nullptr;
    HANDLE Started = nullptr;
    HWND Window = nullptr;  // set by the thread before Started
    std::mutex Lock;
    std::deque<int32_t> Events;  // under Lock
};

namespace {

void Queue(PlatUsbMonitor *m, int32_t event)
{
    {
        std::lock_guard<std::mutex> hold(m->Lock);
        m->Events.push_back(event);
    }
    PlatWakeSourceSignal(m->Wake);
}

LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam)
{
    auto *m = reinterpret_cast<PlatUsbMonitor *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (msg == WM_DEVICECHANGE && m != nullptr) {
        auto *hdr = reinterpret_cast<DEV_BROADCAST_HDR *>(lparam);
        bool device = hdr != nullptr && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE;
        if (device && wparam == DBT_DEVICEARRIVAL)
            Queue(m, PLAT_USB_EVENT_ADD);
        else if (device && wparam == DBT_DEVICEREMOVECOMPLETE)
            Queue(m, PLAT_USB_EVENT_REMOVE);
        return TRUE;
    }
    if (msg == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, msg, wparam, lparam);
}

HWND MakeWindow(PlatUsbMonitor *m)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // fails harmlessly when the class exists
    HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
    if (window != nullptr)
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m));
    return window;
}

void Loop(void *arg)
{
    auto *m = static_cast<PlatUsbMonitor *>(arg);
    HWND window = MakeWindow(m);
    HDEVNOTIFY notify = nullptr;
    if (window != nullptr) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kUsbDeviceInterface;
        notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    m->Window = window;
    SetEvent(m->Started);
    if (window == nullptr)
        return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (notify != nullptr)
        UnregisterDeviceNotification(notify);
    DestroyWindow(window);
}

void Free(PlatUsbMonitor *m)
{
    if (m->Thread != nullptr) {
        if (m->Window != nullptr)
            PostMessageW(m->Window, WM_CLOSE, 0, 0);
        bool ended = PlatThreadJoin(m->Thread, kStopTimeoutMs) == 0;
        PlatThreadClose(&m->Thread);
        if (!ended)
            return;
    }
    if (m->Started)
        CloseHandle(m->Started);
    PlatWakeSourceDestroy(&m->Wake);
    delete m;
}

}  // namespace

PlatUsbMonitor *PlatUsbMonitorOpen()
{
    auto *m = new (std::nothrow) PlatUsbMonitor;
    if (m == nullptr)
        return nullptr;
    m->Wake = PlatWakeSourceCreate();
    m->Started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m->Wake && m->Started)
        m->Thread = PlatThreadCreate(Loop, m, 0);
    if (m->Thread == nullptr || WaitForSingleObject(m->Started, kStartTimeoutMs) != WAIT_OBJECT_0 ||
        m->Window == nullptr) {
        Free(m);
        return nullptr;
    }
    return m;
}

void PlatUsbMonitorClose(PlatUsbMonitor **monitor)
{
    if (monitor == nullptr || *monitor == nullptr)
        return;
    Free(*monitor);
    *monitor = nullptr;
}

PlatWakeSource *PlatUsbMonitorWakeSource(PlatUsbMonitor *monitor)
{
    return monitor != nullptr ? monitor->Wake : nullptr;
}

// The source is reset only once the queue is empty, so no event waits
// unseen.
int32_t PlatUsbMonitorRead(PlatUsbMonitor *monitor)
{
    if (monitor == nullptr)
        return PLAT_USB_EVENT_NONE;
    std::lock_guard<std::mutex> hold(monitor->Lock);
    if (monitor->Events.empty()) {
        PlatWakeSourceReset(monitor->Wake);
        return PLAT_USB_EVENT_NONE;
    }
    int32_t event = monitor->Events.front();
    monitor->Events.pop_front();
    return event;
}

HWND WinUsbMonitorWindow(PlatUsbMonitor *monitor)
{
    return monitor != nullptr ? monitor->Window : nullptr;
}
