// The bus thread of zepcan serve: takes the clients' frames to the adapters
// in order, hands every received frame to every client, follows what became
// of each frame sent, and runs the cyclic sends on its own clock.

#include <algorithm>
#include <map>

#include "zepcan/frame_text.h"
#include "zepcan/os.h"
#include "zepcan/serve_hub.h"
#include "zepcan/stop.h"
#include "zepcan/transmit.h"

namespace {

constexpr int32_t kRxBatch = 256;
constexpr int32_t kTxBatch = 64;
constexpr uint64_t kReopenEveryMs = 1000;
constexpr uint32_t kIdleMs = 50;
constexpr uint64_t kSleepBeforeDueUs = 5000;
// How long the end waits for queued frames to go out, and for an adapter
// that takes none (as send and replay do).
constexpr uint32_t kDrainStallMs = 3000;
constexpr uint32_t kDrainMaxMs = 10000;

ServeClient *FindClient(Hub &hub, uint64_t id)
{
    for (auto &c : hub.clients)
        if (c->id == id)
            return c.get();
    return nullptr;
}

uint32_t FrameBytes(const CanMsg &m)
{
    return (m.Flags & CAN_FLAG_RTR) ? 0 : std::min<uint32_t>(m.Flags & CAN_FLAG_LEN_MASK, 8);
}

// Why frames of one client were not sent, in its words and as an error frame.
enum class Fate { Sent, Refused, Unanswered, Unknown, AdapterLost };

void TellNotSent(ServeClient &c, Fate fate, uint64_t n, const std::string &bus)
{
    if (n == 0 || c.gone)
        return;
    c.notSent += n;
    uint32_t sec, usec;
    WallNow(sec, usec);
    std::string count = std::to_string(n) + (n == 1 ? " frame " : " frames ");
    std::string why;
    uint32_t cls = kErrorClassTxTimeout;
    switch (fate) {
    case Fate::Refused:
        cls = kErrorClassController;
        why = count + "refused by the adapter of " + bus + " (bus off, listen-only or its queue full)";
        break;
    case Fate::Unanswered:
        why = count + "never answered by the adapter of " + bus + ": not known to be sent";
        break;
    case Fate::Unknown:
        why = count + "not known to be sent on " + bus + " (the adapter refused or left unanswered some frames "
                      "among them)";
        break;
    case Fate::AdapterLost:
        why = count + "lost with the adapter of " + bus;
        break;
    case Fate::Sent:
        return;
    }
    // Counted and told like the frames when the client does not read them:
    // a client sending into a bus that refuses all cannot pile them up here.
    c.out.PushFrame(ErrorFrameElement(cls, sec, usec) + ErrorTextElement("not sent: " + why), sec, usec);
}

// Hands one frame of the bus to the clients of that bus (but not back to the
// client that sent it).
void Deliver(Hub &hub, int bus, const CanMsg &msg, uint64_t owner, uint64_t nowUs)
{
    std::string text;
    for (auto &cp : hub.clients) {
        ServeClient &c = *cp;
        if (c.bus != bus || c.gone || c.id == owner)
            continue;
        if (c.mode == ClientMode::Bcm && !c.bcm.Offer(msg, nowUs))
            continue;
        if (c.mode != ClientMode::Raw && c.mode != ClientMode::Bcm)
            continue;
        if (text.empty())
            text = FrameElement(msg, owner != 0);
        if (!c.out.PushFrame(text, msg.TimeSec, msg.TimeUSec))
            ++hub.dropped;
    }
}

void DeliverError(Hub &hub, int bus, uint32_t cls)
{
    uint32_t sec, usec;
    WallNow(sec, usec);
    std::string text = ErrorFrameElement(cls, sec, usec);
    for (auto &c : hub.clients)
        if (c->bus == bus && !c->gone && c->mode == ClientMode::Raw && !c->out.PushFrame(text, sec, usec))
            ++hub.dropped;
}

void TellBus(Hub &hub, int bus, const std::string &text)
{
    for (auto &c : hub.clients)
        if (c->bus == bus && !c->gone)
            TellClient(*c, ErrorTextElement(text));
}

// The frames waiting in the clients' queues and the cyclic sends that are due
// go to the adapter's FIFO: each client's in order, the clients by turns.
// Guarded.
bool Transmit(Hub &hub, int b, uint64_t nowUs)
{
    ServeBus &bus = *hub.buses[static_cast<size_t>(b)];
    bool moved = false;
    std::vector<CanMsg> due;
    for (auto &c : hub.clients) {
        if (c->bus != b || c->gone)
            continue;
        due.clear();
        c->bcm.TakeDue(nowUs, due);
        uint64_t lost = 0;
        for (CanMsg &m : due) {
            // A cyclic send is timed by the server: if the FIFO cannot take
            // it now, it is lost, and its owner is told.
            if (bus.adapter.Transmit(&m, 1) == 1) {
                bus.inflight.push_back({c->id, m});
                moved = true;
            } else {
                ++lost;
            }
        }
        TellNotSent(*c, Fate::Refused, lost, bus.name);
    }
    size_t n = hub.clients.size();
    bool full = false;
    for (size_t k = 0; k < n && !full; ++k) {
        ServeClient &c = *hub.clients[(bus.turn + k) % n];
        if (c.bus != b || c.tx.empty())
            continue;
        CanMsg batch[kTxBatch];
        int32_t count = 0;
        for (const CanMsg &m : c.tx) {
            if (count == kTxBatch)
                break;
            batch[count++] = m;
        }
        int32_t r = bus.adapter.Transmit(batch, count);
        if (r < 0)
            r = 0;
        for (int32_t i = 0; i < r; ++i) {
            bus.inflight.push_back({c.id, batch[i]});
            c.tx.pop_front();
        }
        moved = moved || r > 0;
        full = r < count;
    }
    if (n > 0)
        bus.turn = (bus.turn + 1) % n;
    return moved;
}

// What the adapter did with the frames written since the last look: the
// device counts them in the order they were queued. Guarded.
void Resolve(Hub &hub, int b, uint64_t nowUs)
{
    ServeBus &bus = *hub.buses[static_cast<size_t>(b)];
    TxTally t = bus.adapter.TxCounts();
    uint64_t ds = t.sent - bus.last.sent, dr = t.refused - bus.last.refused, du = t.unanswered - bus.last.unanswered;
    bus.last = t;
    uint64_t k = std::min<uint64_t>(ds + dr + du, bus.inflight.size());
    if (k == 0)
        return;
    Fate fate = dr + du == 0 ? Fate::Sent
                : ds > 0     ? Fate::Unknown
                : du == 0    ? Fate::Refused
                : dr == 0    ? Fate::Unanswered
                             : Fate::Unknown;
    std::map<uint64_t, uint64_t> failed;
    uint32_t sec, usec;
    WallNow(sec, usec);
    for (uint64_t i = 0; i < k; ++i) {
        Inflight f = bus.inflight.front();
        bus.inflight.pop_front();
        if (fate != Fate::Sent) {
            ++failed[f.client];
            continue;
        }
        ++bus.txFrames;
        bus.txBytes += FrameBytes(f.msg);
        // On the bus now: the other clients see it as received, marked as ours.
        f.msg.TimeSec = sec;
        f.msg.TimeUSec = usec;
        Deliver(hub, b, f.msg, f.client, nowUs);
    }
    for (auto &[id, count] : failed)
        if (ServeClient *c = FindClient(hub, id))
            TellNotSent(*c, fate, count, bus.name);
}

// Frames left when the adapter went away: those written are answered by the
// close (as unanswered), those still waiting in the clients' queues are not
// sent. Guarded.
void DropWaiting(Hub &hub, int b, uint64_t nowUs)
{
    ServeBus &bus = *hub.buses[static_cast<size_t>(b)];
    Resolve(hub, b, nowUs);
    std::map<uint64_t, uint64_t> lost;
    for (const Inflight &f : bus.inflight)
        ++lost[f.client];
    bus.inflight.clear();
    for (auto &c : hub.clients)
        if (c->bus == b) {
            lost[c->id] += c->tx.size();
            c->tx.clear();
        }
    for (auto &[id, count] : lost)
        if (ServeClient *c = FindClient(hub, id))
            TellNotSent(*c, Fate::AdapterLost, count, bus.name);
}

void TryReopen(Hub &hub, int b, uint64_t nowMs)
{
    ServeBus &bus = *hub.buses[static_cast<size_t>(b)];
    if (nowMs < bus.nextReopenMs)
        return;
    bus.nextReopenMs = nowMs + kReopenEveryMs;
    std::string err;
    if (!bus.adapter.Open(bus.choice, bus.setup, err))
        return;
    bus.last = bus.adapter.TxCounts();
    bus.overruns = bus.adapter.Overruns();
    ServeLog(bus.name + ": the adapter is back");
    std::lock_guard<std::mutex> lk(hub.mu);
    bus.up = true;
    TellBus(hub, b, "bus " + bus.name + ": the adapter is back");
    hub.WakeNet();
}

void LoseAdapter(Hub &hub, int b, const std::string &why)
{
    ServeBus &bus = *hub.buses[static_cast<size_t>(b)];
    ServeLog(bus.name + ": " + why + "; reopening it when it returns");
    {
        std::lock_guard<std::mutex> lk(hub.mu);
        bus.up = false;
        TellBus(hub, b, "bus " + bus.name + ": " + why + "; the server reopens it when it returns");
    }
    bus.adapter.Close();
    std::lock_guard<std::mutex> lk(hub.mu);
    DropWaiting(hub, b, MonoUs());
    hub.WakeNet();
    bus.nextReopenMs = NowMs() + kReopenEveryMs;
}

// One turn of one adapter; true when something moved.
bool ServeOne(Hub &hub, int b)
{
    ServeBus &bus = *hub.buses[static_cast<size_t>(b)];
    uint64_t nowUs = MonoUs();
    bool moved;
    {
        std::lock_guard<std::mutex> lk(hub.mu);
        moved = Transmit(hub, b, nowUs);
    }
    static CanMsg rx[kRxBatch];
    int32_t n = bus.adapter.Receive(rx, kRxBatch, 0);
    std::string err;
    bool running = bus.adapter.CheckStatus(err);
    int state = bus.adapter.TakeBusStateChange();
    uint64_t overruns = bus.adapter.Overruns();
    {
        std::lock_guard<std::mutex> lk(hub.mu);
        for (int32_t i = 0; i < n; ++i) {
            ++bus.rxFrames;
            bus.rxBytes += FrameBytes(rx[i]);
            Deliver(hub, b, rx[i], 0, nowUs);
        }
        if (state >= 0)
            DeliverError(hub, b, BusStateErrorClass(static_cast<uint8_t>(state)));
        if (overruns != bus.overruns)
            DeliverError(hub, b, kErrorClassOverflow);
        bus.overruns = overruns;
        Resolve(hub, b, nowUs);
        hub.WakeNet();
    }
    if (!running)
        LoseAdapter(hub, b, err);
    return moved || n > 0;
}

// Throttled BCM deliveries whose time has come, and the next time anything
// is due. Guarded.
uint64_t Timers(Hub &hub, uint64_t nowUs)
{
    uint64_t next = UINT64_MAX;
    std::vector<CanMsg> held;
    for (auto &c : hub.clients) {
        if (c->gone || c->bus < 0)
            continue;
        held.clear();
        c->bcm.TakeHeld(nowUs, held);
        for (const CanMsg &m : held)
            if (!c->out.PushFrame(FrameElement(m, false), m.TimeSec, m.TimeUSec))
                ++hub.dropped;
        next = std::min(next, c->bcm.NextUs());
    }
    if (!held.empty())
        hub.WakeNet();
    return next;
}

// The frames the clients handed over before the stop still go to the
// adapter (the cyclic sends end): as long as it takes them, up to the
// drain's limit or a second stop signal.
void QueueHandedOver(Hub &hub, int b)
{
    const unsigned signals = StopSignals();
    const uint64_t end = NowMs() + kDrainMaxMs;
    for (;;) {
        bool left = false;
        {
            std::lock_guard<std::mutex> lk(hub.mu);
            for (auto &c : hub.clients)
                c->bcm.Clear();
            Transmit(hub, b, MonoUs());
            for (auto &c : hub.clients)
                left = left || (c->bus == b && !c->tx.empty());
        }
        std::string err;
        if (!left || StopSignals() != signals || NowMs() >= end || !hub.buses[b]->adapter.CheckStatus(err))
            return;
        os::SleepUs(1000);
    }
}

void Drain(Hub &hub)
{
    for (size_t b = 0; b < hub.buses.size(); ++b) {
        ServeBus &bus = *hub.buses[b];
        if (!bus.up)
            continue;
        QueueHandedOver(hub, static_cast<int>(b));
        std::string err;
        if (!DrainFrames(bus.adapter, kDrainStallMs, kDrainMaxMs, err) && !err.empty())
            ServeLog(bus.name + ": " + err);
        bus.adapter.Close();
        std::lock_guard<std::mutex> lk(hub.mu);
        DropWaiting(hub, static_cast<int>(b), MonoUs());
        bus.up = false;
    }
}

}  // namespace

void TellClient(ServeClient &c, const std::string &element)
{
    if (!c.gone)
        c.out.PushAnswer(element);
}

void RunBusThread(Hub &hub)
{
    while (!hub.stopping.load()) {
        bool moved = false, waiting = false;
        for (size_t b = 0; b < hub.buses.size(); ++b) {
            ServeBus &bus = *hub.buses[b];
            bool up;
            {
                std::lock_guard<std::mutex> lk(hub.mu);
                up = bus.up;
            }
            if (!up) {
                TryReopen(hub, static_cast<int>(b), NowMs());
                continue;
            }
            moved = ServeOne(hub, static_cast<int>(b)) || moved;
            waiting = waiting || !bus.inflight.empty();
        }
        uint64_t nowUs = MonoUs();
        uint64_t next;
        {
            std::lock_guard<std::mutex> lk(hub.mu);
            next = Timers(hub, nowUs);
            for (auto &c : hub.clients)
                waiting = waiting || (!c->tx.empty() && c->bus >= 0 && hub.buses[c->bus]->up);
        }
        if (moved)
            continue;
        // The answers to frames written set no event: while some are
        // outstanding, or frames wait for room in the FIFO, look every
        // millisecond.
        uint64_t waitUs = waiting ? 1000 : kIdleMs * 1000;
        if (next != UINT64_MAX)
            waitUs = std::min(waitUs, next > nowUs ? next - nowUs : 0);
        if (waitUs > kSleepBeforeDueUs) {
            // The event wait counts whole milliseconds and may wake late by
            // a few; the last stretch before a due send is slept instead.
            hub.buses[0]->adapter.Idle(static_cast<uint32_t>((waitUs - kSleepBeforeDueUs) / 1000 + 1));
        } else if (waitUs > 0) {
            os::SleepUs(static_cast<uint64_t>(waitUs));
        }
    }
    Drain(hub);
    std::lock_guard<std::mutex> lk(hub.mu);
    hub.WakeNet();
}
