#include "discovery/pnp.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "core/thread.h"
#include "discovery/devlist.h"
#include "platform/clock.h"
#include "platform/usb.h"

namespace {

// Event bit on the plug-and-play thread's own object: the open slots changed.
constexpr uint32_t kSlotsMessage = 0x1;

// Refresh schedule: an arrival refreshes after 0.5, 2.5, 4.5 and 6.5 s (steps
// 0 to 3), a removal once after 0.5 s (step 3 alone).
constexpr uint32_t kFirstDelayMs = 500;
constexpr uint32_t kNextDelayMs = 2000;
constexpr uint32_t kArrivalStep = 0;
constexpr uint32_t kRemovalStep = 3;

// What one run of the thread shares with PnpStart and PnpStop. The thread
// holds its own reference, so a thread that outlives its stop finds it intact.
struct PnpRun {
    DrvThread *Thread = nullptr;
    std::atomic<bool> Ready{false};  // the loop runs and takes slot messages
    std::atomic<bool> Quit{false};
};

struct PnpCtx {
    DrvThread *Thread = nullptr;
    std::shared_ptr<PnpRun> Run;
};

// Guarded by the device-list lock.
PnpCtx *g_ctx = nullptr;

// Serialises PnpStart and PnpStop.
std::mutex g_startStop;

// The bound event, under its own small lock so that a stop can take it away
// from a thread that is about to set it.
std::mutex g_signalLock;
bool g_bindable = false;
EventObj *g_event = nullptr;
uint32_t g_eventBits = 0;

std::atomic<uint32_t> g_refreshesBegun{0};
std::atomic<uint32_t> g_refreshes{0};
std::atomic<uint32_t> g_signals{0};
std::atomic<bool> g_listening{false};
std::atomic<bool> g_timerArmed{false};

// Opens (on) or closes binding; closing also drops the binding there is.
void SetBindable(bool on)
{
    std::lock_guard<std::mutex> lock(g_signalLock);
    g_bindable = on;
    if (!on) {
        g_event = nullptr;
        g_eventBits = 0;
    }
}

struct RefreshTimer {
    bool Armed = false;
    uint64_t Due = 0;
    uint32_t Step = 0;

    // A new notification restarts the schedule.
    void Restart(uint32_t step)
    {
        Step = step;
        Armed = true;
        Due = PlatTickMs64() + kFirstDelayMs;
    }

    // Milliseconds to wait for the next refresh; 0 means no limit.
    uint32_t WaitMs() const
    {
        if (!Armed)
            return 0;
        uint64_t now = PlatTickMs64();
        return now >= Due ? 1 : static_cast<uint32_t>(Due - now);
    }

    void FireIfDue(const PnpRun &run)
    {
        if (!Armed || PlatTickMs64() < Due)
            return;
        Armed = false;
        uint32_t step = Step++;
        if (step > kRemovalStep || run.Quit)
            return;
        g_refreshesBegun.fetch_add(1);
        DevListRefresh();
        g_refreshes.fetch_add(1);
        if (step < kRemovalStep) {
            Armed = true;
            Due = PlatTickMs64() + kNextDelayMs;
        }
    }
};

void TakeNotifications(PlatUsbMonitor *monitor, RefreshTimer *timer)
{
    for (;;) {
        int32_t event = PlatUsbMonitorRead(monitor);
        if (event == PLAT_USB_EVENT_ADD)
            timer->Restart(kArrivalStep);
        else if (event == PLAT_USB_EVENT_REMOVE)
            timer->Restart(kRemovalStep);
        else
            return;
    }
}

// One wait serves everything: the hot-plug monitor is attached to the
// thread's own event object, whose handle carries slot messages and the stop.
void PnpThreadMain(void *arg)
{
    std::shared_ptr<PnpRun> run;
    {
        auto *handed = static_cast<std::shared_ptr<PnpRun> *>(arg);
        run = std::move(*handed);
        delete handed;
    }
    DrvThread *self = run->Thread;
    // Without a monitor the thread still applies slot changes; only hot-plug
    // notification is missing then.
    PlatUsbMonitor *monitor = PlatUsbMonitorOpen();
    if (monitor != nullptr)
        EventAttachHandle(self, PlatUsbMonitorWakeSource(monitor));
    g_listening = monitor != nullptr;
    run->Ready = true;

    RefreshTimer timer;
    while (self->Run.load() != 0 && !run->Quit) {
        g_timerArmed = timer.Armed;
        uint32_t bits = EventWait(self, timer.WaitMs());
        if (bits == EV_TERMINATE)
            break;
        // The monitor's wake is edge-triggered: read everything that is there.
        TakeNotifications(monitor, &timer);
        if (bits & kSlotsMessage)
            DevOpenStateUpdate();
        timer.FireIfDue(*run);
    }

    run->Ready = false;
    g_timerArmed = false;
    g_listening = false;
    if (monitor != nullptr) {
        EventAttachHandle(self, nullptr);
        PlatUsbMonitorClose(&monitor);
    }
}

// Ends the thread. One that does not end within the time-out is left to
// finish: it holds its own references, and the terminate bit set again after
// the stop (which clears it) ends its wait.
void StopThread(PnpCtx *ctx)
{
    ctx->Run->Quit = true;
    DrvThread *thread = ctx->Thread;
    ctx->Thread = nullptr;
    if (thread == nullptr)
        return;
    EventRetain(thread);
    DrvThread *owner = thread;
    ThreadDestroy(&owner, 1000);
    EventSet(thread, EV_TERMINATE);
    EventRelease(thread);
}

void FreeCtx(PnpCtx *ctx)
{
    StopThread(ctx);
    delete ctx;
}

PnpCtx *NewCtx()
{
    try {
        auto *ctx = new PnpCtx;
        ctx->Run = std::make_shared<PnpRun>();
        return ctx;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

bool StartThread(PnpCtx *ctx)
{
    auto *handed = new (std::nothrow) std::shared_ptr<PnpRun>(ctx->Run);
    if (handed == nullptr)
        return false;
    DrvThread *thread = ThreadCreate(PnpThreadMain, handed, 0, 0);
    if (thread == nullptr) {
        delete handed;
        return false;
    }
    ctx->Run->Thread = thread;
    EventSetMask(thread, 0xFFFFFFFFu);
    if (ThreadStart(thread) != 0) {
        delete handed;
        ThreadDestroy(&thread, 0);
        return false;
    }
    ctx->Thread = thread;
    return true;
}

}  // namespace

int32_t PnpStart()
{
    std::lock_guard<std::mutex> serial(g_startStop);
    {
        DevListGuard guard;
        if (g_ctx != nullptr)
            return 0;
    }
    PnpCtx *ctx = NewCtx();
    if (ctx == nullptr)
        return -1;
    // Slots left open by devices destroyed after the last stop name nobody
    // now; built with them, the list would show their adapters open.
    DevSlotsClear();
    DevListReplace(DevListBuild());
    if (!StartThread(ctx)) {
        DevListReplace(nullptr);
        FreeCtx(ctx);
        return -1;
    }
    {
        DevListGuard guard;
        g_ctx = ctx;
    }
    SetBindable(true);
    for (int i = 0; i < 21 && !ctx->Run->Ready; ++i)
        PlatSleepMs(25);
    return 0;
}

void PnpStop()
{
    std::lock_guard<std::mutex> serial(g_startStop);
    PnpCtx *ctx;
    {
        DevListGuard guard;
        ctx = g_ctx;
        g_ctx = nullptr;
    }
    if (ctx == nullptr)
        return;
    SetBindable(false);
    FreeCtx(ctx);
    DevListReplace(nullptr);
}

void PnpReset()
{
    {
        DevListGuard guard;
        g_ctx = nullptr;
    }
    SetBindable(false);
}

void PnpBindEvent(EventObj *ev, uint32_t bits)
{
    std::lock_guard<std::mutex> lock(g_signalLock);
    if (!g_bindable)
        return;
    g_event = ev;
    g_eventBits = bits;
}

bool PnpActiveHeld() { return g_ctx != nullptr; }

void PnpPostSlotsHeld()
{
    if (g_ctx != nullptr)
        EventSet(g_ctx->Thread, kSlotsMessage);
}

void PnpSignal()
{
    g_signals.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_signalLock);
    if (g_event != nullptr)
        EventSet(g_event, g_eventBits);
}

PnpStats PnpGetStats()
{
    return PnpStats{g_refreshesBegun.load(), g_refreshes.load(), g_signals.load(),
                    g_listening.load(), g_timerArmed.load()};
}
