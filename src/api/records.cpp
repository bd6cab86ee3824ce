/*
 * Maps error codes and status values to static texts and keeps the slot table that turns a
 * CanIndex into a device. Slots are atomics, so DeviceSlotGet reads without a lock, while
 * registration, unregistration, retain and reset all take one mutex, so no two writers race for a
 * slot and no removal falls between a look and its reference. RegisterDeviceSlot fills the
 * device's index fields before its release store, which pairs with the acquire load in
 * DeviceSlotGet.
 */
#include "api/records.h"

#include <atomic>
#include <mutex>

#include "slcan/device.h"

namespace {

// Latin-1, byte for byte as they reach the log file.
const char *const kErrorTexts[] = {
    "Ok",
    "Treiber nicht Initialisiert",
    "Es wurden ungueltige Parameter Werte uebergeben",
    "Ungueltiger Index-Wert",
    "Ungueltiger CAN-Kanal",
    "Allgemeiner Fehler",
    "In das Fifo kann nicht geschrieben werden",
    "Der Puffer kann nicht geschrieben werden",
    "Das Fifo kann icht gelesen werden",
    "Der Puffer kann nicht gelesen werden",
    "Variable nicht gefunden",
    "Lesen der Variable nicht erlaubt",
    "Lesepuffer f\xFCr Variable zu klein",
    "Schreiben der Variable nicht erlaubt",
    "Der zu schreibende String/Stream ist zu gro\xDF",
    "Min Wert unterschritten",
    "Max Wert \xFC" "berschritten",
    "Zugriff verweigert",
    "Ung\xFCltiger Wert f\xFCr CAN-Speed",
    "Ung\xFCltiger Wert f\xFCr Baudrate",
    "Value nicht gesetzt",
    "Keine Verbindung zur Hardware",
    "Kommunikationsfehler zur Hardware",
    "Hardware sendet falsche Anzahl Parameter",
    "Zu wenig Arbeitsspeicher",
    "Das System kann die ben\xF6tigten Resourcen nicht bereitstellen",
    "Ein System-CALL kehrt mit einen Fehler zur\xFC" "ck",
    "Der Main-Thread ist besch\xE4" "ftigt",
    "User Allocierter Speicher nicht gefunden",
};
// 29 texts give 28: codes -1 to -28 each have a text of their own.
constexpr int32_t kLastErrorCode = static_cast<int32_t>(sizeof kErrorTexts / sizeof kErrorTexts[0]) - 1;

const char *const kDrvStatusNames[] = {"NOT_LOAD",    "NOT_INIT", "INIT",       "PORT_NOT_OPEN", "PORT_OPEN",
                                       "DEVICE_FOUND", "CAN_OPEN", "CAN_RUN_TX", "CAN_RUN"};
const char *const kCanStatusNames[] = {"OK", "ERROR", "WARNING", "PASSIV", "BUS_OFF"};
const char *const kFifoStatusNames[] = {"OK", "HW_OVERRUN", "SW_OVERRUN", "HW_SW_OVERRUN"};

// Shared range check of the status tables, e.g. CanStatusName(4) gives BUS_OFF while 5 or -1 gives
// UNBEKANNT; the sign is tested before the cast to size_t.
template <size_t N>
const char *NameOf(const char *const (&names)[N], int32_t value)
{
    if (value < 0 || static_cast<size_t>(value) >= N)
        return "UNBEKANNT";
    return names[value];
}

// Device threads and the call thread read the slots while application threads
// create and destroy devices, so every entry is an atomic. Creation and
// removal are additionally serialised so two devices never race for one slot.
std::atomic<SlcanDevice *> gSlots[kDeviceSlots];
std::mutex gSlotWriters;

}  // namespace

const char *CanErrorText(int32_t code)
{
    if (code >= 0)
        return kErrorTexts[0];
    // E.g. -29 and below are unknown, -3 gives entry 3: the index is the negated code.
    if (code < -kLastErrorCode)
        return "Unbekannter Fehler";
    return kErrorTexts[-code];
}

const char *DrvStatusName(int32_t value)
{
    return NameOf(kDrvStatusNames, value);
}

const char *CanStatusName(int32_t value)
{
    return NameOf(kCanStatusNames, value);
}

const char *FifoStatusName(int32_t value)
{
    return NameOf(kFifoStatusNames, value);
}

SlcanDevice *DeviceSlotGet(uint32_t index)
{
    // Takes no reference, so the device may be unregistered and released right after;
    // DeviceSlotRetain closes that gap.
    return gSlots[IndexSlot(index)].load(std::memory_order_acquire);
}

SlcanDevice *DeviceSlotRetain(uint32_t index)
{
    std::lock_guard<std::mutex> hold(gSlotWriters);
    // Relaxed suffices: every store to a slot happens under gSlotWriters.
    SlcanDevice *device = gSlots[IndexSlot(index)].load(std::memory_order_relaxed);
    if (device != nullptr)
        SlcanRetain(device);
    return device;
}

uint32_t RegisterDeviceSlot(SlcanDevice *device, uint32_t *indexField, uint32_t *rxIndexField)
{
    if (!device)
        return CAN_INDEX_INVALID;
    std::lock_guard<std::mutex> hold(gSlotWriters);
    int freeSlot = -1;
    // One pass finds both the device's own slot and the first free one; a device already entered
    // gets its old index back and its fields stay untouched.
    for (int slot = 0; slot < kDeviceSlots; ++slot) {
        SlcanDevice *held = gSlots[slot].load(std::memory_order_relaxed);
        if (held == device)
            return CAN_INDEX_OF_SLOT(slot);
        if (!held && freeSlot < 0)
            freeSlot = slot;
    }
    // A full table must not hand out an index another device already uses.
    if (freeSlot < 0)
        return CAN_INDEX_INVALID;
    if (indexField != nullptr)
        *indexField = CAN_INDEX_OF_SLOT(freeSlot);
    if (rxIndexField != nullptr)
        *rxIndexField = CAN_INDEX_OF_SLOT(freeSlot);
    gSlots[freeSlot].store(device, std::memory_order_release);
    return CAN_INDEX_OF_SLOT(freeSlot);
}

void UnregisterDeviceSlot(SlcanDevice *device)
{
    if (!device)
        return;
    std::lock_guard<std::mutex> hold(gSlotWriters);
    for (auto &slot : gSlots) {
        SlcanDevice *expected = device;
        // Clears only slots still holding this device, and every such slot.
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

void DeviceSlotsReset()
{
    std::lock_guard<std::mutex> hold(gSlotWriters);
    // Only the pointers are dropped; no device is released here.
    for (auto &slot : gSlots)
        slot.store(nullptr, std::memory_order_release);
}
