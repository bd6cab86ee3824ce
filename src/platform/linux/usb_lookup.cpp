// The adapter lookup of the USB transport. The vendor's USB library finds an
// adapter by location id, serial number or description and names the
// channels of a multi-channel chip "<serial>A", "<description> A", ...; the
// kernel's FTDI driver instead shows one USB device with one serial-port
// node per channel. This maps the one view onto the other.

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/linux/udev_util.h"
#include "platform/usb.h"

namespace {

struct FtdiPair {
    uint16_t Vendor;
    uint16_t Product;
};

// The chips the transport reaches without being told their ids.
constexpr FtdiPair kFtdiPairs[] = {{0x0403, 0x6001}, {0x0403, 0x6010}, {0x0403, 0x6015}};

struct Candidate {
    std::string Name;
    std::string Serial, Product;
    bool HasSerial = false, HasProduct = false;
    uint32_t LocationId = 0;
    uint16_t VendorId = 0, ProductId = 0;
};

struct CollectState {
    const PlatUsbAdapterKey *Key;
    std::vector<Candidate> *Out;
};

bool Accepted(const PlatUsbAdapterKey *key, uint16_t vid, uint16_t pid)
{
    if (vid == key->VendorId && pid == key->ProductId)
        return true;
    for (const auto &pair : kFtdiPairs)
        if (vid == pair.Vendor && pid == pair.Product)
            return true;
    return false;
}

int32_t CollectCandidate(const PlatUsbDeviceInfo *dev, void *user)
{
    auto *state = static_cast<CollectState *>(user);
    if (!Accepted(state->Key, dev->VendorId, dev->ProductId))
        return 0;
    Candidate c;
    c.Name = dev->Name;
    c.HasSerial = dev->Serial != nullptr;
    c.HasProduct = dev->Product != nullptr;
    if (c.HasSerial)
        c.Serial = dev->Serial;
    if (c.HasProduct)
        c.Product = dev->Product;
    c.LocationId = dev->LocationId;
    c.VendorId = dev->VendorId;
    c.ProductId = dev->ProductId;
    state->Out->push_back(std::move(c));
    return 0;
}

// The name the vendor's library gives a channel: the device's own name on a
// single-channel chip, the name plus separator and letter otherwise.
std::string ChannelName(const std::string &base, uint32_t channel, uint32_t count, const char *sep)
{
    if (count <= 1)
        return base;
    return base + sep + static_cast<char>('A' + channel % 26);
}

bool HasText(const char *text) { return text != nullptr && text[0] != '\0'; }

int32_t FindAdapter(const PlatUsbAdapterKey *key, PlatUsbAdapter *adapter)
{
    std::vector<Candidate> candidates;
    CollectState state{key, &candidates};
    int32_t rc = PlatUsbEnumerate(CollectCandidate, &state);
    if (rc < 0)
        return rc;

    const bool byLocation = key->LocationId != 0;
    const bool bySerial = !byLocation && HasText(key->SerialNr);
    const bool byDescription = !byLocation && !bySerial && HasText(key->Description);
    const bool suffix = key->DeviceType == 6;
    std::string wanted;
    if (bySerial)
        wanted = std::string(key->SerialNr) + (suffix ? "A" : "");
    else if (byDescription)
        wanted = std::string(key->Description) + (suffix ? " A" : "");

    int32_t result = PLAT_USB_NOT_FOUND;
    for (const Candidate &c : candidates) {
        if (byLocation && c.LocationId != key->LocationId)
            continue;
        uint32_t count = UsbChannelCount(c.Name.c_str());
        for (uint32_t channel = 0; channel < count; ++channel) {
            std::string serial = ChannelName(c.Serial, channel, count, "");
            std::string description = ChannelName(c.Product, channel, count, " ");
            if (bySerial && !(c.HasSerial && serial == wanted))
                continue;
            if (byDescription && !(c.HasProduct && description == wanted))
                continue;
            std::string tty, latency;
            rc = UsbFindTtyDetail(c.Name.c_str(), channel, &tty, &latency);
            if (rc != PLAT_USB_OK) {
                // Remember why this one failed; a later match may still serve.
                if (result == PLAT_USB_NOT_FOUND || rc != PLAT_USB_NO_PORT)
                    result = rc;
                continue;
            }
            std::memset(adapter, 0, sizeof *adapter);
            CopyCut(adapter->TtyPath, sizeof adapter->TtyPath, tty);
            CopyCut(adapter->LatencyTimerPath, sizeof adapter->LatencyTimerPath, latency);
            CopyCut(adapter->SerialNr, sizeof adapter->SerialNr, c.HasSerial ? serial : "");
            CopyCut(adapter->Description, sizeof adapter->Description,
                    c.HasProduct ? description : "");
            adapter->LocationId = c.LocationId;
            adapter->VendorId = c.VendorId;
            adapter->ProductId = c.ProductId;
            adapter->Channel = channel;
            return PLAT_USB_OK;
        }
    }
    return result;
}

}  // namespace

int32_t PlatUsbFindAdapter(const PlatUsbAdapterKey *key, PlatUsbAdapter *adapter)
{
    if (key == nullptr || adapter == nullptr)
        return PLAT_USB_NOT_FOUND;
    try {
        return FindAdapter(key, adapter);
    } catch (const std::bad_alloc &) {
        return PLAT_USB_NO_MEMORY;
    }
}
