// Which attached USB devices are CAN adapters of ours, how many channels
// each has and what each channel is called. The device list and the USB
// transport's lookup both ask here, so a serial number the list shows is
// one the lookup finds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discovery/usb_enum.h"

constexpr uint16_t USB_VENDOR_FTDI = 0x0403;

// USB ids accepted beside the built-in ones (the driver variable UsbIds).
constexpr size_t USB_IDS_MAX = 32;
struct UsbIdTable {
    uint32_t Count;
    uint16_t Vendor[USB_IDS_MAX];
    uint16_t Product[USB_IDS_MAX];
};

// Parses "VVVV:PPPP" items separated by ",": each id one to four hexadecimal
// digits (no "0x"), blanks allowed around an item, vendor 0 refused. An
// empty or blank text is an empty table. Anything else, or more than
// USB_IDS_MAX items, gives false and leaves the table as it was.
bool UsbIdsParse(const char *text, UsbIdTable *table);

enum class UsbAdapterKind : int32_t {
    None = 0,
    Ftdi = 1,    // an FTDI chip: the three known products, or any product
                 // of the vendor whose interface the FTDI serial driver serves
    CdcAcm = 2,  // a CDC-ACM adapter of the built-in table
    Listed = 3,  // named by the caller's ids (UsbIds, the transport's ids)
};

// What the device is; extra (may be null) widens the accepted ids.
UsbAdapterKind UsbAdapterKindOf(const UsbDevRec *dev, const UsbIdTable *extra);
// FTDI's name for the chip type (bcdDevice table); 0 for other makers.
int32_t UsbAdapterDevType(const UsbDevRec *dev);

// An FTDI chip has one channel per interface. Other adapters have one per
// interface with a serial-port node, in interface order (a CDC-ACM function
// has its port on the first of its two interfaces); without any, one
// channel on interface 0, so the adapter is still listed.
uint32_t UsbChannelCount(const UsbDevRec *dev);
uint32_t UsbChannelInterface(const UsbDevRec *dev, uint32_t channel);

// The name of a channel as the vendor's USB library gives it: the device's
// own text on a single-channel adapter, else the text, sep and the letter
// of the channel ("SER" "A", "Dual" " " "A"). MemAlloc'd; null for a null
// text or when memory runs out.
char *UsbChannelName(const char *text, uint32_t channel, uint32_t count, const char *sep);
constexpr const char *USB_SERIAL_SEP = "";
constexpr const char *USB_DESCRIPTION_SEP = " ";
