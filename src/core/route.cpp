#include "core/route.h"

#include "api/records.h"
#include "core/fifo.h"
#include "core/filter.h"

uint32_t ChannelMaskOf(uint32_t index)
{
    uint32_t bit = IndexSlot(index) + 6 * IndexChannel(index);
    return bit < 32 ? (1u << bit) : 0;
}

ObjList *ObjSelectList(uint32_t index)
{
    if ((index & INDEX_TX) == 0 && (index & INDEX_FILTER) != 0) return ObjRootFilters();
    return IndexSub(index) == 0 ? ObjRootFifos() : nullptr;
}

namespace {

// The filter walk; the caller holds the filter list lock. True when a
// filter without FILTER_PASS took the frame.
bool OfferToFilters(ObjList *filters, uint32_t mask, const CanMsg *msg)
{
    for (ObjNode *node = filters->First; node != nullptr; node = node->Next) {
        if (node->Kind != OBJ_KIND_FILTER) continue;
        auto *obj = reinterpret_cast<CanFilterObj *>(node);
        if ((obj->ChannelMask & mask) == 0 || !FilterMatches(&obj->Filter, msg)) continue;
        FilterStore(obj, msg);
        ObjSignalHeld(node);
        if (!(obj->Filter.FilterFlags & FILTER_PASS)) return true;
    }
    return false;
}

// The FIFO walk for a run of frames that no filter took: each FIFO of the
// channel stores the whole run with one copy. A full FIFO drops what finds
// no room and records the overrun. The caller holds the FIFO list lock.
// True when some FIFO had no room for all.
bool PutRunIntoFifos(ObjList *fifos, uint32_t mask, const CanMsg *msgs, uint32_t count)
{
    bool dropped = false;
    for (ObjNode *node = fifos->First; node != nullptr; node = node->Next) {
        if (node->Kind != OBJ_KIND_FIFO) continue;
        auto *fifo = reinterpret_cast<CanFifo *>(node);
        if ((fifo->ChannelMask.load(std::memory_order_relaxed) & mask) == 0) continue;
        if (FifoPutHeld(fifo, msgs, static_cast<int32_t>(count)) != static_cast<int32_t>(count))
            dropped = true;
    }
    return dropped;
}

// Signals every FIFO of the channel, whether or not its frames found room.
void SignalFifos(ObjList *fifos, uint32_t mask)
{
    for (ObjNode *node = fifos->First; node != nullptr; node = node->Next)
        if (node->Kind == OBJ_KIND_FIFO &&
            (reinterpret_cast<CanFifo *>(node)->ChannelMask.load(std::memory_order_relaxed) & mask) != 0)
            ObjSignalHeld(node);
}

}  // namespace

int32_t RouteFrames(uint32_t index, CanMsg *msgs, uint32_t count, int32_t *overrun)
{
    if (overrun != nullptr) *overrun = 0;
    if (msgs == nullptr || count > INT32_MAX) return ERR_PARAM;
    uint32_t mask = ChannelMaskOf(index);
    uint32_t source = ((index >> 16) & 0xFF) << CAN_FLAG_SOURCE_SHIFT;
    for (uint32_t i = 0; i < count; ++i)
        msgs[i].Flags = (msgs[i].Flags & ~CAN_FLAG_SOURCE_MASK) | source;
    ObjList *fifos = ObjRootFifos();
    ObjList *filters = ObjRootFilters();
    if (fifos == nullptr || filters == nullptr || DeviceSlotGet(index) == nullptr) return -1;
    if (count == 0) return 0;

    // The root's lists share one lock holder, so one hold serves both walks
    // for every frame. Frames between two that a filter consumed reach the
    // FIFOs as one run; each FIFO is signalled once for all of them.
    bool dropped = false;
    {
        ObjListGuard hold(filters);
        bool reached = false;
        const bool anyFilter = filters->First != nullptr;
        uint32_t run = 0;  // first frame of the run not yet stored
        for (uint32_t i = anyFilter ? 0 : count; i <= count; ++i) {
            if (i < count && !OfferToFilters(filters, mask, &msgs[i])) continue;
            if (i > run) {
                dropped = PutRunIntoFifos(fifos, mask, msgs + run, i - run) || dropped;
                reached = true;
            }
            run = i + 1;
        }
        if (reached) SignalFifos(fifos, mask);
    }
    if (dropped && overrun != nullptr) *overrun = 1;
    return 0;
}

int32_t RouteFrame(uint32_t index, CanMsg *msg, int32_t *overrun)
{
    return RouteFrames(index, msg, 1, overrun);
}

namespace {

// Finds the object an index names and hands it to the function for its
// kind, all under one hold of the list lock, so a FIFO that another thread
// deletes is never touched. -1 when the index names nothing.
template <typename OnFifo, typename OnFilter>
int32_t WithObject(uint32_t index, OnFifo onFifo, OnFilter onFilter)
{
    ObjList *list = ObjSelectList(index);
    if (list == nullptr) return -1;
    ObjListGuard hold(list);
    ObjNode *node = ObjFindByIndexHeld(list, index);
    if (node == nullptr) return -1;
    if (node->Kind == OBJ_KIND_FIFO) return onFifo(reinterpret_cast<CanFifo *>(node));
    if (node->Kind == OBJ_KIND_FILTER) return onFilter(reinterpret_cast<CanFilterObj *>(node));
    return -1;
}

}  // namespace

int32_t CanObjWrite(uint32_t index, const CanMsg *frames, int32_t count)
{
    return WithObject(
        index, [&](CanFifo *fifo) { return FifoPutHeld(fifo, frames, count); },
        [](CanFilterObj *) { return -1; });
}

int32_t CanObjRead(uint32_t index, CanMsg *dest, int32_t count, int32_t *written)
{
    int32_t stored = 0;
    int32_t result = WithObject(
        index,
        [&](CanFifo *fifo) {
            int32_t n = FifoGet(fifo, dest, count);
            stored = n > 0 ? n : 0;
            return n;
        },
        [&](CanFilterObj *obj) {
            // A filter delivers one frame; a caller that offers no room gets none.
            if (count <= 0) return 0;
            int32_t n = FilterRead(obj, dest);
            stored = n >= 0 ? 1 : 0;
            return n;
        });
    if (written != nullptr) *written = stored;
    return result;
}

int32_t CanObjClear(uint32_t index)
{
    return WithObject(
        index, [](CanFifo *fifo) { return FifoClear(fifo); },
        [](CanFilterObj *obj) {
            obj->RxCount = 0;
            return 0;
        });
}

int32_t CanObjCount(uint32_t index)
{
    return WithObject(
        index, [](CanFifo *fifo) { return FifoCount(fifo); },
        [](CanFilterObj *obj) { return obj->RxCount < 0 ? ERR_BUFFER_READ : obj->RxCount; });
}

int32_t CanObjBindEvent(uint32_t index, EventObj *event, uint32_t bits)
{
    return WithObject(
        index, [&](CanFifo *fifo) { return ObjBindEvent(&fifo->Node, event, bits); },
        [&](CanFilterObj *obj) { return ObjBindEvent(&obj->Node, event, bits); });
}
