#include "discovery/usb_adapters.h"

#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>

#include "config/memory.h"

namespace {

struct UsbId {
    uint16_t Vendor;
    uint16_t Product;
};

// The FTDI chips the driver always knew: listed whatever driver serves them.
constexpr UsbId kFtdiIds[] = {{USB_VENDOR_FTDI, 0x6001}, {USB_VENDOR_FTDI, 0x6010}, {USB_VENDOR_FTDI, 0x6015}};

// CDC-ACM adapters that speak SLCAN out of the box. Only ids that belong to
// CAN adapters: the generic ids of microcontroller vendors' serial examples
// are shared by countless other devices, which the driver would then send
// SLCAN commands to when asked for "the first adapter". Those go into UsbIds.
constexpr UsbId kCdcAcmIds[] = {
    {0x16d0, 0x117e},  // a widely used open-hardware USB-CAN adapter's SLCAN firmware
};

struct DevTypeRow {
    uint16_t Bcd;
    int32_t Type;
};

constexpr DevTypeRow kDevTypes[] = {
    {0x0200, 9}, {0x0500, 4}, {0x0600, 5}, {0x0700, 6}, {0x0800, 7}, {0x0900, 8},
};

constexpr int kHexDigitsMax = 4;
constexpr uint32_t kChannelLetters = 26;

template <size_t N>
bool InTable(const UsbId (&table)[N], uint16_t vendor, uint16_t product)
{
    for (const UsbId &id : table)
        if (id.Vendor == vendor && id.Product == product)
            return true;
    return false;
}

bool InExtra(const UsbIdTable *extra, uint16_t vendor, uint16_t product)
{
    if (extra == nullptr)
        return false;
    for (uint32_t i = 0; i < extra->Count; ++i)
        if (extra->Vendor[i] == vendor && extra->Product[i] == product)
            return true;
    return false;
}

const char *SkipBlanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// One to four hexadecimal digits; advances p. False when there are none or more.
bool ParseHex16(const char **p, uint16_t *value)
{
    const char *end = *p;
    while (std::isxdigit(static_cast<unsigned char>(*end)))
        ++end;
    if (end == *p || end - *p > kHexDigitsMax)
        return false;
    unsigned v = 0;
    std::from_chars(*p, end, v, 16);
    *value = static_cast<uint16_t>(v);
    *p = end;
    return true;
}

// "VVVV:PPPP" with blanks around it; advances p to the separator or the end.
bool ParseItem(const char **p, uint16_t *vendor, uint16_t *product)
{
    *p = SkipBlanks(*p);
    if (!ParseHex16(p, vendor) || **p != ':')
        return false;
    ++*p;
    if (!ParseHex16(p, product))
        return false;
    *p = SkipBlanks(*p);
    return *vendor != 0 && (**p == ',' || **p == '\0');
}

}  // namespace

bool UsbIdsParse(const char *text, UsbIdTable *table)
{
    if (table == nullptr)
        return false;
    UsbIdTable parsed{};
    const char *p = text != nullptr ? SkipBlanks(text) : "";
    while (*p != '\0') {
        if (parsed.Count == USB_IDS_MAX)
            return false;
        if (!ParseItem(&p, &parsed.Vendor[parsed.Count], &parsed.Product[parsed.Count]))
            return false;
        ++parsed.Count;
        if (*p == ',' && *SkipBlanks(p + 1) == '\0')
            return false;  // a trailing separator hides a forgotten item
        if (*p == ',')
            ++p;
    }
    *table = parsed;
    return true;
}

UsbAdapterKind UsbAdapterKindOf(const UsbDevRec *dev, const UsbIdTable *extra)
{
    if (dev == nullptr)
        return UsbAdapterKind::None;
    if (InTable(kFtdiIds, dev->idVendor, dev->idProduct) ||
        (dev->idVendor == USB_VENDOR_FTDI && dev->FtdiInterfaces != 0))
        return UsbAdapterKind::Ftdi;
    if (InTable(kCdcAcmIds, dev->idVendor, dev->idProduct))
        return UsbAdapterKind::CdcAcm;
    if (InExtra(extra, dev->idVendor, dev->idProduct))
        return UsbAdapterKind::Listed;
    return UsbAdapterKind::None;
}

int32_t UsbAdapterDevType(const UsbDevRec *dev)
{
    if (dev == nullptr || dev->idVendor != USB_VENDOR_FTDI)
        return 0;
    for (const auto &row : kDevTypes)
        if (row.Bcd == dev->bcdDevice)
            return row.Type;
    return 0;
}

uint32_t UsbChannelCount(const UsbDevRec *dev)
{
    if (dev->idVendor == USB_VENDOR_FTDI)
        return dev->InterfaceCount > 0 ? dev->InterfaceCount : 1;
    int ports = std::popcount(dev->PortInterfaces);
    return ports > 0 ? static_cast<uint32_t>(ports) : 1;
}

uint32_t UsbChannelInterface(const UsbDevRec *dev, uint32_t channel)
{
    if (dev->idVendor == USB_VENDOR_FTDI)
        return channel;
    uint32_t bits = dev->PortInterfaces;
    for (uint32_t i = 0; i < channel && bits != 0; ++i)
        bits &= bits - 1;  // drop the lowest interface
    return bits != 0 ? static_cast<uint32_t>(std::countr_zero(bits)) : 0;
}

char *UsbChannelName(const char *text, uint32_t channel, uint32_t count, const char *sep)
{
    if (text == nullptr)
        return nullptr;
    size_t len = std::strlen(text);
    size_t sepLen = count > 1 ? std::strlen(sep) : 0;
    auto *name = static_cast<char *>(MemAlloc(len + sepLen + 2));
    if (name == nullptr)
        return nullptr;
    std::memcpy(name, text, len);
    if (count > 1) {
        std::memcpy(name + len, sep, sepLen);
        name[len + sepLen] = static_cast<char>('A' + channel % kChannelLetters);
        name[len + sepLen + 1] = '\0';
    } else {
        name[len] = '\0';
    }
    return name;
}
