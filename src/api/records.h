// Records and codes shared by every subsystem: error texts, status names and
// the table of device slots behind the CanIndex.
#pragma once

#include <cstdint>

#include "zepslcan.h"

struct SlcanDevice;

constexpr int kDeviceSlots = 16;

inline uint32_t IndexSlot(uint32_t index) { return (index >> 20) & 0xF; }
inline uint32_t IndexChannel(uint32_t index) { return (index >> 16) & 0xF; }
inline uint32_t IndexSub(uint32_t index) { return index & 0xFFFF; }

// Static Latin-1 text of an error code; positive codes are "Ok".
const char *CanErrorText(int32_t code);
const char *DrvStatusName(int32_t value);
const char *CanStatusName(int32_t value);
const char *FifoStatusName(int32_t value);

// The device in the slot named by bits 20-23 of the index, or null.
SlcanDevice *DeviceSlotGet(uint32_t index);
// The device in the slot, with a reference taken (SlcanRetain) under the
// slot lock, so an unregistration cannot come between the look and the
// reference; null for an empty slot.
SlcanDevice *DeviceSlotRetain(uint32_t index);
// Enters the device in the first free slot (or finds its slot) and returns
// its CanIndex; CAN_INDEX_INVALID when all slots are taken. *indexField and
// *rxIndexField (optional: the device's own index fields) receive the index
// before the slot is published, so a thread that finds the device there
// reads them set.
uint32_t RegisterDeviceSlot(SlcanDevice *device, uint32_t *indexField = nullptr,
                            uint32_t *rxIndexField = nullptr);
// Empties the slot that holds the device.
void UnregisterDeviceSlot(SlcanDevice *device);
void DeviceSlotsReset();
