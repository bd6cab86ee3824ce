/*
 * Turns the platform's USB device walk into a linked list of heap records. UsbEnumerate passes
 * AppendDevice and an EnumState to PlatUsbEnumerate. Each callback copies one device's ids,
 * duplicated texts and interface masks into a zeroed record and links it at the tail.
 * UsbDevListFree later releases the records and their texts.
 */
#include "discovery/usb_enum.h"

#include "config/memory.h"
#include "config/text.h"
#include "platform/usb.h"

namespace {

struct EnumState {
    bool WithoutManufacturer = false;
    UsbDevRec *Head = nullptr;
    // Tail addresses the link to fill next, first Head itself, so each append keeps the walk's
    // order without scanning the list.
    UsbDevRec **Tail = &Head;
};

int32_t AppendDevice(const PlatUsbDeviceInfo *dev, void *user)
{
    auto *state = static_cast<EnumState *>(user);
    // A device without a manufacturer string is none of ours to list.
    if (dev->Manufacturer == nullptr && !state->WithoutManufacturer)
        return 0;
    // Zeroed, so Next is null and the new record ends the list.
    auto *rec = static_cast<UsbDevRec *>(MemCalloc(1, sizeof(UsbDevRec)));
    if (rec == nullptr)
        return 1;  // out of memory: keep what we have
    rec->idProduct = dev->ProductId;
    rec->idVendor = dev->VendorId;
    rec->bcdDevice = dev->BcdDevice;
    rec->Manufacturer = StrDup(dev->Manufacturer);
    rec->Product = StrDup(dev->Product);
    rec->SerialNumber = StrDup(dev->Serial);
    rec->Name = StrDup(dev->Name);
    rec->LocationId = dev->LocationId;
    rec->InterfaceCount = dev->InterfaceCount;
    rec->PortInterfaces = dev->PortInterfaces;
    rec->FtdiInterfaces = dev->FtdiInterfaces;
    rec->AcmInterfaces = dev->AcmInterfaces;
    *state->Tail = rec;
    state->Tail = &rec->Next;
    return 0;
}

}  // namespace

UsbDevRec *UsbEnumerate(bool withoutManufacturer)
{
    EnumState state;
    state.WithoutManufacturer = withoutManufacturer;
    PlatUsbEnumerate(AppendDevice, &state);
    return state.Head;
}

void UsbDevListFree(UsbDevRec **list)
{
    if (list == nullptr)
        return;
    while (UsbDevRec *rec = *list) {
        *list = rec->Next;
        MemFree(rec->Manufacturer);
        MemFree(rec->Product);
        MemFree(rec->SerialNumber);
        MemFree(rec->Name);
        MemFree(rec);
    }
}
