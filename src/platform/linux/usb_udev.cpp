// USB devices and their serial-port nodes, read from the udev database.

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/linux/udev_util.h"
#include "platform/usb.h"

namespace {

// Builds a sorted list of USB devices from one udev scan of the "usb" subsystem, and finds the
// serial-port node under a given interface of a device. CollectDevices reads each non-hub
// usb_device into a UsbDeviceRec, along with the interfaces that have a tty node below them. Every
// other entry feeds a per-device map of which interfaces the ftdi_sio and cdc_acm drivers serve.
// After sorting, the map is applied and LinkTexts points each record's Info texts at its own
// strings. PlatUsbEnumerate passes each Info to a visitor, and UsbFindTtyDetail, behind
// PlatUsbFindTty and PlatUsbFindPort, resolves one device's tty and latency_timer path.
struct UsbDeviceRec {
    PlatUsbDeviceInfo Info{};
    std::string PortPath;
    std::string Name;
    std::string Manufacturer, Product, Serial;
    bool HasManufacturer = false, HasProduct = false, HasSerial = false;
};

// The kernel names a USB device "<bus>-<ports>" ("1-2.3"); root hubs are
// "usb<bus>" and have no port path.
bool ReadPlace(udev_device *dev, uint32_t *bus, std::string *ports)
{
    const char *sysname = udev_device_get_sysname(dev);
    const char *dash = sysname != nullptr ? std::strchr(sysname, '-') : nullptr;
    if (dash != nullptr) {
        *ports = dash + 1;
        // When busnum cannot be read, the bus comes from the digits before the dash: 1 for
        // "1-2.3", with ports "2.3".
        if (!UdevAttrNumber(dev, "busnum", 10, bus))
            *bus = static_cast<uint32_t>(std::strtoul(sysname, nullptr, 10));
    } else {
        // Without a dash, both the devpath attribute and busnum must be readable, or the device is
        // skipped.
        const char *devpath = udev_device_get_sysattr_value(dev, "devpath");
        if (devpath == nullptr || !UdevAttrNumber(dev, "busnum", 10, bus))
            return false;
        *ports = devpath;
    }
    return PlatUsbPortPathValid(ports->c_str());
}

// The kernel's names of the serial drivers we tell apart.
constexpr const char *kFtdiDriver = "ftdi_sio";
constexpr const char *kAcmDriver = "cdc_acm";
// Interface numbers beyond this have no bit in the interface masks.
constexpr uint32_t kMaskedInterfaces = 32;

// Which interfaces of one device are bound to which driver. Keyed by the
// device's kernel name.
struct InterfaceBits {
    // Bit n is set when interface n is bound to that driver.
    uint32_t Ftdi = 0, Acm = 0;
};
using InterfaceMap = std::map<std::string, InterfaceBits>;

bool IsHub(udev_device *dev)
{
    uint32_t cls = 0;
    // The class is read as hex; 0x09 is the USB hub class, and a device whose class cannot be read
    // does not count as a hub.
    return UdevAttrNumber(dev, "bDeviceClass", 16, &cls) && cls == 0x09;
}

// Keeps a missing attribute apart from an empty one: present is false only when udev has no value,
// and the text is then left untouched.
void ReadText(udev_device *dev, const char *name, std::string *text, bool *present)
{
    const char *value = udev_device_get_sysattr_value(dev, name);
    *present = value != nullptr;
    if (value != nullptr)
        *text = Utf8ToLatin1(value);
}

// Reads one udev "usb_device"; false for hubs, root hubs and devices
// without a readable identity.
bool ReadDevice(udev_device *dev, UsbDeviceRec *rec)
{
    const char *devtype = udev_device_get_devtype(dev);
    if (devtype == nullptr || std::strcmp(devtype, "usb_device") != 0 || IsHub(dev))
        return false;
    uint32_t vid = 0, pid = 0, bcd = 0;
    if (!UdevAttrNumber(dev, "idVendor", 16, &vid) || !UdevAttrNumber(dev, "idProduct", 16, &pid))
        return false;
    // Its result is ignored, so a missing bcdDevice does not drop the device.
    UdevAttrNumber(dev, "bcdDevice", 16, &bcd);
    if (!ReadPlace(dev, &rec->Info.BusNumber, &rec->PortPath))
        return false;
    rec->Name = udev_device_get_sysname(dev);
    ReadText(dev, "manufacturer", &rec->Manufacturer, &rec->HasManufacturer);
    ReadText(dev, "product", &rec->Product, &rec->HasProduct);
    ReadText(dev, "serial", &rec->Serial, &rec->HasSerial);
    rec->Info.VendorId = static_cast<uint16_t>(vid);
    rec->Info.ProductId = static_cast<uint16_t>(pid);
    rec->Info.BcdDevice = static_cast<uint16_t>(bcd);
    // Derived from the bus and port path, so it relies on ReadPlace having succeeded.
    rec->Info.LocationId = PlatUsbLocationId(rec->Info.BusNumber, rec->PortPath.c_str());
    UdevAttrNumber(dev, "bNumInterfaces", 10, &rec->Info.InterfaceCount);
    return true;
}

// Points the borrowed texts of the record's info at its own strings.
void LinkTexts(UsbDeviceRec *rec)
{
    // Must run once the records stop moving: a moved std::string may keep its characters
    // elsewhere, which would leave these pointers dangling. CollectDevices calls it after the sort
    // for that reason.
    rec->Info.PortPath = rec->PortPath.c_str();
    rec->Info.Name = rec->Name.c_str();
    rec->Info.Manufacturer = rec->HasManufacturer ? rec->Manufacturer.c_str() : nullptr;
    rec->Info.Product = rec->HasProduct ? rec->Product.c_str() : nullptr;
    rec->Info.Serial = rec->HasSerial ? rec->Serial.c_str() : nullptr;
}

// The number of the USB interface a tty hangs under, or -1.
int32_t InterfaceNumberOf(udev_device *tty)
{
    // The tty's nearest usb_interface ancestor carries the number; a tty with no such ancestor
    // yields -1.
    udev_device *intf = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
    if (intf == nullptr)
        return -1;
    uint32_t number = 0;
    if (UdevAttrNumber(intf, "bInterfaceNumber", 16, &number))
        return static_cast<int32_t>(number);
    // "1-2:1.0": configuration 1, interface 0
    const char *dot = std::strrchr(udev_device_get_sysname(intf), '.');
    // The digits after the last dot of the interface's name; a name with no dot yields -1.
    return dot != nullptr ? static_cast<int32_t>(std::strtoul(dot + 1, nullptr, 10)) : -1;
}


// "1-2:1.0" → "1-2": the device an interface belongs to.
std::string DeviceOfInterface(udev_device *intf)
{
    const char *name = udev_device_get_sysname(intf);
    const char *colon = name != nullptr ? std::strchr(name, ':') : nullptr;
    // A name with no colon gives the empty string, and such an interface's bits are stored under
    // it.
    return colon != nullptr ? std::string(name, colon) : std::string();
}

uint32_t InterfaceBit(int32_t number)
{
    // Interface 3 gives 0x8; -1 and numbers of 32 or more give 0, which also keeps the shift below
    // the width of the type.
    return number >= 0 && static_cast<uint32_t>(number) < kMaskedInterfaces ? 1u << number : 0;
}

// Notes which driver serves an interface.
void ReadInterfaceBits(udev_device *dev, InterfaceMap *bits)
{
    const char *devtype = udev_device_get_devtype(dev);
    // Hubs and other usb_device entries that ReadDevice rejected also arrive here and are dropped
    // by this check.
    if (devtype == nullptr || std::strcmp(devtype, "usb_interface") != 0)
        return;
    const char *driver = udev_device_get_driver(dev);
    if (driver == nullptr)
        return;
    uint32_t bit = 0;
    if (UdevAttrNumber(dev, "bInterfaceNumber", 16, &bit) && bit < kMaskedInterfaces)
        bit = 1u << bit;
    else
        bit = 0;
    // operator[] makes an entry even when the bit is 0, for example for an interface numbered 40.
    InterfaceBits &b = (*bits)[DeviceOfInterface(dev)];
    if (std::strcmp(driver, kFtdiDriver) == 0)
        b.Ftdi |= bit;
    else if (std::strcmp(driver, kAcmDriver) == 0)
        b.Acm |= bit;
}

// The interfaces of the device with a serial-port node below them. Only the
// device's own subtree is read: it is cheaper than a walk over every tty of
// the system, and that walk left the heap larger after each enumeration
// (about 600 bytes a walk; api_resource_test).
uint32_t PortInterfacesOf(udev *u, udev_device *dev)
{
    UdevEnumPtr e(udev_enumerate_new(u));
    // Any failure to set up or scan the enumeration yields no port interfaces rather than an
    // error.
    if (!e || udev_enumerate_add_match_parent(e.get(), dev) < 0 ||
        udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
        return 0;
    uint32_t bits = 0;
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        UdevDevicePtr tty(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
        // Only ttys that have a device node set a bit.
        if (tty && udev_device_get_devnode(tty.get()) != nullptr)
            bits |= InterfaceBit(InterfaceNumberOf(tty.get()));
    }
    return bits;
}

void ApplyInterfaceBits(const InterfaceMap &bits, UsbDeviceRec *rec)
{
    // A device with no driver-bound interface has no entry and keeps the zero masks of its
    // value-initialised Info.
    auto it = bits.find(rec->Name);
    if (it == bits.end())
        return;
    rec->Info.FtdiInterfaces = it->second.Ftdi;
    rec->Info.AcmInterfaces = it->second.Acm;
}

int32_t CollectDevices(std::vector<UsbDeviceRec> *out)
{
    UdevPtr u(udev_new());
    if (!u)
        return PLAT_USB_NO_SERVICE;
    UdevEnumPtr e(udev_enumerate_new(u.get()));
    if (!e || udev_enumerate_add_match_subsystem(e.get(), "usb") < 0 ||
        udev_enumerate_scan_devices(e.get()) < 0)
        return PLAT_USB_NO_SERVICE;
    InterfaceMap bits;
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        UdevDevicePtr dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!dev)
            continue;
        UsbDeviceRec rec;
        // Driver bits are gathered by device name and applied after the loop, so they reach the
        // record whatever order the scan lists a device and its interfaces in.
        if (ReadDevice(dev.get(), &rec)) {
            rec.Info.PortInterfaces = PortInterfacesOf(u.get(), dev.get());
            out->push_back(std::move(rec));
        } else {
            ReadInterfaceBits(dev.get(), &bits);
        }
    }
    // Bus number first, then NaturalLess on the port path within a bus.
    std::sort(out->begin(), out->end(), [](const UsbDeviceRec &a, const UsbDeviceRec &b) {
        if (a.Info.BusNumber != b.Info.BusNumber)
            return a.Info.BusNumber < b.Info.BusNumber;
        return NaturalLess(a.PortPath, b.PortPath);
    });
    for (auto &rec : *out) {
        ApplyInterfaceBits(bits, &rec);
        LinkTexts(&rec);
    }
    return PLAT_USB_OK;
}

}  // namespace

int32_t PlatUsbEnumerate(PlatUsbVisitFn visit, void *user)
{
    try {
        std::vector<UsbDeviceRec> devices;
        int32_t rc = CollectDevices(&devices);
        if (rc != PLAT_USB_OK)
            return rc;
        // The count includes the record whose visitor asked to stop. With five devices and a
        // visitor returning non-zero on the second, the result is 2; a null visitor just counts
        // them all.
        int32_t count = 0;
        for (const auto &rec : devices) {
            ++count;
            if (visit != nullptr && visit(&rec.Info, user) != 0)
                break;
        }
        return count;
    } catch (const std::bad_alloc &) {
        return PLAT_USB_NO_MEMORY;
    }
}

// Finds the tty under the given interface of the device. latencyPath, when
// given, receives the driver's latency_timer attribute path (or "").
int32_t UsbFindTtyDetail(const char *name, uint32_t interfaceNumber, std::string *ttyPath,
                         std::string *latencyPath)
{
    if (name == nullptr)
        return PLAT_USB_NOT_FOUND;
    UdevPtr u(udev_new());
    if (!u)
        return PLAT_USB_NO_SERVICE;
    // The device is looked up by its kernel name, such as "1-2"; an unknown name gives
    // PLAT_USB_NOT_FOUND.
    UdevDevicePtr dev(udev_device_new_from_subsystem_sysname(u.get(), "usb", name));
    if (!dev)
        return PLAT_USB_NOT_FOUND;
    UdevEnumPtr e(udev_enumerate_new(u.get()));
    if (!e || udev_enumerate_add_match_parent(e.get(), dev.get()) < 0 ||
        udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(e.get()) < 0)
        return PLAT_USB_NO_SERVICE;
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        UdevDevicePtr tty(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!tty || udev_device_get_devnode(tty.get()) == nullptr)
            continue;
        int32_t number = InterfaceNumberOf(tty.get());
        // A tty matches when its interface number equals the request; one with no interface number
        // (-1) is taken for interface 0. The first match in scan order wins.
        if (number != static_cast<int32_t>(interfaceNumber) && !(number < 0 && interfaceNumber == 0))
            continue;
        *ttyPath = udev_device_get_devnode(tty.get());
        if (latencyPath != nullptr) {
            // The driver's attributes sit on the port device above the tty node.
            udev_device *port = udev_device_get_parent(tty.get());
            // Cleared first, so a port without a readable latency_timer leaves an empty path
            // rather than an earlier value.
            latencyPath->clear();
            if (port != nullptr && udev_device_get_sysattr_value(port, "latency_timer") != nullptr)
                *latencyPath = std::string(udev_device_get_syspath(port)) + "/latency_timer";
        }
        return PLAT_USB_OK;
    }
    // The device exists but no tty matched; FindAdapter keeps trying other candidates on this
    // code.
    return PLAT_USB_NO_PORT;
}

int32_t PlatUsbFindTty(const char *name, uint32_t interfaceNumber, char *path, size_t size)
{
    try {
        std::string tty;
        int32_t rc = UsbFindTtyDetail(name, interfaceNumber, &tty, nullptr);
        // path is written only on success; on failure it keeps what the caller passed.
        if (rc == PLAT_USB_OK)
            CopyCut(path, size, tty);
        return rc;
    } catch (const std::bad_alloc &) {
        return PLAT_USB_NO_MEMORY;
    }
}

int32_t PlatUsbFindPort(const char *name, uint32_t interfaceNumber, PlatUsbPort *port)
{
    if (port == nullptr)
        return PLAT_USB_NOT_FOUND;
    try {
        std::string tty, latency;
        int32_t rc = UsbFindTtyDetail(name, interfaceNumber, &tty, &latency);
        if (rc == PLAT_USB_OK) {
            CopyCut(port->TtyPath, sizeof port->TtyPath, tty);
            CopyCut(port->LatencyTimerPath, sizeof port->LatencyTimerPath, latency);
        }
        return rc;
    } catch (const std::bad_alloc &) {
        return PLAT_USB_NO_MEMORY;
    }
}
