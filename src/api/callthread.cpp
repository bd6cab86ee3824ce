#include "api/callthread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "api/callbacks.h"
#include "api/devices.h"
#include "api/records.h"
#include "config/memory.h"
#include "core/fifo.h"
#include "core/filter.h"
#include "core/objlist.h"
#include "core/route.h"
#include "core/thread.h"
#include "discovery/devlist.h"
#include "platform/clock.h"
#include "slcan/device.h"

namespace {

constexpr uint32_t kDefaultSleepMs = 5;

// The thread object. It lives from the first initialisation that asks for a
// call thread to CanDownDriver; a repeated initialisation stops and reuses it.
std::atomic<DrvThread *> gThread{nullptr};
// Whether the latest initialisation set a call thread up (CanSetEvents,
// CanEventStatus and new bindings see it only then).
std::atomic<bool> gActive{false};
std::atomic<uint32_t> gSleepMs{kDefaultSleepMs};
// Extended style's shared receive buffer. Changed only while the thread is
// stopped; the thread's start orders the change before the thread's reads.
CanMsg *gRxBuffer = nullptr;
uint32_t gRxBufferLen = 0;
// Legacy style: the index of the device the thread serves, and the slots
// of every device an initialisation made since the driver came up: those
// of earlier initialisations keep their callbacks.
std::atomic<uint32_t> gLegacyIndex{0};
std::atomic<uint32_t> gLegacySlots{0};
// Counts the stops of the loop. Each run of the loop knows the count it was
// started with: a stop made from inside a callback cannot wait for the loop
// (it runs on it), and a start that follows may reuse the thread object, so
// the old run must still see that it is over.
std::atomic<uint32_t> gEpoch{0};

// On the call thread: its object and the stop count of its run; null and 0
// on every other thread.
thread_local DrvThread *tThread = nullptr;
thread_local uint32_t tEpoch = 0;
// A shared receive buffer a callback let go of while a callback still read
// it (a lifecycle call from inside the callback); freed when the run ends.
thread_local CanMsg *tRetiredBuffer = nullptr;

// A callback that stopped or restarted the driver must not see the thread
// touch anything of it afterwards.
bool Stopping(DrvThread *t)
{
    return t->Run.load() == 0 || gEpoch.load() != tEpoch;
}

// Under the list lock: whether ready objects may be left in the queue (a
// deletion leaves the queue to be rebuilt, which counts as maybe).
bool ReadyLeftHeld(const ObjList *list)
{
    return list->ReadyHead != nullptr || list->ReadyRebuild != 0;
}

// Under the list lock: the next ready object of the list that is bound to
// the call thread's event (objects the application bound to its own events
// are left to it). Sets *more when further objects may be ready.
ObjNode *TakeReadyOwnHeld(ObjList *list, EventObj *own, int32_t kind, bool *more)
{
    ObjNode *found = nullptr;
    while (found == nullptr) {
        ObjNode *node = ObjTakeReady(list);
        if (node == nullptr) {
            // A queued node whose count was already consumed yields nothing;
            // others may wait behind it.
            if (list->ReadyHead != nullptr)
                continue;
            break;
        }
        if (node->Kind == kind && node->Event.load(std::memory_order_acquire) == own)
            found = node;
    }
    *more = ReadyLeftHeld(list);
    return found;
}

// Serves one ready filter object bound to the thread: its last frame goes to
// the receive callback. Comes back on the next pass when more are ready.
void ServeFilter(DrvThread *t)
{
    CanRxEventCallback rx = CallbackRx();
    ObjList *filters = ObjRootFilters();
    if (rx == nullptr || filters == nullptr)
        return;
    uint32_t index = 0;
    bool more = false;
    CanMsg msg{};
    int32_t r = -1;
    {
        ObjListGuard hold(filters);
        ObjNode *node = TakeReadyOwnHeld(filters, t, OBJ_KIND_FILTER, &more);
        if (node != nullptr) {
            index = node->Index;
            r = FilterRead(reinterpret_cast<CanFilterObj *>(node), &msg);
        }
    }
    if (r >= 0)
        rx(index, &msg, 1);
    if (more && !Stopping(t))
        EventSet(t, CALL_EV_FILTER);
}

// Reads a batch of FIFO `index` into buffer and hands it to the receive
// callback; without a buffer only tells that frames wait. The frames still
// left in the FIFO after the batch (0 without a buffer).
int32_t ServeFifo(CanRxEventCallback rx, uint32_t index, CanMsg *buffer, uint32_t length)
{
    if (buffer == nullptr || length == 0) {
        rx(index, nullptr, 0);
        return 0;  // the frames are left for CanReceive on purpose
    }
    int32_t n = FifoGetByIndex(index, buffer, static_cast<int32_t>(length));
    if (n > 0)
        rx(index, buffer, n);
    return std::max(CanObjCount(index), 0);
}

// Frames left behind a batch bring the thread back. A whole batch left over
// needs no minimum sleep to gather it: the sleep would only hold back a
// stream faster than one batch per sleep until its FIFO overflowed.
bool BacklogAfter(DrvThread *t, int32_t left, uint32_t length)
{
    if (left <= 0 || Stopping(t))
        return false;
    EventSet(t, CALL_EV_RX);
    return static_cast<uint32_t>(left) >= length;
}

// ---- Legacy style: the one device of CanInitDriver

void LegacyStatus(uint32_t index)
{
    CanStatusEventCallback cb = CallbackStatus();
    if (cb == nullptr)
        return;
    CanDeviceStatus status{};
    {
        DeviceRef dev(index);
        if (!dev)
            return;
        SlcanGetStatus(dev.get(), &status);
    }
    cb(index, &status);
}

// True when a whole batch is left for the next pass. The device's buffer is
// held with the device until the callback has returned, whatever the
// callback or another thread destroys meanwhile. A device of an earlier
// initialisation is served only when its FIFO holds frames.
bool LegacyReceive(DrvThread *t, uint32_t index, bool newest)
{
    CanRxEventCallback rx = CallbackRx();
    if (rx == nullptr)
        return false;
    DeviceRef dev(index);
    if (!dev || (!newest && CanObjCount(index) <= 0))
        return false;
    const uint32_t length = dev.get()->RxDBufferSize;
    return BacklogAfter(t, ServeFifo(rx, index, dev.get()->RxDBuffer, length), length);
}

bool LegacyPass(DrvThread *t, uint32_t bits)
{
    // The device's index names its slot, its receive FIFO and its callbacks;
    // the device itself is looked up again on every pass.
    const uint32_t index = gLegacyIndex.load();
    if (bits & CALL_EV_PNP) {
        CanPnPEventCallback cb = CallbackPnp();
        if (cb != nullptr) {
            int32_t state = DevLegacyState();
            if (state >= 0)
                cb(0, state);
        }
    }
    const uint32_t earlier = gLegacySlots.load() & ~(1u << IndexSlot(index));
    if ((bits & CALL_EV_STATUS) && !Stopping(t)) {
        LegacyStatus(index);
        for (int slot = 0; slot < kDeviceSlots && !Stopping(t); ++slot) {
            if ((earlier & (1u << slot)) == 0)
                continue;
            DeviceRef dev(CAN_INDEX_OF_SLOT(slot));
            if (dev && SlcanTakeStatusChanged(dev.get()) != 0)
                LegacyStatus(CAN_INDEX_OF_SLOT(slot));
        }
    }
    if ((bits & CALL_EV_FILTER) && !Stopping(t))
        ServeFilter(t);
    bool backlog = false;
    if ((bits & CALL_EV_RX) && !Stopping(t)) {
        backlog = LegacyReceive(t, index, true);
        for (int slot = 0; slot < kDeviceSlots && !Stopping(t); ++slot)
            if (earlier & (1u << slot))
                backlog = LegacyReceive(t, CAN_INDEX_OF_SLOT(slot), false) || backlog;
    }
    return backlog;
}

// ---- Extended style: every device, FIFO and filter object

void ExtendedStatus(uint32_t bits)
{
    struct Changed {
        uint32_t Index;
        CanDeviceStatus Status;
    };
    Changed changed[kDeviceSlots];
    int n = 0;
    for (int slot = 0; slot < kDeviceSlots; ++slot) {
        uint32_t index = CAN_INDEX_OF_SLOT(slot);
        DeviceRef dev(index);
        if (!dev || SlcanTakeStatusChanged(dev.get()) == 0)
            continue;
        changed[n].Index = index;
        SlcanGetStatus(dev.get(), &changed[n].Status);
        ++n;
    }
    if ((bits & CALL_EV_STATUS) == 0)
        return;
    for (int i = 0; i < n; ++i) {
        CanStatusEventCallback cb = CallbackStatus();
        if (cb != nullptr)
            cb(changed[i].Index, &changed[i].Status);
    }
}

// True when a whole batch is left for the next pass.
bool ExtendedReceive(DrvThread *t)
{
    CanRxEventCallback rx = CallbackRx();
    if (rx == nullptr)
        return false;
    ObjList *fifos = ObjRootFifos();
    if (fifos == nullptr)
        return false;
    uint32_t index = 0;
    bool more = false;
    bool found = false;
    {
        ObjListGuard hold(fifos);
        if (ObjNode *node = TakeReadyOwnHeld(fifos, t, OBJ_KIND_FIFO, &more)) {
            index = node->Index;
            found = true;
        }
    }
    bool backlog = false;
    int32_t left = found ? ServeFifo(rx, index, gRxBuffer, gRxBufferLen) : 0;
    if (left > 0 && !Stopping(t)) {
        // Frames left behind the batch: the FIFO queues up again behind the
        // others that are ready, and its signal brings the thread back.
        ObjListGuard hold(fifos);
        if (ObjNode *node = ObjFindByIndexHeld(fifos, index))
            ObjSignalHeld(node);
        backlog = static_cast<uint32_t>(left) >= gRxBufferLen;
    }
    if (more && !Stopping(t))
        EventSet(t, CALL_EV_RX);
    return backlog;
}

bool ExtendedPass(DrvThread *t, uint32_t bits)
{
    if (bits & CALL_EV_PNP) {
        CanPnPEventCallback cb = CallbackPnp();
        if (cb != nullptr)
            cb(0, 0);
    }
    if (!Stopping(t))
        ExtendedStatus(bits);
    if ((bits & CALL_EV_FILTER) && !Stopping(t))
        ServeFilter(t);
    if ((bits & CALL_EV_RX) && !Stopping(t))
        return ExtendedReceive(t);
    return false;
}

// Both styles wait the same way and differ in what a pass does with the
// bits. A pass answers whether a whole receive batch is already waiting.
using CallPass = bool (*)(DrvThread *t, uint32_t bits);

void RunLoop(CallPass pass, void *arg)
{
    DrvThread *t = gThread.load();
    tThread = t;
    tEpoch = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    bool backlog = false;
    while (!Stopping(t)) {
        if (!backlog)
            PlatSleepMs(gSleepMs.load());
        uint32_t bits = EventWait(t, 0);
        if ((bits & EV_TERMINATE) || Stopping(t))
            break;
        backlog = pass(t, bits);
    }
    MemFree(tRetiredBuffer);
    tRetiredBuffer = nullptr;
    tThread = nullptr;
}

void LegacyLoop(void *arg)
{
    RunLoop(LegacyPass, arg);
}

void ExtendedLoop(void *arg)
{
    RunLoop(ExtendedPass, arg);
}

// Ends the running loop, if any; the object and the buffer stay.
// From inside a callback the stop cannot wait for the loop; the loop ends
// when the callback returns.
void Halt()
{
    gActive.store(false);
    FilterSetCallEvent(nullptr);
    gEpoch.fetch_add(1);
    if (DrvThread *t = gThread.load())
        ThreadStop(t, 0);
}

void FreeRxBuffer()
{
    if (tThread != nullptr && tRetiredBuffer == nullptr) {
        // The callback that stops the thread may still read the buffer.
        tRetiredBuffer = gRxBuffer;
    } else {
        MemFree(gRxBuffer);
    }
    gRxBuffer = nullptr;
    gRxBufferLen = 0;
}

}  // namespace

void CallThreadReset()
{
    gThread.store(nullptr);
    gActive.store(false);
    gSleepMs.store(kDefaultSleepMs);
    gLegacyIndex.store(0);
    gLegacySlots.store(0);
    gRxBuffer = nullptr;
    gRxBufferLen = 0;
}

DrvThread *CallThreadCreate(CallStyle style, int32_t priority, uint32_t sleepMs)
{
    Halt();
    DrvThread *t = gThread.load();
    ThreadFunc loop = style == CallStyle::Legacy ? LegacyLoop : ExtendedLoop;
    if (t == nullptr) {
        t = ThreadCreate(loop, nullptr, priority, 0);
        if (t == nullptr)
            return nullptr;
        // Nothing is delivered until CanSetEvents enables it. A repeated
        // initialisation keeps what the application enabled: the callbacks
        // it gets do not stop behind its back.
        EventSetMask(t, 0);
        gThread.store(t);
    }
    // Stopped: the loop function and the settings of this initialisation;
    // the run knows the stop count it starts with.
    t->Func = loop;
    t->Arg = reinterpret_cast<void *>(static_cast<uintptr_t>(gEpoch.load()));
    ThreadSetPriority(t, priority);
    EventReset(t, 0xFFFFFFFFu);
    gSleepMs.store(sleepMs);
    if (style == CallStyle::Extended)
        gLegacySlots.store(0);
    if (style == CallStyle::Extended && ThreadStart(t) != 0)
        return nullptr;
    gActive.store(true);
    FilterSetCallEvent(t);
    return t;
}

int32_t CallThreadStart(DrvThread *thread, SlcanDevice *device)
{
    if (thread == nullptr || device == nullptr)
        return -1;
    gLegacyIndex.store(device->Index);
    gLegacySlots.fetch_or(1u << IndexSlot(device->Index));
    return ThreadStart(thread);
}

void CallThreadStop()
{
    Halt();
    FreeRxBuffer();
}

void CallThreadRelease()
{
    CallThreadStop();
    gLegacySlots.store(0);
    DrvThread *t = gThread.exchange(nullptr);
    ThreadDestroy(&t, 0);
}

bool CallThreadIsCurrent()
{
    return tThread != nullptr;
}

bool CallThreadIsStoppingSelf()
{
    return tThread != nullptr && Stopping(tThread);
}

EventObj *CallThreadEvent()
{
    return gActive.load() ? gThread.load() : nullptr;
}

void CallThreadAdoptRxBuffer(CanMsg *buffer, uint32_t frames)
{
    FreeRxBuffer();
    gRxBuffer = buffer;
    gRxBufferLen = buffer != nullptr ? frames : 0;
}

int32_t CallThreadSetEvents(uint16_t events)
{
    DrvThread *t = static_cast<DrvThread *>(CallThreadEvent());
    if (t == nullptr)
        return ERR_GENERAL;
    struct Rule {
        uint16_t Event;
        uint32_t Bit;
        bool Set;
    };
    // In this order, so a clear bit wins over its set bit in the same call.
    static constexpr Rule kRules[] = {
        {CAN_EVENT_PNP, CALL_EV_PNP, true},       {CAN_EVENT_PNP_OFF, CALL_EV_PNP, false},
        {CAN_EVENT_STATUS, CALL_EV_STATUS, true}, {CAN_EVENT_STATUS_OFF, CALL_EV_STATUS, false},
        {CAN_EVENT_FILTER, CALL_EV_FILTER, true}, {CAN_EVENT_FILTER_OFF, CALL_EV_FILTER, false},
        {CAN_EVENT_RX, CALL_EV_RX, true},         {CAN_EVENT_RX_OFF, CALL_EV_RX, false},
    };
    EventLock(t);
    if (events == 0) {
        EventSetMask(t, 0);
        EventReset(t, ~EV_TERMINATE);
    } else {
        uint32_t mask = EventGetMask(t);
        for (const Rule &rule : kRules)
            if (events & rule.Event)
                mask = rule.Set ? (mask | rule.Bit) : (mask & ~rule.Bit);
        EventSetMask(t, mask);
    }
    EventUnlock(t);
    return 0;
}

int32_t CallThreadEventStatus()
{
    EventObj *t = CallThreadEvent();
    if (t == nullptr)
        return 3;
    uint32_t status = EventStatus(t);
    bool inHand = (status & EVSTAT_VALID) && (status & EVSTAT_SIGNALED) && !(status & EVSTAT_THREAD_ENDED);
    return inHand ? 0 : 1;
}
