// Filter objects: each keeps the last received frame that matched its
// identifier filter and counts the matches since it was last read. They live
// in the root's filter list, in the order their indexes were first set, and
// are guarded by that list's lock.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/objlist.h"
#include "zepslcan.h"

struct EventObj;

constexpr uint32_t FILTER_RX_COUNT_MAX = 65535;

struct CanFilterObj {
    ObjNode Node;
    uint32_t ChannelMask;  // 0xFFFFFFFF once set: a filter sees every channel
    CanFilter Filter;
    CanMsg LastMsg;
    int32_t RxCount;  // -1 until the first match, then matches since the last read
};

// The event object that new filter objects are bound to (bit CALL_EV_FILTER):
// the call thread's, set by the API layer while that thread exists.
void FilterSetCallEvent(EventObj *event);

// Creates or replaces the filter object named by index. 0; 0 without change
// when the index names a FIFO; -1 when the index selects no list or the
// object cannot be made.
int32_t FilterSet(uint32_t index, const CanFilter *filter);

// True when the frame passes the filter's enable, format and identifier
// tests (the channel mask is the routing walk's business).
bool FilterMatches(const CanFilter *filter, const CanMsg *msg);
// Records a match; the caller holds the filter list lock.
void FilterStore(CanFilterObj *obj, const CanMsg *msg);
// Copies the last matching frame to dest and returns the matches since the
// previous read (0 if none: the frame is delivered again); ERR_BUFFER_READ
// before the first match. Takes the list lock.
int32_t FilterRead(CanFilterObj *obj, CanMsg *dest);

static_assert(std::is_standard_layout_v<CanFilterObj>, "a CanFilterObj is reached through its ObjNode");
