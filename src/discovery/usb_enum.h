// The attached USB devices as plain records for the device list.
#pragma once

#include <cstdint>

struct UsbDevRec {
    UsbDevRec *Next;      // next record, in bus and port order
    uint16_t idProduct;
    uint16_t idVendor;
    uint16_t bcdDevice;
    char *Manufacturer;   // always present (possibly empty) unless memory ran out
    char *Product;        // null when the device has no product string
    char *SerialNumber;   // null when the device has no serial-number string
    // Beyond the walk's own record: where the device sits and how its
    // interfaces are served (see PlatUsbDeviceInfo).
    char *Name;               // the platform's name of the device
    uint32_t LocationId;
    uint32_t InterfaceCount;
    uint32_t PortInterfaces;
    uint32_t FtdiInterfaces;
    uint32_t AcmInterfaces;
};

// Every attached device that has a manufacturer string (hubs excluded), in a
// stable order: bus number, then port path. The list belongs to the caller;
// an empty result also stands for "nothing could be read". With
// withoutManufacturer, devices without a manufacturer string are included
// too (the adapter lookup opens them; the device list does not show them).
UsbDevRec *UsbEnumerate(bool withoutManufacturer = false);
// Frees every record with its texts and sets the reference to null.
void UsbDevListFree(UsbDevRec **list);
