// Devices as the API sets them up, uses and takes them down: counted
// references, their FIFOs, their bindings to the call thread, and the
// release.
#pragma once

#include <cstdint>

struct CanFifo;
struct EventObj;
struct ObjNode;
struct SlcanDevice;

// A counted hold on the device in the slot an index names: the record, its
// variables, its buffers and its mailbox stay until the last hold ends,
// whatever a destroy does meanwhile (the last release frees them). Empty
// when the slot is empty.
class DeviceRef {
public:
    explicit DeviceRef(uint32_t index);
    ~DeviceRef();
    DeviceRef(const DeviceRef &) = delete;
    DeviceRef &operator=(const DeviceRef &) = delete;
    SlcanDevice *get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }

private:
    SlcanDevice *device_;
};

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
// slot and destroys it (its main thread is stopped, its link closed); the
// caller holds a reference, whose end may free the record. 0, or
// ERR_DRV_NOT_INIT when another destroy of the device came first.
int32_t DeviceRelease(SlcanDevice *device);
