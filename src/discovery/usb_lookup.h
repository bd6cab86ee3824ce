// The adapter lookup of the USB transport. The vendor's USB library finds an
// adapter by location id, serial number or description and names the
// channels of a multi-channel chip "<serial>A", "<description> A", ...; the
// system instead shows one USB device with one serial-port node per
// channel. The lookup maps the one view onto the other, with the same
// adapters and channel names as the device list.
#pragma once

#include <cstdint>

// What the transport's variables say about the adapter to open. The first
// key that applies decides: LocationId, then SerialNr, then Description,
// otherwise the first adapter found.
struct UsbAdapterKey {
    uint16_t VendorId;         // accepted beside the adapters the device list knows
    uint16_t ProductId;
    uint32_t LocationId;       // not 0: the adapter at this location (its first channel with a port)
    const char *SerialNr;      // not empty: the adapter (channel) with this serial number
    const char *Description;   // not empty: the adapter (channel) with this product description
    uint32_t DeviceType;       // 6: the serial number is matched with "A" appended,
                               // the description with " A" appended
};

// The adapter found. Every text is NUL-terminated and cut to its field.
struct UsbAdapter {
    char TtyPath[256];           // the serial-port node to open
    char LatencyTimerPath[512];  // the driver's latency_timer attribute; empty if it has none
    char SerialNr[64];           // as a key would name it (channel suffix on multi-channel chips)
    char Description[128];       // likewise
    uint32_t LocationId;
    uint16_t VendorId;
    uint16_t ProductId;
    uint32_t Channel;            // 0 for the first (or only) channel
};

// Finds the adapter the key names among the attached adapters: those the
// device list shows (also without a manufacturer string) and the key's own
// vendor and product id. Returns PLAT_USB_OK and fills adapter,
// PLAT_USB_NOT_FOUND, PLAT_USB_NO_PORT (the adapter is there but no
// serial-port driver serves it), PLAT_USB_NO_MEMORY or PLAT_USB_NO_SERVICE.
int32_t UsbAdapterFind(const UsbAdapterKey *key, UsbAdapter *adapter);
