// Attached USB devices, their COM ports and the adapter lookup of the USB
// transport on Windows, all answered from one snapshot (usb_snapshot.h).
// FTDI adapters are reached through the vendor's virtual COM port driver: a
// chip with several channels shows one port per channel, which the lookup
// names as the vendor's library does ("<serial>A", "<description> A", ...).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/usb.h"
#include "platform/windows/usb_snapshot.h"

namespace {

struct FtdiPair {
    uint16_t Vendor;
    uint16_t Product;
};
constexpr FtdiPair kFtdiPairs[] = {{0x0403, 0x6001}, {0x0403, 0x6010}, {0x0403, 0x6015}};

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

bool Accepted(const PlatUsbAdapterKey *key, uint16_t vid, uint16_t pid)
{
    if (vid == key->VendorId && pid == key->ProductId)
        return true;
    for (const auto &pair : kFtdiPairs)
        if (vid == pair.Vendor && pid == pair.Product)
            return true;
    return false;
}

std::string ChannelName(const std::string &base, size_t channel, size_t count, const char *sep)
{
    if (count <= 1)
        return base;
    return base + sep + static_cast<char>('A' + channel % 26);
}

bool HasText(const char *text) { return text != nullptr && text[0] != '\0'; }

void CopyCut(char *dst, size_t size, const std::string &src)
{
    std::snprintf(dst, size, "%s", src.c_str());
}

// Whether channel of device is the adapter the key names.
bool Matches(const PlatUsbAdapterKey *key, const WinUsbDevice &d, size_t channel)
{
    size_t count = d.ComPorts.size();
    bool suffix = key->DeviceType == 6;
    if (key->LocationId != 0)
        return d.BusNumber != 0 && PlatUsbLocationId(d.BusNumber, d.PortPath.c_str()) == key->LocationId;
    if (HasText(key->SerialNr))
        return d.HasSerial &&
               ChannelName(d.Serial, channel, count, "") == std::string(key->SerialNr) + (suffix ? "A" : "");
    if (HasText(key->Description))
        return d.HasProduct && ChannelName(d.Product, channel, count, " ") ==
                                   std::string(key->Description) + (suffix ? " A" : "");
    return true;
}

void Fill(PlatUsbAdapter *adapter, const WinUsbDevice &d, size_t channel)
{
    size_t count = d.ComPorts.size();
    std::memset(adapter, 0, sizeof *adapter);
    CopyCut(adapter->TtyPath, sizeof adapter->TtyPath, d.ComPorts[channel]);
    CopyCut(adapter->SerialNr, sizeof adapter->SerialNr,
            d.HasSerial ? ChannelName(d.Serial, channel, count, "") : "");
    CopyCut(adapter->Description, sizeof adapter->Description,
            d.HasProduct ? ChannelName(d.Product, channel, count, " ") : "");
    adapter->LocationId = PlatUsbLocationId(d.BusNumber, d.PortPath.c_str());
    adapter->VendorId = d.VendorId;
    adapter->ProductId = d.ProductId;
    adapter->Channel = uint32_t(channel);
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
        ++n;
        if (visit && visit(&info, user) != 0)
            break;
    }
    return n;
}

int32_t PlatUsbFindTty(const char *name, uint32_t channel, char *path, size_t size)
{
    if (name == nullptr || path == nullptr || size == 0)
        return PLAT_USB_NOT_FOUND;
    std::vector<WinUsbDevice> devices;
    int32_t rc = WinUsbTakeSnapshot(&devices);
    if (rc != PLAT_USB_OK)
        return rc;
    for (const WinUsbDevice &d : devices) {
        if (d.InstanceId != name)
            continue;
        if (channel >= d.ComPorts.size() || d.ComPorts[channel].empty())
            return PLAT_USB_NO_PORT;
        CopyCut(path, size, d.ComPorts[channel]);
        return PLAT_USB_OK;
    }
    return PLAT_USB_NOT_FOUND;
}

int32_t PlatUsbFindAdapter(const PlatUsbAdapterKey *key, PlatUsbAdapter *adapter)
{
    if (key == nullptr || adapter == nullptr)
        return PLAT_USB_NOT_FOUND;
    std::vector<WinUsbDevice> devices;
    int32_t rc = WinUsbTakeSnapshot(&devices);
    if (rc != PLAT_USB_OK)
        return rc;
    int32_t result = PLAT_USB_NOT_FOUND;
    for (const WinUsbDevice &d : devices) {
        if (!Accepted(key, d.VendorId, d.ProductId))
            continue;
        // A chip the port driver does not serve still counts as found.
        size_t channels = std::max<size_t>(d.ComPorts.size(), 1);
        for (size_t channel = 0; channel < channels; ++channel) {
            if (!Matches(key, d, channel))
                continue;
            if (channel >= d.ComPorts.size() || d.ComPorts[channel].empty()) {
                result = PLAT_USB_NO_PORT;
                continue;
            }
            Fill(adapter, d, channel);
            return PLAT_USB_OK;
        }
    }
    return result;
}

uint32_t PlatUsbLocationId(uint32_t bus, const char *portPath)
{
    if (portPath == nullptr || portPath[0] == '\0')
        return 0;
    uint32_t id = bus;
    for (const char *p = portPath; *p != '\0';) {
        if (*p < '0' || *p > '9')
            return 0;
        char *end = nullptr;
        unsigned long port = std::strtoul(p, &end, 10);
        if (*end != '\0' && (*end != '.' || end[1] == '\0'))
            return 0;
        id = (id << 4) | (port & 0xF);
        p = *end == '.' ? end + 1 : end;
    }
    return id;
}
