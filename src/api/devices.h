// Devices as the API sets them up and takes them down: their FIFOs, their
// bindings to the call thread, and a release the call thread never races.
#pragma once

#include <cstdint>
#include <mutex>

struct CanFifo;
struct EventObj;
struct ObjNode;
struct SlcanDevice;

// Held by the call thread while it reads a device it found in a slot, and by
// a release while it empties that slot, so a device is never freed under the
// call thread. Never held while a callback runs.
std::mutex &DeviceLifeLock();

// Creates the FIFO `index` of `size` frames, taking the frames of the
// channels in `channels`. Null when it cannot be made (index taken, size 0,
// no root, no memory).
CanFifo *FifoCreateForChannels(uint32_t index, uint32_t size, uint32_t channels);

// Binds a FIFO or filter object to (event, bits), or, with no event or no
// bits, to the call thread: FIFOs with CALL_EV_RX, filter objects with
// CALL_EV_FILTER (unbound when there is no call thread). The caller holds
// the node's list lock.
int32_t NodeBindOrCallThread(ObjNode *node, EventObj *event, uint32_t bits);
// The same for the object the index names; -1 when nothing has the index.
int32_t ObjBindOrCallThread(uint32_t index, EventObj *event, uint32_t bits);

// Binds the device's receive FIFO (when it has one) and its status
// notification to the call thread, if one is set up.
void DeviceBindCallThread(SlcanDevice *device, bool rxFifo);

// Deletes the FIFOs that the device's own size options name, empties its
// slot and destroys it (its main thread is stopped, its link closed).
void DeviceRelease(SlcanDevice *device);
