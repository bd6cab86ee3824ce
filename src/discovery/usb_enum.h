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
};

// Every attached device that has a manufacturer string (hubs excluded), in a
// stable order: bus number, then port path. The list belongs to the caller;
// an empty result also stands for "nothing could be read".
UsbDevRec *UsbEnumerate();
// Frees every record with its texts and sets the reference to null.
void UsbDevListFree(UsbDevRec **list);
