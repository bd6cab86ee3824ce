// USB devices as the operating system reports them: the attached devices,
// the serial-port node of an adapter, the lookup by which the USB transport
// chooses the adapter to open, and a hot-plug monitor.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatWakeSource;

// ---- Attached devices --------------------------------------------------------

// One attached USB device. The texts are Latin-1 and borrowed: they stay
// valid only while the visit function runs.
struct PlatUsbDeviceInfo {
    uint16_t VendorId;
    uint16_t ProductId;
    uint16_t BcdDevice;
    uint32_t BusNumber;
    const char *PortPath;      // port numbers from the root hub down, "2.3"
    uint32_t LocationId;       // see PlatUsbLocationId
    const char *Manufacturer;  // null when the device has no manufacturer string
    const char *Product;       // null when the device has no product string
    const char *Serial;        // null when the device has no serial-number string
    const char *Name;          // the platform's name of the device (PlatUsbFindPort)
    uint32_t InterfaceCount;   // interfaces of the active configuration; 0 if unknown
    // Bit n stands for interface n (interfaces 0 to 31):
    uint32_t PortInterfaces;   // the interface has a serial-port node
    uint32_t FtdiInterfaces;   // bound to the FTDI USB-serial driver
    uint32_t AcmInterfaces;    // bound to the USB CDC-ACM (modem class) driver
};

// Returns non-zero to end the walk early.
using PlatUsbVisitFn = int32_t (*)(const PlatUsbDeviceInfo *device, void *user);

// Visits every attached USB device except hubs, ordered by bus number and
// then by port path (a hub's port before the ports of the hub behind it).
// Returns the number of devices visited, or a PLAT_USB_ error code.
int32_t PlatUsbEnumerate(PlatUsbVisitFn visit, void *user);

// The location id of a device, unique among the devices attached at once:
// - short form, when the bus and every port are 1 to 15 and there are at
//   most 6 ports: the hexadecimal digit of the bus followed by one digit per
//   port (bus 1, ports 2.3 gives 0x123). Always below 0x10000000.
// - long form otherwise: 0x8BBCCCCC, with BB the bus (1 to 255) and CCCCC
//   the ports from the root down, one digit for a port 1 to 15, a 0 followed
//   by two digits for a port 16 to 255, filled up with 0 at the end (bus 18,
//   ports 2.3 gives 0x81223000; bus 1, port 20.3 gives 0x80101430).
// 0 (no location id) for a malformed path and for one that fits neither form.
uint32_t PlatUsbLocationId(uint32_t bus, const char *portPath);
// A port path as PlatUsbDeviceInfo gives it: dot-separated numbers ("2.3").
bool PlatUsbPortPathValid(const char *path);

// Results of the calls below.
constexpr int32_t PLAT_USB_OK = 0;
constexpr int32_t PLAT_USB_NOT_FOUND = -1;   // no attached device matches
constexpr int32_t PLAT_USB_NO_PORT = -2;     // found, but it has no serial-port node (no driver bound)
constexpr int32_t PLAT_USB_NO_MEMORY = -3;
constexpr int32_t PLAT_USB_NO_SERVICE = -4;  // the device database cannot be read

// Copies the serial-port node (e.g. "/dev/ttyUSB0") under the given interface
// of the device named by PlatUsbDeviceInfo.Name into path.
int32_t PlatUsbFindTty(const char *name, uint32_t interfaceNumber, char *path, size_t size);

// The serial-port node under an interface and the path of its driver's
// latency timer attribute ("" when the driver has none).
struct PlatUsbPort {
    char TtyPath[256];
    char LatencyTimerPath[512];
};
int32_t PlatUsbFindPort(const char *name, uint32_t interfaceNumber, PlatUsbPort *port);

// ---- Hot-plug monitor ---------------------------------------------------------

struct PlatUsbMonitor;

constexpr int32_t PLAT_USB_EVENT_NONE = 0;    // nothing (more) to read
constexpr int32_t PLAT_USB_EVENT_ADD = 1;     // a USB device arrived
constexpr int32_t PLAT_USB_EVENT_REMOVE = 2;  // a USB device went away

// Watches USB devices (not their interfaces) arriving and leaving.
PlatUsbMonitor *PlatUsbMonitorOpen();
void PlatUsbMonitorClose(PlatUsbMonitor **monitor);
// A wake source for EventAttachHandle that fires when events arrive. Owned
// by the monitor: detach it before PlatUsbMonitorClose.
PlatWakeSource *PlatUsbMonitorWakeSource(PlatUsbMonitor *monitor);
// Reads one event without blocking: PLAT_USB_EVENT_ADD, _REMOVE, or _NONE
// when nothing is waiting. Events of other kinds ("change", "bind") are
// consumed and skipped.
int32_t PlatUsbMonitorRead(PlatUsbMonitor *monitor);
