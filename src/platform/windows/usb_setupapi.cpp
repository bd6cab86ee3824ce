// The system query behind the USB snapshot: SetupAPI lists the present USB
// devices (hardware id, instance id, bus-reported description, location
// path) and the COM ports; CfgMgr32 walks each port up to its USB device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/usb.h"
#include "platform/windows/usb_snapshot.h"
#include "platform/windows/win.h"

#include <cfgmgr32.h>
#include <setupapi.h>

namespace {

// The USB bus's own report of the product string ({540b947e-...}, 4).
const DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};
// The Ports device class {4d36e978-e325-11ce-bfc1-08002be10318}.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct InfoSetCloser {
    void operator()(void *set) const { SetupDiDestroyDeviceInfoList(set); }
};
using InfoSet = std::unique_ptr<void, InfoSetCloser>;

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

std::string RegistryText(HDEVINFO set, SP_DEVINFO_DATA *info, DWORD property)
{
    char buf[1024] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(set, info, property, nullptr, reinterpret_cast<BYTE *>(buf),
                                           sizeof buf - 2, nullptr))
        return {};
    return buf;  // the first string of a list
}

// UTF-16 to Latin-1; characters outside it become '?'.
bool BusDescription(HDEVINFO set, SP_DEVINFO_DATA *info, std::string *out)
{
    wchar_t buf[256] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, info, &kBusReportedDeviceDesc, &type, reinterpret_cast<BYTE *>(buf),
                                   sizeof buf - sizeof(wchar_t), nullptr, 0))
        return false;
    out->clear();
    for (const wchar_t *p = buf; *p; ++p)
        out->push_back(*p < 0x100 ? char(*p) : '?');
    return true;
}

// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)": the controller part and
// the port path "2.3".
void SplitLocation(const std::string &location, std::string *controller, std::string *ports)
{
    size_t root = location.find("#USBROOT(");
    *controller = location.substr(0, root);
    ports->clear();
    for (size_t at = location.find("#USB(", root); at != std::string::npos;
         at = location.find("#USB(", at + 1)) {
        if (!ports->empty())
            ports->push_back('.');
        *ports += std::to_string(std::strtoul(location.c_str() + at + 5, nullptr, 10));
    }
}

bool ParseHardwareId(const std::string &id, WinUsbDevice *d)
{
    unsigned vid = 0, pid = 0, rev = 0;
    if (std::sscanf(Upper(id).c_str(), "USB\\VID_%4x&PID_%4x&REV_%4x", &vid, &pid, &rev) < 2)
        return false;
    d->VendorId = uint16_t(vid);
    d->ProductId = uint16_t(pid);
    d->BcdDevice = uint16_t(rev);
    return true;
}

// A USB device (not an interface of a composite one, not a hub).
bool ReadDevice(HDEVINFO set, SP_DEVINFO_DATA *info, WinUsbDevice *d, std::string *controller)
{
    char id[MAX_DEVICE_ID_LEN] = {};
    if (!SetupDiGetDeviceInstanceIdA(set, info, id, sizeof id, nullptr))
        return false;
    std::string instance = Upper(id);
    if (instance.find("&MI_") != std::string::npos ||
        Upper(RegistryText(set, info, SPDRP_COMPATIBLEIDS)).find("CLASS_09") != std::string::npos ||
        !ParseHardwareId(RegistryText(set, info, SPDRP_HARDWAREID), d))
        return false;
    d->InstanceId = instance;
    // Windows makes up an id with '&' for a device without a serial number.
    std::string last = instance.substr(instance.rfind('\\') + 1);
    d->HasSerial = last.find('&') == std::string::npos;
    if (d->HasSerial)
        d->Serial = std::string(id).substr(instance.rfind('\\') + 1);
    d->Manufacturer = RegistryText(set, info, SPDRP_MFG);
    d->HasManufacturer = !d->Manufacturer.empty();
    d->HasProduct = BusDescription(set, info, &d->Product);
    SplitLocation(RegistryText(set, info, SPDRP_LOCATION_PATHS), controller, &d->PortPath);
    return true;
}

// The USB device a port belongs to and the channel (interface number) it is.
bool PortOwner(DEVINST port, std::string *usbId, uint32_t *channel)
{
    *channel = 0;
    DEVINST node = port;
    char id[MAX_DEVICE_ID_LEN];
    while (CM_Get_Parent(&node, node, 0) == CR_SUCCESS) {
        if (CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS)
            return false;
        std::string up = Upper(id);
        size_t mi = up.find("&MI_");
        if (up.rfind("USB\\", 0) == 0 && mi != std::string::npos) {
            *channel = uint32_t(std::strtoul(up.c_str() + mi + 4, nullptr, 16));
        } else if (up.rfind("USB\\", 0) == 0) {
            *usbId = up;
            return true;
        }
    }
    return false;
}

void AddComPorts(std::vector<WinUsbDevice> *devices)
{
    InfoSet set(SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT));
    if (set.get() == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &info); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set.get(), &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        char name[64] = {};
        DWORD size = sizeof name - 1;
        LONG r = RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<BYTE *>(name), &size);
        RegCloseKey(key);
        std::string usbId;
        uint32_t channel = 0;
        if (r != ERROR_SUCCESS || !PortOwner(info.DevInst, &usbId, &channel))
            continue;
        for (WinUsbDevice &d : *devices) {
            if (d.InstanceId != usbId)
                continue;
            if (d.ComPorts.size() <= channel)
                d.ComPorts.resize(channel + 1);
            d.ComPorts[channel] = std::string("\\\\.\\") + name;
        }
    }
}

}  // namespace

int32_t WinUsbQuerySystem(std::vector<WinUsbDevice> *devices)
{
    InfoSet set(SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (set.get() == INVALID_HANDLE_VALUE)
        return PLAT_USB_NO_SERVICE;
    // Bus numbers follow the host controllers in the order they are met.
    std::map<std::string, uint32_t> buses;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &info); ++i) {
        WinUsbDevice d;
        std::string controller;
        if (!ReadDevice(set.get(), &info, &d, &controller) || d.PortPath.empty())
            continue;
        auto bus = buses.emplace(controller, uint32_t(buses.size() + 1)).first;
        d.BusNumber = bus->second;
        devices->push_back(std::move(d));
    }
    AddComPorts(devices);
    return PLAT_USB_OK;
}
