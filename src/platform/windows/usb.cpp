// Attached USB devices and their COM ports on Windows, all answered from one
// snapshot (usb_snapshot.h). Adapters are reached through their serial
// drivers' COM ports (the FTDI virtual COM port driver, the system's CDC-ACM
// driver): each serial channel of a device is one port, in interface order.
// Which devices are adapters, and how their channels are named, the device
// list and the lookup decide alike on every platform.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/usb.h"
#include "platform/windows/usb_snapshot.h"

namespace {

constexpr uint16_t kFtdiVendor = 0x0403;
constexpr uint32_t kMaskedInterfaces = 32;

std::atomic<WinUsbSnapshotFn> gSource{nullptr};

bool PortPathLess(const std::string &a, const std::string &b)
{
    unsigned pa[8] = {}, pb[8] = {};
    int na = std::sscanf(a.c_str(), "%u.%u.%u.%u.%u.%u.%u.%u", &pa[0], &pa[1], &pa[2], &pa[3], &pa[4],
                         &pa[5], &pa[6], &pa[7]);
    int nb = std::sscanf(b.c_str(), "%u.%u.%u.%u.%u.%u.%u.%u", &pb[0], &pb[1], &pb[2], &pb[3], &pb[4],
                         &pb[5], &pb[6], &pb[7]);
    return std::lexicographical_compare(pa, pa + std::max(na, 0), pb, pb + std::max(nb, 0));
}

void CopyCut(char *dst, size_t size, const std::string &src)
{
    std::snprintf(dst, size, "%s", src.c_str());
}

// The snapshot knows a device's serial channels (one COM port each, or an
// empty entry where no driver serves it), not its interfaces: channel n is
// reported as interface n. Ports of FTDI's vendor id come from FTDI's port
// driver, all others from the CDC-ACM class driver.
void FillInterfaces(PlatUsbDeviceInfo *info, const WinUsbDevice &d)
{
    size_t channels = std::min<size_t>(d.ComPorts.size(), kMaskedInterfaces);
    info->InterfaceCount = static_cast<uint32_t>(std::max<size_t>(channels, 1));
    uint32_t served = 0;
    for (size_t n = 0; n < channels; ++n)
        if (!d.ComPorts[n].empty())
            served |= 1u << n;
    info->PortInterfaces = served;
    if (d.VendorId == kFtdiVendor)
        info->FtdiInterfaces = served;
    else
        info->AcmInterfaces = served;
}

// The snapshot's entry of the device named name, or null.
const WinUsbDevice *FindDevice(const std::vector<WinUsbDevice> &devices, const char *name)
{
    for (const WinUsbDevice &d : devices)
        if (d.InstanceId == name)
            return &d;
    return nullptr;
}

}  // namespace

void WinUsbSetSnapshotSource(WinUsbSnapshotFn source) { gSource.store(source); }

int32_t WinUsbTakeSnapshot(std::vector<WinUsbDevice> *devices)
{
    devices->clear();
    WinUsbSnapshotFn source = gSource.load();
    int32_t rc;
    try {
        rc = source ? source(devices) : WinUsbQuerySystem(devices);
        std::stable_sort(devices->begin(), devices->end(), [](const auto &a, const auto &b) {
            if (a.BusNumber != b.BusNumber)
                return a.BusNumber < b.BusNumber;
            return PortPathLess(a.PortPath, b.PortPath);
        });
    } catch (const std::bad_alloc &) {
        return PLAT_USB_NO_MEMORY;
    }
    return rc;
}

int32_t PlatUsbEnumerate(PlatUsbVisitFn visit, void *user)
{
    std::vector<WinUsbDevice> devices;
    int32_t rc = WinUsbTakeSnapshot(&devices);
    if (rc != PLAT_USB_OK)
        return rc;
    int32_t n = 0;
    for (const WinUsbDevice &d : devices) {
        PlatUsbDeviceInfo info{};
        info.VendorId = d.VendorId;
        info.ProductId = d.ProductId;
        info.BcdDevice = d.BcdDevice;
        info.BusNumber = d.BusNumber;
        info.PortPath = d.PortPath.c_str();
        info.LocationId = PlatUsbLocationId(d.BusNumber, d.PortPath.c_str());
        info.Manufacturer = d.HasManufacturer ? d.Manufacturer.c_str() : nullptr;
        info.Product = d.HasProduct ? d.Product.c_str() : nullptr;
        info.Serial = d.HasSerial ? d.Serial.c_str() : nullptr;
        info.Name = d.InstanceId.c_str();
        FillInterfaces(&info, d);
        ++n;
        if (visit && visit(&info, user) != 0)
            break;
    }
    return n;
}

int32_t PlatUsbFindTty(const char *name, uint32_t interfaceNumber, char *path, size_t size)
{
    if (name == nullptr || path == nullptr || size == 0)
        return PLAT_USB_NOT_FOUND;
    PlatUsbPort port{};
    int32_t rc = PlatUsbFindPort(name, interfaceNumber, &port);
    if (rc == PLAT_USB_OK)
        CopyCut(path, size, port.TtyPath);
    return rc;
}

int32_t PlatUsbFindPort(const char *name, uint32_t interfaceNumber, PlatUsbPort *port)
{
    if (name == nullptr || port == nullptr)
        return PLAT_USB_NOT_FOUND;
    std::vector<WinUsbDevice> devices;
    int32_t rc = WinUsbTakeSnapshot(&devices);
    if (rc != PLAT_USB_OK)
        return rc;
    const WinUsbDevice *d = FindDevice(devices, name);
    if (d == nullptr)
        return PLAT_USB_NOT_FOUND;
    if (interfaceNumber >= d->ComPorts.size() || d->ComPorts[interfaceNumber].empty())
        return PLAT_USB_NO_PORT;
    CopyCut(port->TtyPath, sizeof port->TtyPath, d->ComPorts[interfaceNumber]);
    port->LatencyTimerPath[0] = '\0';  // the port driver's timer is set in its properties
    return PLAT_USB_OK;
}
