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
    const char *Name;          // the platform's name of the device (PlatUsbFindTty)
};

// Returns non-zero to end the walk early.
using PlatUsbVisitFn = int32_t (*)(const PlatUsbDeviceInfo *device, void *user);

// Visits every attached USB device except hubs, ordered by bus number and
// then by port path (a hub's port before the ports of the hub behind it).
// Returns the number of devices visited, or a PLAT_USB_ error code.
int32_t PlatUsbEnumerate(PlatUsbVisitFn visit, void *user);

// The hexadecimal digits of the bus number followed by one digit per port:
// bus 1, ports 2.3 gives 0x123. 0 for a malformed port path.
uint32_t PlatUsbLocationId(uint32_t bus, const char *portPath);

// Results of the calls below.
constexpr int32_t PLAT_USB_OK = 0;
constexpr int32_t PLAT_USB_NOT_FOUND = -1;   // no attached device matches
constexpr int32_t PLAT_USB_NO_PORT = -2;     // found, but it has no serial-port node (no driver bound)
constexpr int32_t PLAT_USB_NO_MEMORY = -3;
constexpr int32_t PLAT_USB_NO_SERVICE = -4;  // the device database cannot be read

// Copies the serial-port node (e.g. "/dev/ttyUSB0") of the given channel
// (0 for the first) of the device named by PlatUsbDeviceInfo.Name into path.
// A chip with several channels has one node per channel, in interface order.
int32_t PlatUsbFindTty(const char *name, uint32_t channel, char *path, size_t size);

// ---- Adapter lookup for the USB transport ------------------------------------

// What the transport's variables say about the adapter to open. The first
// key that applies decides: LocationId, then SerialNr, then Description,
// otherwise the first adapter found.
struct PlatUsbAdapterKey {
    uint16_t VendorId;         // accepted beside the FTDI chips' own pairs
    uint16_t ProductId;
    uint32_t LocationId;       // not 0: the adapter at this location (its first channel with a port)
    const char *SerialNr;      // not empty: the adapter with this serial number
    const char *Description;   // not empty: the adapter with this product description
    uint32_t DeviceType;       // 6: the serial number is matched with "A" appended,
                               // the description with " A" appended
};

// The adapter found. Every text is NUL-terminated and cut to its field.
struct PlatUsbAdapter {
    char TtyPath[256];           // the serial-port node to open
    char LatencyTimerPath[512];  // the driver's latency_timer attribute; empty if it has none
    char SerialNr[64];           // as a key would name it (channel suffix on multi-channel chips)
    char Description[128];       // likewise
    uint32_t LocationId;
    uint16_t VendorId;
    uint16_t ProductId;
    uint32_t Channel;            // 0 for the first (or only) channel
};

// Finds the adapter the key names among the attached FTDI chips: the pairs
// (0x0403, 0x6001), (0x0403, 0x6010), (0x0403, 0x6015) and the key's own
// vendor and product id. A chip with several channels is seen as one adapter
// per channel, named as the vendor's own library names them: serial number
// plus "A", "B", ... and description plus " A", " B", ...
// Returns PLAT_USB_OK and fills adapter, PLAT_USB_NOT_FOUND, PLAT_USB_NO_PORT
// (the adapter is there but no serial-port driver serves it), PLAT_USB_NO_MEMORY
// or PLAT_USB_NO_SERVICE.
int32_t PlatUsbFindAdapter(const PlatUsbAdapterKey *key, PlatUsbAdapter *adapter);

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
