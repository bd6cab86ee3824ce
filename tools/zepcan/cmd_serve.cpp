// zepcan serve: shares adapters over TCP with the socketcand protocol, so
// that several programs (python-can's socketcand interface among them), on
// this machine or others, use one adapter at once.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "zepcan/candump_filter.h"
#include "zepcan/commands.h"
#include "zepcan/serve_hub.h"
#include "zepcan/stop.h"

namespace {

// PrintServeHelp prints this followed by the adapter options' help.
const char kHelp[] =
    "usage: zepcan serve [options] -d NAME=TTY | -s NAME=SERIAL | --location NAME=ID ...\n"
    "Serves one or more adapters over TCP with the socketcand protocol\n"
    "(docs/socketcand.md); python-can connects with interface=\"socketcand\",\n"
    "host, port and channel=NAME. Every client gets every frame of its bus;\n"
    "the frames one client sends reach the others as they reach the bus,\n"
    "marked \"own\". A client that reads too slowly loses frames of its own\n"
    "queue (it is told how many); nobody else waits for it.\n"
    "Each -d, -s or --location opens one adapter under NAME (at most 16\n"
    "characters; default: the tty without /dev/, or the serial number), all\n"
    "with the same bus options.\n"
    "options:\n"
    "  --listen ADDR[:PORT]  where to listen (default 127.0.0.1:29536; [::1]:PORT\n"
    "                     for IPv6; port 0: any free port, printed at the start)\n"
    "  --allow LIST       client addresses let in besides loopback, e.g.\n"
    "                     10.0.0.0/8,192.168.1.7; needed to listen beyond loopback\n"
    "  --beacon           announce the server by UDP broadcast to port 42000\n"
    "                     every 3 s (for discovery by GUI tools)\n"
    "  --max-clients N    clients at once (default 16)\n"
    "  --client-queue N   frames waiting for one client before its frames are\n"
    "                     dropped (default 8192)\n"
    "  --line-timeout MS  a client that leaves an element unfinished this long\n"
    "                     is told and disconnected (default 10000)\n"
    "  --listen-only      listen only: never acknowledge or send on the bus\n"
    "                     (zepcan's --listen of the other commands)\n"
    "Ctrl-C or SIGTERM ends it: queued frames are let out first, as send does;\n"
    "exit status 130 or 143.\n";

constexpr uint16_t kBeaconPort = 42000;
// Timers sends a beacon when nowMs reaches nextBeaconMs_, then moves it on by this.
constexpr uint64_t kBeaconEveryMs = 3000;
// python-can reads "< ok >" after rawmode with a single read and compares it
// whole: frames wait this long after it, so that they do not join it there.
constexpr uint64_t kRawHoldMs = 250;
// A client's frames waiting for the adapter: beyond this, its socket is not
// read until they have gone out (TCP then holds the sender back).
constexpr size_t kTxBacklogMax = 1024;
// Bytes taken from one readable socket per poll round, read into a stack buffer.
constexpr size_t kReadChunk = 16384;
// At most this many bytes of a client's queue are offered to one write; the rest waits for the
// next writable round.
constexpr size_t kWriteChunk = 65536;
// A closing client is closed once its queue is empty or after this long, whichever comes first.
constexpr uint64_t kClosingMaxMs = 2000;
// How long Finish keeps writing queued output to clients after the bus thread has ended.
constexpr uint64_t kFinalFlushMs = 1000;
// Checked in MakeBuses; the error text there repeats the number 16.
constexpr size_t kBusNameMax = 16;
// Each bus asks for this receive FIFO so frames are held while the threads wait for the CPU.
constexpr uint32_t kServeRxFifoFrames = 65536;
// The room one frame element takes in a client's queue, for --client-queue.
constexpr size_t kElementRoom = 64;
// Answers beyond the frames' limit before a client's input is left unread.
constexpr size_t kAnswerRoom = 256 * 1024;

// The defaults here are the ones the help text names.
struct ServeSettings {
    ListenAddress listen = DefaultListenAddress();
    std::vector<NetRange> allow;
    bool beacon = false;
    uint64_t maxClients = 16;
    uint64_t queueFrames = 8192;
    uint64_t lineTimeoutMs = 10000;
};

// Accepts 1 to max; 0 fails the value > 0 test. The lambda holds value by reference, so the
// settings must outlive the parsing.
OptionDef PositiveOption(const char *name, uint64_t max, uint64_t &value)
{
    return {name, 0, true, [&value, max](const std::string &v, std::string &err) {
                if (ParseDecimal(v, max, value) && value > 0)
                    return true;
                err = "a number from 1 to " + std::to_string(max);
                return false;
            }};
}

// Runs after AddAdapterOptions (see RunServe): the rename must come before serve's own "listen" is
// added, or two options would share that name.
void AddServeOptions(std::vector<OptionDef> &opts, ServeSettings &s)
{
    // The other commands' --listen (listen-only) is --listen-only here.
    for (OptionDef &o : opts)
        if (o.longName && std::string(o.longName) == "listen")
            o.longName = "listen-only";
    opts.push_back({"listen", 0, true, [&s](const std::string &v, std::string &err) {
                        return ParseListenAddress(v, s.listen, err);
                    }});
    opts.push_back({"allow", 0, true, [&s](const std::string &v, std::string &err) {
                        return ParseAllowList(v, s.allow, err);
                    }});
    opts.push_back({"beacon", 0, false, [&s](const std::string &, std::string &) { return s.beacon = true; }});
    opts.push_back(PositiveOption("max-clients", 1024, s.maxClients));
    opts.push_back(PositiveOption("client-queue", 1 << 20, s.queueFrames));
    opts.push_back(PositiveOption("line-timeout", 3600000, s.lineTimeoutMs));
}

// Each port becomes one ServeBus; filters are refused, the name defaults to AdapterName of the
// port's choice, and a name already taken by an earlier bus fails the whole call.
bool MakeBuses(const AdapterChoice &choice, Hub &hub, std::string &err)
{
    if (choice.ports.empty()) {
        err = "name at least one adapter: -d NAME=TTY, -s NAME=SERIAL or --location NAME=ID";
        return false;
    }
    for (const AdapterChoice::Port &p : choice.ports) {
        auto bus = std::make_unique<ServeBus>();
        InterfaceArg arg;
        if (!ParseInterfaceArg(p.text, arg, err))
            return false;
        if (!arg.filters.filters.empty() || arg.filters.errorMaskGiven || arg.filters.join) {
            err = "\"" + p.text + "\": serve takes no filters (each client sets its own)";
            return false;
        }
        if (!ChoiceForPort(choice, p.link, arg.target, bus->choice, err)) {
            err = "\"" + p.text + "\": " + err;
            return false;
        }
        bus->name = arg.name.empty() ? AdapterName(bus->choice) : arg.name;
        if (bus->name.size() > kBusNameMax) {
            err = "\"" + bus->name + "\": a bus name has at most 16 characters (give one: -d can0=...)";
            return false;
        }
        for (const auto &other : hub.buses)
            if (other->name == bus->name) {
                err = "two adapters named \"" + bus->name + "\"";
                return false;
            }
        // PC time stamps are used for every bus served.
        bus->setup.timeStampMode = kStampsPc;
        // A server rides out the moments its threads wait for the CPU.
        bus->setup.rxFifoFrames = kServeRxFifoFrames;
        hub.buses.push_back(std::move(bus));
    }
    return true;
}

// The beacon names the port bound (the one chosen for port 0) and, when the
// server listens on every address, this machine by its name.
std::string BeaconText(const Hub &hub, const ServeSettings &s, uint16_t port)
{
    const std::string host = SafeName(NetHostName());
    std::string addr = IsUnspecified(s.listen.addr) ? host : NetAddressText(s.listen.addr);
    if (!s.listen.addr.v4 && !IsUnspecified(s.listen.addr))
        addr = "[" + addr + "]";
    std::string text = "<CANBeacon name=\"" + host + "\" type=\"adapter\" description=\"zepcan serve\"><URL>can://" +
                       addr + ":" + std::to_string(port) + "</URL>";
    for (const auto &b : hub.buses)
        text += "<Bus name=\"" + b->name + "\"/>";
    return text + "</CANBeacon>";
}

// Space-separated, e.g. "can0 can1", for log lines and the unknown-bus error.
std::string BusNames(const Hub &hub)
{
    std::string names;
    for (const auto &b : hub.buses)
        names += (names.empty() ? "" : " ") + b->name;
    return names;
}

// Runs on the main thread and talks to clients; the bus thread (RunBusThread) shares the Hub with
// it, so clients and buses are touched only under hub_.mu, except during NetPoll.
class NetServer {
public:
    NetServer(Hub &hub, const ServeSettings &s) : hub_(hub), s_(s) {}
    ~NetServer()
    {
        NetClose(listener_);
    }
    bool Start(std::string &err);
    void Run();
    void Finish();
    // Ids start at 1 and are handed out per accepted client, so this counts every client accepted,
    // including those gone.
    uint64_t Served() const { return nextId_ - 1; }
    uint16_t Port() const { return NetLocalPort(listener_); }

private:
    void Accept();
    void ReadFrom(ServeClient &c, uint64_t nowMs);
    void WriteTo(ServeClient &c);
    void Command(ServeClient &c, const std::string &element, uint64_t nowMs);
    bool NeedBus(ServeClient &c, bool bcmOnly);
    void Timers(uint64_t nowMs);
    void Close(ServeClient &c, const std::string &why);
    int Timeout(uint64_t nowMs) const;

    Hub &hub_;
    const ServeSettings &s_;
    NetHandle listener_ = kNoHandle;
    NetBeacon beacon_;
    uint64_t nextBeaconMs_ = 0;
    uint64_t nextId_ = 1;
    bool wakeBus_ = false;
};

// The waker pipe is checked first because Run polls it to learn of bus events; the beacon socket
// opens only after listening succeeds.
bool NetServer::Start(std::string &err)
{
    if (!hub_.waker.Ok()) {
        err = "cannot make a pipe";
        return false;
    }
    ListenAddress where = s_.listen;
    if (!NetListen(where, listener_, err))
        return false;
    if (s_.beacon && !beacon_.Open(kBeaconPort, err))
        return false;
    return true;
}

// Idempotent through gone. Clearing bcm stops its cyclic sends; the client itself stays in the hub
// until Timers finds its tx queue empty.
void NetServer::Close(ServeClient &c, const std::string &why)
{
    if (c.gone)
        return;
    NetClose(c.fd);
    c.fd = kNoHandle;
    c.gone = true;
    c.bcm.Clear();
    ServeLog(c.who + " " + why + ": " + std::to_string(c.framesIn) + " frames sent through it, " +
             std::to_string(c.notSent) + " of them not sent, " + std::to_string(c.out.Dropped()) +
             " frames dropped for it");
}

// Loops until NetAccept returns kNoHandle, so every connection pending at one poll is taken. The
// --allow check comes before the count; live counts only clients not gone, since closed ones may
// linger with frames to send.
void NetServer::Accept()
{
    for (;;) {
        NetAddress peer;
        uint16_t port = 0;
        NetHandle fd = NetAccept(listener_, peer, port);
        if (fd == kNoHandle)
            return;
        std::string where = NetAddressText(peer) + ":" + std::to_string(port);
        if (!ClientAllowed(s_.allow, peer)) {
            ServeLog("refused " + where + ": not in --allow");
            NetClose(fd);
            continue;
        }
        size_t live = 0;
        for (auto &c : hub_.clients)
            live += !c->gone;
        if (live >= s_.maxClients) {
            std::string text = ErrorTextElement("too many clients");
            NetWrite(fd, text.data(), text.size());
            NetClose(fd);
            ServeLog("refused " + where + ": " + std::to_string(live) + " clients already (--max-clients)");
            continue;
        }
        auto c = std::make_unique<ServeClient>();
        c->id = nextId_++;
        c->fd = fd;
        c->who = "client " + std::to_string(c->id) + " (" + where + ")";
        // The limit is in bytes: --client-queue frames at kElementRoom bytes each.
        c->out.SetLimit(s_.queueFrames * kElementRoom);
        // Alone in its segment: python-can compares the first read with it.
        c->out.PushAnswer(kHi);
        ServeLog(c->who + " connected");
        hub_.clients.push_back(std::move(c));
    }
}

// Tells the client why and returns false when no bus is open, or when bcmOnly and the client is
// not in BCM mode.
bool NetServer::NeedBus(ServeClient &c, bool bcmOnly)
{
    if (c.bus < 0) {
        TellClient(c, ErrorTextElement("no bus open (open NAME first)"));
        return false;
    }
    if (bcmOnly && c.mode != ClientMode::Bcm) {
        TellClient(c, ErrorTextElement("only in BCM mode (bcmmode)"));
        return false;
    }
    return true;
}

// Parse errors are answered and the connection stays. Open puts the client in BCM mode; an unknown
// bus name is answered and the client marked closing, so Timers closes it once the answer is out
// or after kClosingMaxMs.
void NetServer::Command(ServeClient &c, const std::string &element, uint64_t nowMs)
{
    ServeCommand cmd;
    std::string err;
    if (!ParseServeCommand(element, cmd, err)) {
        TellClient(c, ErrorTextElement(err));
        return;
    }
    switch (cmd.verb) {
    case Verb::Open: {
        if (c.bus >= 0) {
            TellClient(c, ErrorTextElement("a bus is open already"));
            return;
        }
        for (size_t b = 0; b < hub_.buses.size(); ++b)
            if (hub_.buses[b]->name == cmd.name) {
                c.bus = static_cast<int>(b);
                c.mode = ClientMode::Bcm;
                TellClient(c, kOk);
                ServeLog(c.who + " opened " + cmd.name);
                return;
            }
        TellClient(c, ErrorTextElement("no bus " + cmd.name + " (this server has: " + BusNames(hub_) + ")"));
        c.closing = true;
        c.closingSinceMs = nowMs;
        return;
    }
    case Verb::BusTiming:
    case Verb::BusControl:
        TellClient(c, ErrorTextElement(c.bus >= 0 ? "bus set-up only before open"
                                                  : "the bus " + cmd.name + " is set up by the server's options"));
        return;
    case Verb::Echo:
        TellClient(c, EchoElement());
        return;
    case Verb::RawMode:
    case Verb::BcmMode:
    case Verb::ControlMode:
        if (!NeedBus(c, false))
            return;
        c.mode = cmd.verb == Verb::RawMode ? ClientMode::Raw
                 : cmd.verb == Verb::BcmMode ? ClientMode::Bcm
                                             : ClientMode::Control;
        TellClient(c, kOk);
        // The "< ok >" is written at once and later output held for kRawHoldMs, so the client's
        // single read sees it alone.
        if (c.mode == ClientMode::Raw) {
            // The answer goes now; what follows it waits.
            WriteTo(c);
            c.holdUntilMs = nowMs + kRawHoldMs;
        }
        return;
    case Verb::IsoTpMode:
        TellClient(c, ErrorTextElement("isotp mode is not supported"));
        return;
    case Verb::MuxFilter:
        TellClient(c, ErrorTextElement("muxfilter is not supported"));
        return;
    case Verb::Statistics:
        if (!NeedBus(c, false))
            return;
        if (c.mode != ClientMode::Control) {
            TellClient(c, ErrorTextElement("only in control mode (controlmode)"));
            return;
        }
        // intervalMs of 0 leaves statMs 0, which Timers and Timeout treat as no statistics.
        c.statMs = cmd.intervalMs;
        c.nextStatMs = nowMs + cmd.intervalMs;
        return;
    default:
        break;
    }
    // The frame commands.
    bool bcmOnly = cmd.verb != Verb::Send;
    if (!NeedBus(c, bcmOnly))
        return;
    const ServeBus &bus = *hub_.buses[static_cast<size_t>(c.bus)];
    bool sends = cmd.verb == Verb::Send || cmd.verb == Verb::Add || cmd.verb == Verb::Update;
    if (sends && (c.mode == ClientMode::Control || c.mode == ClientMode::NoBus)) {
        TellClient(c, ErrorTextElement("send only in raw or BCM mode"));
        return;
    }
    if (sends && bus.choice.listen) {
        TellClient(c, ErrorTextElement("the bus " + bus.name + " is listen-only"));
        return;
    }
    // The id is printed in hex for error messages only, e.g. Id 0x123 gives "123".
    uint32_t key = FrameKey(cmd.frame);
    char id[16];
    std::snprintf(id, sizeof id, "%X", static_cast<unsigned>(cmd.frame.Id));
    switch (cmd.verb) {
    case Verb::Send:
        ++c.framesIn;
        // bus.up false means the adapter was lost; the frame is counted as taken and as not sent.
        if (!bus.up) {
            ++c.notSent;
            TellClient(c, ErrorTextElement("not sent: the adapter of " + bus.name + " is lost"));
            return;
        }
        // The bus thread empties c.tx; wakeBus_ makes Run call Adapter::Wake once after the round
        // rather than per frame.
        c.tx.push_back(cmd.frame);
        wakeBus_ = true;
        return;
    case Verb::Add:
        if (!c.bcm.Add(cmd.frame, cmd.secs, cmd.usecs, MonoUs(), err))
            TellClient(c, ErrorTextElement(err));
        wakeBus_ = true;
        return;
    case Verb::Update:
        if (!c.bcm.Update(cmd.frame))
            TellClient(c, ErrorTextElement(std::string("no cyclic send of ") + id));
        return;
    case Verb::Delete:
        if (!c.bcm.Delete(key))
            TellClient(c, ErrorTextElement(std::string("no cyclic send of ") + id));
        return;
    case Verb::Filter:
        if (!c.bcm.Watch(key, cmd.mask, cmd.frame.Flags & CAN_FLAG_LEN_MASK, false, cmd.secs, cmd.usecs, err))
            TellClient(c, ErrorTextElement(err));
        return;
    case Verb::Subscribe:
        if (!c.bcm.Watch(key, nullptr, 0, true, cmd.secs, cmd.usecs, err))
            TellClient(c, ErrorTextElement(err));
        return;
    case Verb::Unsubscribe:
        if (!c.bcm.Unwatch(key))
            TellClient(c, ErrorTextElement(std::string("no filter or subscription of ") + id));
        return;
    default:
        return;
    }
}

// NetRead returning -1 is taken as nothing to read now, 0 as an orderly close and any other
// negative as a lost connection.
void NetServer::ReadFrom(ServeClient &c, uint64_t nowMs)
{
    char buf[kReadChunk];
    long n = NetRead(c.fd, buf, sizeof buf);
    if (n == -1)
        return;
    if (n <= 0) {
        Close(c, n == 0 ? (c.in.Partial() ? "left in the middle of an element" : "left") : "lost");
        return;
    }
    c.in.Feed(buf, static_cast<size_t>(n));
    std::string element, err;
    // Stops when a command closed the client; elements left unparsed in c.in are not read.
    while (!c.gone) {
        ElementReader::Result r = c.in.Next(element, err);
        if (r == ElementReader::Result::None)
            break;
        if (r == ElementReader::Result::Error)
            TellClient(c, ErrorTextElement(err));
        else
            Command(c, element, nowMs);
    }
    // Keeps the time an element was first left partial; e.g. partial at 1000 and still partial at
    // 5000 stays 1000, so with 10000 ms the timeout falls at 11000.
    c.partialSinceMs = c.in.Partial() ? (c.partialSinceMs ? c.partialSinceMs : nowMs) : 0;
}

// Consumes only what NetWrite took, so a short write leaves the rest for the next round; then
// tells the queue the wall time at which room was made.
void NetServer::WriteTo(ServeClient &c)
{
    size_t size = std::min(c.out.Size(), kWriteChunk);
    long n = NetWrite(c.fd, c.out.Data(), size);
    if (n < 0) {
        Close(c, "lost");
        return;
    }
    c.out.Consume(static_cast<size_t>(n));
    uint32_t sec, usec;
    WallNow(sec, usec);
    c.out.NoteRoom(sec, usec);
}

// Each client at most once marked closing for a partial element. Statistics are queued like
// frames, so a full queue drops them into hub_.dropped. Removal happens after the loop so no
// client is erased while visited.
void NetServer::Timers(uint64_t nowMs)
{
    for (auto &cp : hub_.clients) {
        ServeClient &c = *cp;
        if (c.gone)
            continue;
        if (c.partialSinceMs && nowMs - c.partialSinceMs >= s_.lineTimeoutMs && !c.closing) {
            TellClient(c, ErrorTextElement("element unfinished for " + std::to_string(s_.lineTimeoutMs) +
                                           " ms: closing the connection"));
            ServeLog(c.who + " left an element unfinished");
            c.closing = true;
            c.closingSinceMs = nowMs;
        }
        if (c.closing && (c.out.Empty() || nowMs - c.closingSinceMs >= kClosingMaxMs))
            Close(c, "closed");
        if (c.statMs && c.bus >= 0 && nowMs >= c.nextStatMs) {
            const ServeBus &b = *hub_.buses[static_cast<size_t>(c.bus)];
            // Like frames, these come unasked: a client that does not read
            // them loses them instead of making the server hold them all.
            uint32_t sec, usec;
            WallNow(sec, usec);
            if (!c.out.PushFrame(StatElement(b.rxBytes, b.rxFrames, b.txBytes, b.txFrames), sec, usec))
                ++hub_.dropped;
            c.nextStatMs = nowMs + c.statMs;
        }
    }
    if (s_.beacon && nowMs >= nextBeaconMs_) {
        beacon_.Send(BeaconText(hub_, s_, Port()));
        nextBeaconMs_ = nowMs + kBeaconEveryMs;
    }
    // A client whose socket is closed stays until its frames have gone out.
    hub_.clients.erase(std::remove_if(hub_.clients.begin(), hub_.clients.end(),
                                      [](const auto &c) { return c->gone && c->tx.empty(); }),
                       hub_.clients.end());
}

// At most 100 ms, so stop requests are seen; e.g. at nowMs 1000 with a partial element since 900
// and a 1000 ms timeout, the deadline 1900 gives 100, and a passed deadline gives 0.
int NetServer::Timeout(uint64_t nowMs) const
{
    uint64_t next = nowMs + 100;
    for (const auto &c : hub_.clients) {
        if (c->gone)
            continue;
        if (c->holdUntilMs > nowMs && !c->out.Empty())
            next = std::min(next, c->holdUntilMs);
        if (c->partialSinceMs)
            next = std::min(next, c->partialSinceMs + s_.lineTimeoutMs);
        if (c->statMs)
            next = std::min(next, c->nextStatMs);
    }
    return static_cast<int>(next > nowMs ? next - nowMs : 0);
}

// waits[0] is the waker, waits[1] the listener and waits[k + 2] the client order[k]; the lock is
// dropped for NetPoll so the bus thread can work. Clients accepted in a round join the poll in the
// next.
void NetServer::Run()
{
    std::vector<NetWait> waits;
    std::vector<ServeClient *> order;
    while (!StopRequested()) {
        uint64_t nowMs = NowMs();
        waits.clear();
        order.clear();
        int timeout;
        {
            std::lock_guard<std::mutex> lk(hub_.mu);
            waits.push_back({hub_.waker.Handle(), true, false});
            waits.push_back({listener_, true, false});
            for (auto &c : hub_.clients) {
                if (c->gone)
                    continue;
                // Not read while its frames to send or its answers pile up
                // (frames for it never fill the queue beyond its limit, so
                // a client that only sends is read however full it is).
                bool read = !c->closing && c->tx.size() < kTxBacklogMax &&
                            c->out.Size() <= s_.queueFrames * kElementRoom + kAnswerRoom;
                // Output is held back until holdUntilMs after rawmode.
                bool write = !c->out.Empty() && nowMs >= c->holdUntilMs;
                waits.push_back({c->fd, read, write});
                order.push_back(c.get());
            }
            timeout = Timeout(nowMs);
        }
        NetPoll(waits, timeout);
        if (waits[0].readable) {
            // The pending flag is cleared before the pipe is drained, so a wake that arrives
            // during the drain sets it again.
            hub_.wakePending.store(false);
            hub_.waker.Drain();
        }
        nowMs = NowMs();
        std::lock_guard<std::mutex> lk(hub_.mu);
        if (waits[1].readable)
            Accept();
        for (size_t k = 0; k < order.size(); ++k) {
            ServeClient &c = *order[k];
            // Writing comes before reading, so answers queued by this round's commands go out in
            // the next.
            if (waits[k + 2].writable && !c.gone)
                WriteTo(c);
            if (waits[k + 2].readable && !c.gone)
                ReadFrom(c, nowMs);
        }
        Timers(nowMs);
        if (wakeBus_) {
            wakeBus_ = false;
            Adapter::Wake();
        }
    }
}

// After the bus thread has let the queued frames out: what waits for the
// clients goes out (for a moment), then the connections close.
void NetServer::Finish()
{
    NetClose(listener_);
    listener_ = kNoHandle;
    uint64_t end = NowMs() + kFinalFlushMs;
    for (;;) {
        std::vector<NetWait> waits;
        std::vector<ServeClient *> order;
        {
            std::lock_guard<std::mutex> lk(hub_.mu);
            for (auto &c : hub_.clients)
                if (!c->gone && !c->out.Empty()) {
                    waits.push_back({c->fd, false, true});
                    order.push_back(c.get());
                }
        }
        uint64_t now = NowMs();
        if (waits.empty() || now >= end || StopSignals() > 1)
            break;
        NetPoll(waits, static_cast<int>(end - now));
        std::lock_guard<std::mutex> lk(hub_.mu);
        for (size_t k = 0; k < order.size(); ++k)
            if (waits[k].writable)
                WriteTo(*order[k]);
    }
    std::lock_guard<std::mutex> lk(hub_.mu);
    for (auto &c : hub_.clients)
        Close(*c, "closed at the stop");
}

// On failure the caller closes every adapter; b->last takes the adapter's transmit counts as the
// starting point.
bool OpenBuses(Hub &hub, std::string &err)
{
    for (auto &b : hub.buses) {
        if (!b->adapter.Open(b->choice, b->setup, err)) {
            err = b->name + ": " + err;
            return false;
        }
        b->last = b->adapter.TxCounts();
        b->up = true;
        ServeLog(b->name + ": " + AdapterWords(b->choice));
    }
    return true;
}

// The adapter options' help, with the listen-only flag under its name here.
int PrintServeHelp()
{
    std::string adapter = AdapterHelp(false);
    PrintHelp(kHelp);
    return PrintHelp(adapter.c_str());
}

// Checked before ParseCommand, so -h gives serve's help with the adapter options; nothing after
// "--" counts.
bool WantsHelp(const Args &args)
{
    for (const std::string &a : args) {
        if (a == "--")
            return false;
        if (a == "-h" || a == "--help")
            return true;
    }
    return false;
}

}  // namespace

// stdout is flushed first so these stderr lines do not overtake output already written to stdout.
void ServeLog(const std::string &text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "zepcan serve: %s\n", text.c_str());
}

// The listening socket opens before the adapters, so a bad --listen fails with no adapter opened.
// After Run ends, the stopping flag and Adapter::Wake let the bus thread leave; the join comes
// before Finish so queued frames go out before clients are flushed and closed.
int RunServe(const Args &args)
{
    AdapterChoice choice;
    choice.manyAdapters = true;
    ServeSettings s;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice);
    AddServeOptions(opts, s);
    if (WantsHelp(args))
        return PrintServeHelp();
    ParsedArgs parsed;
    if (int code = ParseCommand("serve", args, opts, kHelp, false, parsed, &choice); code != kGoOn)
        return code;
    // Listening beyond loopback without --allow is refused before any bus is set up.
    if (!IsLoopback(s.listen.addr) && s.allow.empty())
        return UsageError("serve", "--listen beyond loopback needs --allow LIST: the client addresses let in "
                                   "(0.0.0.0/0 lets in anyone)");
    Hub hub;
    std::string err;
    if (!MakeBuses(choice, hub, err))
        return UsageError("serve", err);

    InstallStopHandlers();
    NetServer net(hub, s);
    if (!net.Start(err))
        return RuntimeError("serve", err);
    if (!OpenBuses(hub, err)) {
        for (auto &b : hub.buses)
            b->adapter.Close();
        return RuntimeError("serve", err);
    }
    ServeLog("serving " + BusNames(hub) + " on " + NetAddressText(s.listen.addr) + " port " +
             std::to_string(net.Port()) + (s.beacon ? ", with the beacon" : ""));
    std::thread bus([&hub] { RunBusThread(hub); });
    net.Run();
    hub.stopping.store(true);
    Adapter::Wake();
    bus.join();
    net.Finish();
    // Totals summed over all buses for the closing log line.
    uint64_t rx = 0, tx = 0;
    for (auto &b : hub.buses) {
        rx += b->rxFrames;
        tx += b->txFrames;
    }
    ServeLog(std::to_string(net.Served()) + " clients served; " + std::to_string(rx) + " frames received, " +
             std::to_string(tx) + " sent; " + std::to_string(hub.dropped) + " frames dropped for slow clients");
    return StopExitCode(kExitOk);
}
