// Routing of received frames to filter objects and FIFOs, and the
// index-addressed operations behind the API's transmit, receive, clear and
// count calls.
#pragma once

#include <cstdint>

#include "core/objlist.h"
#include "zepslcan.h"

struct EventObj;

// The single bit DeviceSlot + 6 * Channel of the index; 0 when that bit lies
// beyond 32 bits.
uint32_t ChannelMaskOf(uint32_t index);

// The list an index names: the transmit side and plain indexes the FIFO list
// (SubIndex 0 only), INDEX_FILTER the filter list. Null when it names none or
// there is no root.
ObjList *ObjSelectList(uint32_t index);

// Offers a frame received on the channel index to the enabled filter objects
// in list order and, unless one of them consumed it, puts it into every FIFO
// whose channel mask holds the channel; each receiving object is signalled.
// Fills the Source bits of msg. 0; -1 when the frame went nowhere (no root,
// or no device in the index's slot). A FIFO without room drops the frame and
// records its own overrun; *overrun (optional) becomes 1 when that happened
// to at least one FIFO, else 0, so that the device can report the loss.
// Allocates nothing.
int32_t RouteFrame(uint32_t index, CanMsg *msg, int32_t *overrun = nullptr);
// Routes count frames received on the channel index, in order, each as
// RouteFrame does, all under one hold of the list lock. Each receiving
// object is signalled once for the frames it took. Results as RouteFrame's.
int32_t RouteFrames(uint32_t index, CanMsg *msgs, uint32_t count, int32_t *overrun = nullptr);

// A FIFO or filter object found by index through ObjSelectList. All hold the
// list lock from the lookup to the end of the use.
// Puts frames into a FIFO: as FifoPut; -1 when no FIFO has the index.
int32_t CanObjWrite(uint32_t index, const CanMsg *frames, int32_t count);
// Reads a FIFO (up to count frames) or a filter object (its last frame, at
// most one, and only if count >= 1): the number of frames read from a FIFO,
// the match count of a filter object; ERR_BUFFER_READ for a filter object
// that never matched; -1 when nothing has the index. *written (optional)
// receives the number of records stored in dest.
int32_t CanObjRead(uint32_t index, CanMsg *dest, int32_t count, int32_t *written = nullptr);
// Empties a FIFO or zeroes a filter object's match count. 0; -1 if absent.
int32_t CanObjClear(uint32_t index);
// Frames in a FIFO or matches of a filter object; ERR_BUFFER_READ for a
// filter object that never matched; -1 if absent.
int32_t CanObjCount(uint32_t index);
// Binds a FIFO or filter object to an event object and bits (null unbinds).
// 0; -1 if absent.
int32_t CanObjBindEvent(uint32_t index, EventObj *event, uint32_t bits);
