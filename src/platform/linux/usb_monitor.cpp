// Hot-plug notification from udev: USB devices (not their interfaces)
// arriving and leaving.

#include <cstring>
#include <new>

#include "platform/linux/udev_util.h"
#include "platform/linux/wake_fd.h"
#include "platform/usb.h"

// Turns udev's netlink reports of whole USB devices arriving and leaving into add and remove
// events. PlatUsbMonitorOpen builds the udev context, a monitor filtered to usb_device, and a wake
// source on the monitor's socket; a caller waits on that source and then reads. The source is
// edge-triggered, so reports left unread do not wake a later wait. Close destroys the source
// before freeing the monitor whose descriptor it watches.
struct PlatUsbMonitor {
    UdevPtr Udev;
    UdevMonitorPtr Monitor;
    PlatWakeSource *Wake = nullptr;
};

PlatUsbMonitor *PlatUsbMonitorOpen()
{
    auto *m = new (std::nothrow) PlatUsbMonitor;
    if (m == nullptr)
        return nullptr;
    m->Udev.reset(udev_new());
    if (m->Udev)
        m->Monitor.reset(udev_monitor_new_from_netlink(m->Udev.get(), "udev"));
    // The monitor's socket does not block: a read finds nothing rather than waiting.
    if (!m->Monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(m->Monitor.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m->Monitor.get()) < 0 ||
        (m->Wake = PlatWakeSourceFromFd(udev_monitor_get_fd(m->Monitor.get()))) == nullptr) {
        // Close also undoes a half-built monitor: a null Wake is skipped and the smart pointers
        // free whatever was made.
        PlatUsbMonitorClose(&m);
        return nullptr;
    }
    return m;
}

void PlatUsbMonitorClose(PlatUsbMonitor **monitor)
{
    if (monitor == nullptr || *monitor == nullptr)
        return;
    PlatWakeSourceDestroy(&(*monitor)->Wake);
    delete *monitor;  // the monitor before its udev context (member order)
    *monitor = nullptr;
}

PlatWakeSource *PlatUsbMonitorWakeSource(PlatUsbMonitor *monitor)
{
    return monitor != nullptr ? monitor->Wake : nullptr;
}

int32_t PlatUsbMonitorRead(PlatUsbMonitor *monitor)
{
    if (monitor == nullptr)
        return PLAT_USB_EVENT_NONE;
    for (;;) {
        UdevDevicePtr dev(udev_monitor_receive_device(monitor->Monitor.get()));
        if (!dev)
            return PLAT_USB_EVENT_NONE;
        const char *action = udev_device_get_action(dev.get());
        // Reports with no action or with any other action are skipped, so one call returns at most
        // one event.
        if (action == nullptr)
            continue;
        if (std::strcmp(action, "add") == 0)
            return PLAT_USB_EVENT_ADD;
        if (std::strcmp(action, "remove") == 0)
            return PLAT_USB_EVENT_REMOVE;
    }
}
