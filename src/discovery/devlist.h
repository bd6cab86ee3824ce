// The list of attached USB CAN adapters, which of them are open under which
// CanIndex, and the plug-and-play notification when that changes.
//
// One re-entrant lock, the device-list lock, guards the list, the open-slot
// table and the legacy connection state. The USB walk runs under it; bound
// events are set only after it is released.
#pragma once

#include <cstdint>

#include "zepslcan.h"

struct EventObj;

constexpr uint32_t DEV_NOT_OPEN = 0xFFFFFFFFu;  // OpenIndex of an adapter nobody has open
constexpr int32_t DEV_OPEN_USB = 3;             // OpenState of a slot open over USB

struct UsbIdTable;

// One supported adapter channel found by the last build. A single-channel
// adapter has one entry with its USB texts; a multi-channel chip one per
// channel, named as the USB transport's lookup names them ("SERA", "SERB";
// "Product A", "Product B").
struct DevEntry {
    DevEntry *Next;       // in enumeration order
    char *Description;    // the USB product string (channel-named), or null
    char *Serial;         // the USB serial-number string (channel-named), or null
    int32_t DevType;      // chip type from the device release number
    uint32_t OpenIndex;   // CanIndex of the device that has it open, or DEV_NOT_OPEN
    char *TtyPath;        // the channel's serial-port node; null while no driver serves it
    uint32_t LocationId;  // PlatUsbLocationId of the adapter; 0 if it has none
};

// The process-wide choices of the driver's initialisation: USB ids accepted
// beside the built-in ones, and whether CanExGetDeviceList fills AdapterName
// (serial-port node) and AdapterId (location id). Rebuilds the list when the
// watcher runs.
void DevListSetOptions(const UsbIdTable *ids, bool details);
// A copy of the accepted extra ids.
void DevListUsbIds(UsbIdTable *ids);

// Builds a fresh list from the attached devices (call under the lock).
DevEntry *DevListBuild();
// Equal: same length and, in order, the same DevType, Description, Serial
// and OpenIndex.
bool DevListEqual(const DevEntry *a, const DevEntry *b);
void DevListFree(DevEntry **list);

// Rebuilds the list; sets the bound plug-and-play event if it changed.
void DevListRefresh();
// Replaces the list (call under the lock); null empties it.
void DevListReplace(DevEntry *list);
// Empties all 16 open slots.
void DevSlotsClear();
// Load state: no list, empty slots, legacy state unknown (frees nothing).
void DevListReset();

// Entries in the list; flags other than 0 count none.
int32_t DevListCount(int32_t flags);
// Hands out an array of CanDevListEntry (MemCalloc; the caller registers it
// for CanExDataFree). Returns the count (*out null when 0), ERR_PARAM for a
// null out, ERR_NO_MEMORY when the array cannot be allocated.
int32_t DevListGet(CanDevListEntry **out, int32_t flags);
// Rebuilds the list and returns a copy of the adapter to open: the one with
// this serial number (exactly) when one is given, otherwise the first one not
// yet open, or else the first one. Null when there is none.
DevEntry *DevListFindForOpen(const char *serial);
void DevEntryFree(DevEntry **entry);

// Records the open state of the device slot of index: serial (if given) is
// what it opened, state DEV_OPEN_USB or 0. A silent change raises no
// plug-and-play event. The list itself is updated on the plug-and-play thread.
void DevSlotUpdate(uint32_t index, const char *serial, int32_t state, int32_t silent);
// Applies the open-slot table to the list; sets the bound event when a slot's
// state changed since it was last reported. Runs on the plug-and-play thread.
void DevOpenStateUpdate();
// Whether the legacy device (slot 0) is connected: 1 or 0 when that changed
// since the last call, -1 when it did not.
int32_t DevLegacyState();

// The device-list lock.
void DevListLock();
void DevListUnlock();

class DevListGuard {
public:
    DevListGuard() { DevListLock(); }
    ~DevListGuard() { DevListUnlock(); }
    DevListGuard(const DevListGuard &) = delete;
    DevListGuard &operator=(const DevListGuard &) = delete;
};
