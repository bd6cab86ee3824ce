// The attached USB devices and the COM ports of their serial channels, as
// one snapshot. The system query (SetupAPI and CfgMgr32) fills it; tests
// put in a source of their own, since Wine shows no USB devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WinUsbDevice {
    uint16_t VendorId = 0;
    uint16_t ProductId = 0;
    uint16_t BcdDevice = 0;
    uint32_t BusNumber = 0;
    std::string PortPath;    // "2.3"
    std::string InstanceId;  // the device's instance id, its PlatUsbDeviceInfo.Name
    bool HasManufacturer = false, HasProduct = false, HasSerial = false;
    std::string Manufacturer, Product, Serial;  // Latin-1
    // The COM port path of each serial channel, in interface order; an empty
    // entry is a channel without a port (no driver bound).
    std::vector<std::string> ComPorts;
};

// Fills devices; PLAT_USB_OK or a PLAT_USB_ error code.
using WinUsbSnapshotFn = int32_t (*)(std::vector<WinUsbDevice> *devices);

// Replaces the system query; null restores it.
void WinUsbSetSnapshotSource(WinUsbSnapshotFn source);
// The snapshot of the current source, hubs left out, ordered by bus number
// and then by port path.
int32_t WinUsbTakeSnapshot(std::vector<WinUsbDevice> *devices);
// The system query.
int32_t WinUsbQuerySystem(std::vector<WinUsbDevice> *devices);
