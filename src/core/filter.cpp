/*
 * Filter objects are created or replaced by index in the filter list, offered received frames by
 * the routing walk through FilterMatches and FilterStore, and read back by FilterRead. All state
 * is guarded by the filter list lock, which FilterSet and FilterRead take themselves and
 * FilterStore expects its caller to hold.
 */
#include "core/filter.h"

#include <atomic>
#include <cstring>

#include "core/route.h"

namespace {

// Atomic because the API layer sets it while FilterSet may read it from another thread.
std::atomic<EventObj *> g_callEvent{nullptr};

const ObjClass kFilterClass = {nullptr};

}  // namespace

void FilterSetCallEvent(EventObj *event) { g_callEvent.store(event, std::memory_order_release); }

int32_t FilterSet(uint32_t index, const CanFilter *filter)
{
    if (filter == nullptr) return ERR_PARAM;
    ObjList *list = ObjSelectList(index);
    if (list == nullptr) return -1;
    ObjListGuard hold(list);
    ObjNode *node = ObjFindByIndexHeld(list, index);
    if (node == nullptr) {
        // Only the filter list may hold filter objects: the FIFO walk of the
        // routing takes every node of the FIFO list for a FIFO.
        if (list != ObjRootFilters()) return -1;
        node = ObjCreate(list, OBJ_KIND_FILTER, index, nullptr, &kFilterClass, sizeof(CanFilterObj));
        if (node == nullptr) return -1;
        // The -1 marks "never matched", so FilterRead answers ERR_BUFFER_READ until the first
        // match.
        reinterpret_cast<CanFilterObj *>(node)->RxCount = -1;
        EventObj *callEvent = g_callEvent.load(std::memory_order_acquire);
        if (callEvent != nullptr) ObjBindEvent(node, callEvent, CALL_EV_FILTER);
    }
    // The index names a FIFO here, so the call succeeds without changing anything.
    if (node->Kind != OBJ_KIND_FILTER) return 0;
    auto *obj = reinterpret_cast<CanFilterObj *>(node);
    // On replace, LastMsg and RxCount are kept; only the mask and the filter change.
    obj->ChannelMask = 0xFFFFFFFFu;
    std::memcpy(&obj->Filter, filter, sizeof(CanFilter));
    return 0;
}

bool FilterMatches(const CanFilter *filter, const CanMsg *msg)
{
    uint32_t flags = filter->FilterFlags;
    if (!(flags & FILTER_ENABLE)) return false;
    constexpr uint32_t kFormat = FILTER_EFF | FILTER_RTR;
    static_assert(FILTER_EFF == CAN_FLAG_EFF && FILTER_RTR == CAN_FLAG_RTR);
    if ((flags & kFormat) != (msg->Flags & kFormat)) return false;
    uint32_t id = msg->Id;
    switch (flags & FILTER_MODE_BITS) {
    case FILTER_MODE_MASK:
        // Bits set in Mask must agree with Code: Code 0x100 with Mask 0x700 passes 11-bit ids
        // 0x100 to 0x1FF.
        return ((id ^ filter->Code) & filter->Mask) == 0;
    case FILTER_MODE_RANGE:
        // Mask serves as the inclusive upper bound.
        return filter->Code <= id && id <= filter->Mask;
    case FILTER_MODE_SINGLE:
        return id == filter->Code;
    default:
        return false;
    }
}

void FilterStore(CanFilterObj *obj, const CanMsg *msg)
{
    std::memcpy(&obj->LastMsg, msg, sizeof(CanMsg));
    // The first match turns -1 into 1; later matches stop counting at FILTER_RX_COUNT_MAX.
    if (obj->RxCount < 0)
        obj->RxCount = 1;
    else if (obj->RxCount != static_cast<int32_t>(FILTER_RX_COUNT_MAX))
        obj->RxCount += 1;
}

int32_t FilterRead(CanFilterObj *obj, CanMsg *dest)
{
    if (obj == nullptr) return -1;
    if (dest == nullptr) return ERR_PARAM;
    ObjListGuard hold(obj->Node.List);
    int32_t n = obj->RxCount;
    if (n < 0) return ERR_BUFFER_READ;
    std::memcpy(dest, &obj->LastMsg, sizeof(CanMsg));
    // A read with no new match since returns 0 yet copies the same frame again.
    obj->RxCount = 0;
    return n;
}
