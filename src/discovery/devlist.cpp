/*
 * Keeps the process-wide list of attached USB CAN adapter channels and the table of open device
 * slots, all under one recursive lock. DevListBuild walks the USB enumeration, skips devices that
 * are not supported adapters and appends one DevEntry per channel, taking OpenIndex from the slot
 * table at that moment. DevSlotUpdate records a slot's serial and state and posts a message to the
 * plug-and-play thread, which calls DevOpenStateUpdate to copy the slot states into the entries
 * and signal changes not yet reported. DevListRefresh and DevOpenStateUpdate call PnpSignal only
 * after releasing the lock. DevListGet and DevListFindForOpen return nothing while plug-and-play
 * is not running.
 */
#include "discovery/devlist.h"

#include <cstring>
#include <mutex>

#include "api/records.h"
#include "config/memory.h"
#include "config/text.h"
#include "discovery/pnp.h"
#include "discovery/usb_adapters.h"
#include "discovery/usb_enum.h"
#include "platform/usb.h"

namespace {

// Serial numbers this long do not fit a slot and are never shown as open.
constexpr size_t kSlotSerialSize = 16;

// One per device slot, chosen by IndexSlot(index). When Reported differs from OpenState, the
// change has not been signalled yet; a silent update sets both, so DevOpenStateUpdate finds no
// difference for it.
struct OpenSlot {
    char Serial[kSlotSerialSize];  // what the slot's device opened last; "" if unknown
    int32_t OpenState;             // DEV_OPEN_USB while open, 0 when closed
    int32_t Reported;              // OpenState last reported through the event
};

// Guarded by g_lock. The lock exists for the whole process so that a
// plug-and-play thread outliving its stop never meets a lock that is gone.
std::recursive_mutex g_lock;
DevEntry *g_list = nullptr;
OpenSlot g_slots[kDeviceSlots];
// -1 means unknown, so the first DevLegacyState call always reports either 0 or 1.
int32_t g_legacyConnected = -1;
UsbIdTable g_extraIds{};
bool g_details = false;

// The CanIndex of the first open slot that opened this serial number.
uint32_t OpenIndexFor(const char *serial)
{
    // A null serial never matches. A serial of 16 or more characters cannot match either, because
    // DevSlotUpdate stores "" for such serials.
    if (serial == nullptr || std::strlen(serial) >= kSlotSerialSize)
        return DEV_NOT_OPEN;
    for (int slot = 0; slot < kDeviceSlots; ++slot)
        if (g_slots[slot].OpenState != 0 && std::strcmp(g_slots[slot].Serial, serial) == 0)
            return CAN_INDEX_OF_SLOT(slot);
    return DEV_NOT_OPEN;
}

// Takes the texts over; frees them when the entry cannot be allocated.
DevEntry *NewEntry(char *description, char *serial, char *tty)
{
    // The zeroed allocation leaves Next null and the numeric fields 0 until the caller sets them.
    auto *entry = static_cast<DevEntry *>(MemCalloc(1, sizeof(DevEntry)));
    if (entry == nullptr) {
        MemFree(description);
        MemFree(serial);
        MemFree(tty);
        return nullptr;
    }
    entry->Description = description;
    entry->Serial = serial;
    entry->TtyPath = tty;
    return entry;
}

DevEntry *CopyEntry(const DevEntry *from)
{
    // The copy's Next stays null from NewEntry's zeroed allocation, so the copy is a one-entry
    // list that DevEntryFree frees whole.
    DevEntry *entry = NewEntry(StrDup(from->Description), StrDup(from->Serial), StrDup(from->TtyPath));
    if (entry != nullptr) {
        entry->DevType = from->DevType;
        entry->OpenIndex = from->OpenIndex;
        entry->LocationId = from->LocationId;
    }
    return entry;
}

// Null when no port is found for the channel's interface, so the entry then has no TtyPath.
char *ChannelTty(const UsbDevRec *dev, uint32_t channel)
{
    PlatUsbPort port;
    if (PlatUsbFindPort(dev->Name, UsbChannelInterface(dev, channel), &port) != PLAT_USB_OK)
        return nullptr;
    return StrDup(port.TtyPath);
}

// Appends one entry per channel of the adapter; false when memory ran out.
bool AppendChannels(const UsbDevRec *dev, DevEntry ***tail)
{
    const uint32_t count = UsbChannelCount(dev);
    for (uint32_t ch = 0; ch < count; ++ch) {
        char *serial = UsbChannelName(dev->SerialNumber, ch, count, USB_SERIAL_SEP);
        char *description = UsbChannelName(dev->Product, ch, count, USB_DESCRIPTION_SEP);
        DevEntry *entry = NewEntry(description, serial, ChannelTty(dev, ch));
        // A null source text gives an entry with a null text. Only a text that existed but could
        // not be channel-named counts as running out of memory.
        if (entry == nullptr || (dev->SerialNumber != nullptr && serial == nullptr) ||
            (dev->Product != nullptr && description == nullptr)) {
            DevEntryFree(&entry);
            return false;
        }
        entry->DevType = UsbAdapterDevType(dev);
        // Taken from the slot table at build time, so a fresh list already shows which adapters
        // are open.
        entry->OpenIndex = OpenIndexFor(serial);
        // After this the entry is linked at *tail and tail moves to the entry's Next, keeping
        // enumeration order.
        entry->LocationId = dev->LocationId;
        **tail = entry;
        *tail = &entry->Next;
    }
    return true;
}

}  // namespace

void DevListLock() { g_lock.lock(); }
void DevListUnlock() { g_lock.unlock(); }

DevEntry *DevListBuild()
{
    DevListGuard guard;
    UsbDevRec *devices = UsbEnumerate();
    DevEntry *head = nullptr;
    DevEntry **tail = &head;
    for (const UsbDevRec *dev = devices; dev != nullptr; dev = dev->Next) {
        if (UsbAdapterKindOf(dev, &g_extraIds) == UsbAdapterKind::None)
            continue;
        // On a memory failure the list built so far is returned, and the remaining adapters are
        // missing from it.
        if (!AppendChannels(dev, &tail))
            break;
    }
    UsbDevListFree(&devices);
    return head;
}

bool DevListEqual(const DevEntry *a, const DevEntry *b)
{
    for (; a != nullptr && b != nullptr; a = a->Next, b = b->Next) {
        // TtyPath and LocationId are not compared, so a change in only the serial-port node or the
        // location raises no plug-and-play event.
        if (a->DevType != b->DevType || a->OpenIndex != b->OpenIndex ||
            StrCompare(a->Description, b->Description) != 0 || StrCompare(a->Serial, b->Serial) != 0)
            return false;
    }
    return a == nullptr && b == nullptr;
}

void DevListFree(DevEntry **list)
{
    if (list == nullptr)
        return;
    while (DevEntry *entry = *list) {
        *list = entry->Next;
        MemFree(entry->Description);
        MemFree(entry->Serial);
        MemFree(entry->TtyPath);
        MemFree(entry);
    }
}

void DevEntryFree(DevEntry **entry)
{
    if (entry == nullptr || *entry == nullptr)
        return;
    (*entry)->Next = nullptr;
    // Next is cut first so that only this entry is freed, not the entries that followed it.
    DevListFree(entry);
}

void DevListReplace(DevEntry *list)
{
    DevListGuard guard;
    DevListFree(&g_list);
    g_list = list;
}

void DevSlotsClear()
{
    DevListGuard guard;
    std::memset(g_slots, 0, sizeof g_slots);
}

void DevListReset()
{
    DevListGuard guard;
    // The old list is dropped without being freed, as a load-state reset.
    g_list = nullptr;
    g_extraIds = UsbIdTable{};
    g_details = false;
    std::memset(g_slots, 0, sizeof g_slots);
    g_legacyConnected = -1;
}

void DevListRefresh()
{
    bool changed;
    {
        // Build, compare and replace happen under one hold of the lock, so a slot update cannot
        // fall between them; the signal is sent after the lock is released.
        DevListGuard guard;
        DevEntry *fresh = DevListBuild();
        changed = !DevListEqual(fresh, g_list);
        DevListReplace(fresh);
    }
    if (changed)
        PnpSignal();
}

int32_t DevListCount(int32_t flags)
{
    DevListGuard guard;
    int32_t count = 0;
    // Any nonzero flags give 0, so DevListGet then hands out nothing.
    if (flags == 0)
        for (const DevEntry *e = g_list; e != nullptr; e = e->Next)
            ++count;
    return count;
}

int32_t DevListGet(CanDevListEntry **out, int32_t flags)
{
    if (out == nullptr)
        return ERR_PARAM;
    *out = nullptr;
    DevListGuard guard;
    if (!PnpActiveHeld())
        return 0;
    // The lock stays held from counting to filling, so the list cannot grow past the array; the
    // recursive lock lets DevListCount take it again.
    int32_t count = DevListCount(flags);
    if (count == 0)
        return 0;
    auto *array = static_cast<CanDevListEntry *>(MemCalloc(count, sizeof(CanDevListEntry)));
    if (array == nullptr)
        return ERR_NO_MEMORY;
    CanDevListEntry *rec = array;
    for (const DevEntry *e = g_list; e != nullptr; e = e->Next, ++rec) {
        rec->OpenIndex = e->OpenIndex;
        StrCopyCut(rec->SerialNumber, sizeof rec->SerialNumber, e->Serial);
        StrCopyCut(rec->Description, sizeof rec->Description, e->Description);
        rec->Features[0] = 16;  // the same five words as the device information record
        rec->Features[2] = 1;
        // Without the details option these two fields stay zero from MemCalloc.
        if (g_details) {
            StrCopyCut(rec->AdapterName, sizeof rec->AdapterName, e->TtyPath);
            rec->AdapterId = e->LocationId;
        }
    }
    *out = array;
    return count;
}

DevEntry *DevListFindForOpen(const char *serial)
{
    DevListGuard guard;
    if (!PnpActiveHeld())
        return nullptr;
    // The list is rebuilt before the search, so an adapter plugged in since the last refresh can
    // still be found.
    DevListReplace(DevListBuild());
    const DevEntry *found = nullptr;
    // An empty serial is treated like no serial.
    if (serial != nullptr && serial[0] != '\0') {
        for (const DevEntry *e = g_list; e != nullptr && found == nullptr; e = e->Next)
            if (StrCompare(e->Serial, serial) == 0)
                found = e;
    } else {
        // Another device may have the first adapter open already.
        for (const DevEntry *e = g_list; e != nullptr && found == nullptr; e = e->Next)
            if (e->OpenIndex == DEV_NOT_OPEN)
                found = e;
        // When every adapter is open, the first one is chosen anyway.
        if (found == nullptr)
            found = g_list;
    }
    if (found == nullptr)
        return nullptr;
    return CopyEntry(found);
}

void DevListSetOptions(const UsbIdTable *ids, bool details)
{
    // A null table means no extra ids.
    const UsbIdTable wanted = ids != nullptr ? *ids : UsbIdTable{};
    {
        DevListGuard guard;
        g_details = details;
        // Only other ids can change the list; the same ones need no walk.
        if (std::memcmp(&wanted, &g_extraIds, sizeof wanted) == 0)
            return;
        g_extraIds = wanted;
        // While plug-and-play is stopped, the stored ids are only used by the build at the next
        // PnpStart.
        if (!PnpActiveHeld())
            return;
    }
    // Called outside the block so that DevListRefresh can signal without the lock held.
    DevListRefresh();
}

void DevListUsbIds(UsbIdTable *ids)
{
    DevListGuard guard;
    *ids = g_extraIds;
}

void DevSlotUpdate(uint32_t index, const char *serial, int32_t state, int32_t silent)
{
    DevListGuard guard;
    if (!PnpActiveHeld())
        return;
    OpenSlot &slot = g_slots[IndexSlot(index)];
    if (serial != nullptr) {
        // A serial that does not fit is stored as "", so OpenIndexFor never matches this slot.
        if (std::strlen(serial) < kSlotSerialSize)
            std::strcpy(slot.Serial, serial);
        else
            slot.Serial[0] = '\0';
    }
    // A call that changes only the serial posts nothing. The new serial shows up in the list only
    // with a later state change or rebuild.
    if (state != slot.OpenState) {
        slot.OpenState = state;
        // With Reported equal to the new state, DevOpenStateUpdate still updates the entries but
        // counts no change, so no event is raised.
        if (silent != 0)
            slot.Reported = state;
        PnpPostSlotsHeld();
    }
}

void DevOpenStateUpdate()
{
    bool changed = false;
    {
        DevListGuard guard;
        // Every entry takes the state of the first open slot with its serial
        // number, so a closed slot that once held the same adapter cannot
        // hide that another slot has it open now.
        for (DevEntry *e = g_list; e != nullptr; e = e->Next)
            e->OpenIndex = OpenIndexFor(e->Serial);
        // Example: slot 2 goes from 0 to DEV_OPEN_USB while Reported is 0, so one signal is sent;
        // on the next pass both are 3 and nothing is sent.
        for (OpenSlot &slot : g_slots) {
            if (slot.Reported != slot.OpenState) {
                slot.Reported = slot.OpenState;
                changed = true;
            }
        }
    }
    if (changed)
        PnpSignal();
}

int32_t DevLegacyState()
{
    DevListGuard guard;
    const OpenSlot &slot = g_slots[0];
    int32_t connected;
    // Slot 0 is closed but its adapter is known, so it counts as connected while that serial is
    // still in the list.
    if (slot.OpenState == 0 && slot.Serial[0] != '\0') {
        connected = 0;
        for (const DevEntry *e = g_list; e != nullptr; e = e->Next)
            if (StrCompare(e->Serial, slot.Serial) == 0)
                connected = 1;
    } else {
        connected = slot.OpenState == 1 || slot.OpenState == DEV_OPEN_USB ? 1 : 0;
    }
    // Only a change is reported, so repeated calls with the same state return -1.
    if (connected == g_legacyConnected)
        return -1;
    g_legacyConnected = connected;
    return connected;
}
