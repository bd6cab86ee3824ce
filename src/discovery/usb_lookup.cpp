/*
 * Finds the adapter channel a UsbAdapterKey names and fills a UsbAdapter for it. UsbAdapterFind
 * resolves the key once into a Wanted match. It then walks every device, including those without a
 * manufacturer string, and skips the ones no accepted id covers. For each remaining device,
 * FindInDevice builds the channel names the way the device list does and asks the platform for
 * each matching channel's port.
 */
#include "discovery/usb_lookup.h"

#include <cstring>

#include "config/memory.h"
#include "config/text.h"
#include "discovery/devlist.h"
#include "discovery/usb_adapters.h"
#include "platform/usb.h"

namespace {

// The UsbDeviceType of the dual-channel chips the key's texts name without
// their channel letter.
constexpr uint32_t kDeviceTypeChannelA = 6;

bool HasText(const char *text) { return text != nullptr && text[0] != '\0'; }

// What the key asks for, resolved once.
struct Wanted {
    bool ByLocation = false, BySerial = false, ByDescription = false;
    char *Text = nullptr;  // the serial number or description to match, with its suffix
};

// Exactly one mode at most is set, in the key's order. For example, SerialNr "FT12" with
// DeviceType 6 gives Text "FT12A". False only when a needed Text could not be allocated.
bool ResolveKey(const UsbAdapterKey *key, Wanted *w)
{
    w->ByLocation = key->LocationId != 0;
    w->BySerial = !w->ByLocation && HasText(key->SerialNr);
    w->ByDescription = !w->ByLocation && !w->BySerial && HasText(key->Description);
    const bool suffix = key->DeviceType == kDeviceTypeChannelA;
    if (w->BySerial)
        w->Text = StrConcat(key->SerialNr, suffix ? "A" : "", nullptr);
    else if (w->ByDescription)
        w->Text = StrConcat(key->Description, suffix ? " A" : "", nullptr);
    return w->Text != nullptr || (!w->BySerial && !w->ByDescription);
}

// The device list's kinds, widened by its UsbIds, or the key's own vendor and product id.
bool Accepted(const UsbDevRec *dev, const UsbAdapterKey *key, const UsbIdTable *ids)
{
    return UsbAdapterKindOf(dev, ids) != UsbAdapterKind::None ||
           (dev->idVendor == key->VendorId && dev->idProduct == key->ProductId);
}

struct ChannelNames {
    char *Serial = nullptr;
    char *Description = nullptr;
    ~ChannelNames()
    {
        MemFree(Serial);
        MemFree(Description);
    }
};

bool NamesMatch(const Wanted &w, const ChannelNames &n)
{
    if (w.BySerial)
        return n.Serial != nullptr && std::strcmp(n.Serial, w.Text) == 0;
    if (w.ByDescription)
        return n.Description != nullptr && std::strcmp(n.Description, w.Text) == 0;
    // By location, which the caller has already filtered, or the first adapter: every channel
    // matches.
    return true;
}

void Fill(const UsbDevRec *dev, uint32_t channel, const ChannelNames &n, const PlatUsbPort &port,
          UsbAdapter *adapter)
{
    // Zeroed first, so fields left unset hold nothing from an earlier result.
    std::memset(adapter, 0, sizeof *adapter);
    StrCopyCut(adapter->TtyPath, sizeof adapter->TtyPath, port.TtyPath);
    StrCopyCut(adapter->LatencyTimerPath, sizeof adapter->LatencyTimerPath, port.LatencyTimerPath);
    StrCopyCut(adapter->SerialNr, sizeof adapter->SerialNr, n.Serial);
    StrCopyCut(adapter->Description, sizeof adapter->Description, n.Description);
    adapter->LocationId = dev->LocationId;
    adapter->VendorId = dev->idVendor;
    adapter->ProductId = dev->idProduct;
    adapter->Channel = channel;
}

// Tries the channels of one device; PLAT_USB_OK when one matched and has a port.
int32_t FindInDevice(const UsbDevRec *dev, const Wanted &w, UsbAdapter *adapter)
{
    int32_t result = PLAT_USB_NOT_FOUND;
    const uint32_t count = UsbChannelCount(dev);
    for (uint32_t channel = 0; channel < count; ++channel) {
        ChannelNames n;
        n.Serial = UsbChannelName(dev->SerialNumber, channel, count, USB_SERIAL_SEP);
        n.Description = UsbChannelName(dev->Product, channel, count, USB_DESCRIPTION_SEP);
        // A null name is an allocation failure only when the device had that text; a missing
        // serial or product string gives null names on its own.
        if ((dev->SerialNumber != nullptr && n.Serial == nullptr) ||
            (dev->Product != nullptr && n.Description == nullptr))
            return PLAT_USB_NO_MEMORY;
        if (!NamesMatch(w, n))
            continue;
        PlatUsbPort port;
        int32_t rc = PlatUsbFindPort(dev->Name, UsbChannelInterface(dev, channel), &port);
        if (rc == PLAT_USB_OK) {
            Fill(dev, channel, n, port, adapter);
            return PLAT_USB_OK;
        }
        // Remember why this one failed; a later match may still serve.
        if (result == PLAT_USB_NOT_FOUND || rc != PLAT_USB_NO_PORT)
            result = rc;
    }
    // NOT_FOUND when no channel matched. Otherwise the most telling failure: a later NO_PORT never
    // replaces an earlier service error.
    return result;
}

}  // namespace

int32_t UsbAdapterFind(const UsbAdapterKey *key, UsbAdapter *adapter)
{
    if (key == nullptr || adapter == nullptr)
        return PLAT_USB_NOT_FOUND;
    Wanted w;
    if (!ResolveKey(key, &w))
        return PLAT_USB_NO_MEMORY;
    UsbIdTable ids;
    DevListUsbIds(&ids);
    UsbDevRec *devices = UsbEnumerate(true);
    int32_t result = PLAT_USB_NOT_FOUND;
    for (const UsbDevRec *dev = devices; dev != nullptr; dev = dev->Next) {
        // With a location key, only the device there is tried; its first channel with a port wins.
        if (!Accepted(dev, key, &ids) || (w.ByLocation && dev->LocationId != key->LocationId))
            continue;
        int32_t rc = FindInDevice(dev, w, adapter);
        // A found channel or a failed allocation ends the walk at once.
        if (rc == PLAT_USB_OK || rc == PLAT_USB_NO_MEMORY) {
            result = rc;
            break;
        }
        // A device without a match says nothing; a missing port says more
        // than "not found", and a failing service more than a missing port.
        if (rc != PLAT_USB_NOT_FOUND && (result == PLAT_USB_NOT_FOUND || rc != PLAT_USB_NO_PORT))
            result = rc;
    }
    // Freed on every path once the key is resolved.
    UsbDevListFree(&devices);
    MemFree(w.Text);
    return result;
}
