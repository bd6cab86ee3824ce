// Stress run: application threads transmit, receive, change modes and read
// the status of several devices on simulated adapters, while devices are
// opened, closed, destroyed and created again and the adapters hang up and
// come back. Afterwards every frame is accounted for:
//
//   received: what an adapter sent either reached its device (decoded) or
//             was lost in the tty when a link ended (a hang-up, a close, the
//             purge of the next open) - the bytes a pseudo-terminal discards
//             cannot be seen by anyone, so that part is the difference of the
//             adapter's count and the device's; what the device decoded was
//             read by the application, dropped by a full FIFO or cleared;
//   sent:     what the application handed to CanTransmit was refused by a
//             full FIFO (the call's result says how many) or queued; what
//             was queued was written to the adapter, dropped (the write
//             failed), cleared, or still queued when the device was
//             destroyed; what was written reached the adapter unless the
//             adapter hung up before it read it.
//
// Everything the run does goes through the exports. The device's and FIFOs'
// running counts are not exported; a probe that can read them (the
// white-box build) makes the equations exact, without it they are bounds.
// Frames carry sequence numbers, so reordering, repetition and corruption
// show as well.
//
// ZEP_STRESS_SECONDS sets the length of the busy phase (default 3).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"

// What the driver counted for one device and its two FIFOs.
struct StressTally {
    uint64_t Decoded = 0;    // frame lines decoded from the adapter
    uint64_t Written = 0;    // frame lines written to the adapter
    uint64_t RxDropped = 0;  // receive FIFO: refused for lack of room
    uint64_t RxCleared = 0;
    uint64_t TxDropped = 0;  // transmit FIFO: refused, or taken and not written
    uint64_t TxCleared = 0;

    void Add(const StressTally &o)
    {
        Decoded += o.Decoded;
        Written += o.Written;
        RxDropped += o.RxDropped;
        RxCleared += o.RxCleared;
        TxDropped += o.TxDropped;
        TxCleared += o.TxCleared;
    }
};

// Reads the counts of the device with the index; false when it cannot.
using StressProbe = bool (*)(uint32_t index, StressTally *tally);

namespace stress {

constexpr int kDevices = 3;
constexpr uint32_t kRxFifo = 48;
constexpr uint32_t kTxFifo = 96;
constexpr double kTrafficRate = 1500;  // frames per second per adapter
constexpr uint32_t kRxMarkerId = 0x1FFFFFFF;
constexpr uint64_t kTxMarkerSeq = ~0ull;  // beyond any sequence number
// The most frames one end of a link can leave in a pseudo-terminal (its
// buffers hold well below 80 KiB; a frame line is 22 bytes).
constexpr uint64_t kLinkEndLossBound = 4000;

inline int Seconds()
{
    const char *env = std::getenv("ZEP_STRESS_SECONDS");
    int s = env != nullptr ? std::atoi(env) : 0;
    return s > 0 ? s : 3;
}

// One logical device: its adapter and whatever device currently serves it.
struct Unit {
    int Id = 0;
    SimAdapter *Sim = nullptr;
    std::string Options;

    // Exclusive for destroying and creating the device, shared for every
    // other use of its index (the driver leaves that rule to the
    // application).
    std::shared_mutex Life;
    bool Exists = false;
    uint32_t Index = CAN_INDEX_INVALID;

    // Application side (under Life: the transmitter and the reader are one
    // thread each and the destroyer excludes both).
    uint64_t NextSeq = 0;
    uint64_t Offered = 0;  // frames handed to CanTransmit, markers included
    uint64_t Queued = 0;   // of them taken, markers included
    uint64_t LeftAtDestroy = 0;  // queued frames that went with a destroyed device
    uint64_t Read = 0;           // frames read, markers included
    int64_t LastN = -1;          // last sequence number read
    uint64_t Bad = 0;            // frames read that no adapter sent
    bool RxMarkerSeen = false;
    StressTally Retired;         // counts of destroyed devices
    uint64_t LinkEnds = 0;       // closes, hang-ups, destructions

    // Adapter side (its line hook; the thread of the adapter).
    std::mutex SeenLock;
    uint64_t Seen = 0;
    int64_t LastSeenSeq = -1;
    uint64_t SeenBad = 0;
    // Lines begun but cut: a write that failed half-way leaves a piece of a
    // line that the next line completes. Each is a counted drop.
    uint64_t SeenCut = 0;
    bool TxMarkerSeen = false;
};

inline CanMsg TxFrame(int unit, uint64_t seq)
{
    CanMsg m{};
    m.Id = (uint32_t(unit) << 24) | uint32_t(seq & 0xFFFFFF);
    m.Flags = CAN_FLAG_EFF | 8;
    for (int i = 0; i < 8; ++i)
        m.Data[i] = uint8_t(seq >> (56 - 8 * i));
    return m;
}

// A frame line the adapter received: the unit's next frame, in order.
inline void SeeLine(Unit &u, const std::string &line)
{
    if (line.empty() || line[0] != 'T')
        return;
    unsigned id = 0;
    unsigned long long seq = 0;
    char len = 0;
    std::lock_guard<std::mutex> g(u.SeenLock);
    if (line.size() != 26 || std::sscanf(line.c_str(), "T%8x%c%16llx", &id, &len, &seq) != 3 || len != '8') {
        ++u.SeenCut;
        return;
    }
    if ((id >> 24) != unsigned(u.Id) || (id & 0xFFFFFF) != (seq & 0xFFFFFF)) {
        ++u.SeenBad;
        return;
    }
    if (seq == kTxMarkerSeq) {
        u.TxMarkerSeen = true;
        return;
    }
    if (int64_t(seq) <= u.LastSeenSeq)
        ++u.SeenBad;  // repeated or out of order
    u.LastSeenSeq = int64_t(seq);
    ++u.Seen;
}

// Frames read from the unit's receive FIFO: the adapter's traffic in order.
inline void TakeFrames(Unit &u, const CanMsg *m, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        ++u.Read;
        if ((m[i].Flags & CAN_FLAG_EFF) && m[i].Id == kRxMarkerId) {
            u.RxMarkerSeen = true;
            continue;
        }
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k)
            v = (v << 8) | m[i].Data[k];
        bool ok = (m[i].Flags & (CAN_FLAG_EFF | CAN_FLAG_RTR | CAN_FLAG_LEN_MASK)) == 8 &&
                  m[i].Id == uint32_t(v % 0x800) && int64_t(v) > u.LastN;
        if (!ok)
            ++u.Bad;
        u.LastN = int64_t(v);
    }
}

// Reads the receive FIFO of an existing device until it is empty.
inline void Drain(Unit &u)
{
    CanMsg buf[64];
    int32_t n;
    while ((n = CanReceive(u.Index, buf, 64)) > 0)
        TakeFrames(u, buf, n);
}

class Run {
public:
    Run(std::vector<Unit> &units, StressProbe probe) : units_(units), probe_(probe) {}

    void Busy(int seconds)
    {
        std::vector<std::thread> threads;
        for (Unit &u : units_) {
            threads.emplace_back([&] { Transmitter(u); });
            threads.emplace_back([&] { Reader(u); });
        }
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this, i] { Modes(uint32_t(i + 1)); });
        threads.emplace_back([this] { Lifecycle(); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end && !failed_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop_.store(true);
        for (auto &t : threads)
            t.join();
    }

    // Brings every device back to a running bus, lets what is on its way in
    // both directions arrive, and closes it.
    void Settle(Unit &u)
    {
        u.Sim->StopTraffic();
        if (!u.Sim->Connected()) {
            ASSERT_TRUE(u.Sim->Reconnect()) << u.Sim->Error();
        }
        if (!u.Exists) {
            ASSERT_NO_FATAL_FAILURE(Create(u));
        }
        ASSERT_TRUE(WaitUntil([&] { return OpenAndStart(u); })) << "unit " << u.Id;
        u.LinkEnds += 2;  // this open and the close at the end

        // Written after every frame queued before it: once the adapter has
        // it, everything else was written or counted.
        CanMsg marker = TxFrame(u.Id, kTxMarkerSeq);
        ASSERT_TRUE(WaitUntil([&] {
            ++u.Offered;
            return CanTransmit(u.Index, &marker, 1) == 1;
        }));
        ++u.Queued;
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(u.SeenLock);
            return u.TxMarkerSeen;
        })) << "unit " << u.Id;

        // Sent after the rest of the traffic: once it is read, everything
        // the adapter sent before was decoded. A marker that a full FIFO
        // dropped is counted like any frame; another follows.
        auto next = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil([&] {
            if (std::chrono::steady_clock::now() >= next) {
                u.Sim->Inject("T1FFFFFFF0");
                next += std::chrono::seconds(2);
            }
            Drain(u);
            return u.RxMarkerSeen;
        })) << "unit " << u.Id;
        EXPECT_EQ(CanDeviceClose(u.Index), 0);
        Drain(u);
    }

    // The equations of the header comment, for one unit.
    void Account(Unit &u)
    {
        SCOPED_TRACE("unit " + std::to_string(u.Id));
        StressTally t = u.Retired;
        StressTally live;
        bool exact = probe_ != nullptr && probe_(u.Index, &live);
        EXPECT_EQ(exact, probe_ != nullptr);
        t.Add(live);
        uint64_t left = u.LeftAtDestroy + uint64_t(CanTransmitGetCount(u.Index));
        uint64_t sent = u.Sim->FramesSent();
        std::lock_guard<std::mutex> g(u.SeenLock);

        EXPECT_EQ(u.Bad, 0u) << "frames read out of order, repeated or altered";
        EXPECT_EQ(u.SeenBad, 0u) << "frames reached the adapter out of order, repeated or altered";
        EXPECT_GT(u.Read, 0u);
        EXPECT_GT(u.Seen, 0u);
        EXPECT_EQ(CanReceiveGetCount(u.Index), 0);
        using ull = unsigned long long;
        std::printf("unit %d: adapter sent %llu, application read %llu; application queued %llu, adapter saw %llu,"
                    " %llu went with destroyed devices; %llu link ends\n",
                    u.Id, ull(sent), ull(u.Read), ull(u.Queued), ull(u.Seen), ull(left), ull(u.LinkEnds));
        if (exact)
            std::printf("unit %d: device decoded %llu, receive FIFO dropped %llu, cleared %llu;"
                        " device wrote %llu, transmit FIFO dropped %llu, cleared %llu\n",
                        u.Id, ull(t.Decoded), ull(t.RxDropped), ull(t.RxCleared), ull(t.Written),
                        ull(t.TxDropped), ull(t.TxCleared));

        // The markers are frames like the others here. A transmit FIFO's
        // drops are the frames it refused (CanTransmit's result told the
        // application) and the frames whose write failed.
        uint64_t seen = u.Seen + (u.TxMarkerSeen ? 1 : 0);
        if (exact) {
            EXPECT_EQ(t.Decoded, u.Read + t.RxDropped + t.RxCleared);
            EXPECT_LE(t.Decoded, sent);
            EXPECT_LE(sent - t.Decoded, (u.LinkEnds + 1) * kLinkEndLossBound) << "lost in the tty";
            EXPECT_EQ(u.Offered, t.Written + t.TxDropped + t.TxCleared + left);
            ASSERT_GE(t.TxDropped, u.Offered - u.Queued);
            uint64_t failedWrites = t.TxDropped - (u.Offered - u.Queued);
            EXPECT_LE(u.SeenCut, failedWrites);
            EXPECT_LE(seen, t.Written);
            EXPECT_LE(t.Written - seen, (u.LinkEnds + 1) * kLinkEndLossBound) << "lost in the tty";
        } else {
            EXPECT_LE(u.Read, sent);
            EXPECT_LE(seen + left, u.Queued);
        }
    }

    bool Failed() const { return failed_.load(); }

    void Create(Unit &u)
    {
        uint32_t index = CAN_INDEX_INVALID;
        ASSERT_EQ(CanExCreateDevice(&index, u.Options.c_str()), 0);
        u.Index = index;
        u.Exists = true;
    }

    // Opens the device and starts its bus; false when the adapter is not
    // there (yet) or did not answer.
    static bool OpenAndStart(Unit &u)
    {
        return CanDeviceOpen(u.Index, "") == 0 && CanSetMode(u.Index, OP_CAN_START, CAN_CMD_NONE) == 0;
    }

private:
    void Fail(const std::string &what)
    {
        ADD_FAILURE() << what;
        failed_.store(true);
    }

    static void Pause(std::mt19937 &rng, int maxMs)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % uint32_t(maxMs + 1)));
    }

    void Transmitter(Unit &u)
    {
        std::mt19937 rng(uint32_t(u.Id) * 7 + 1);
        while (!stop_.load()) {
            {
                std::shared_lock<std::shared_mutex> life(u.Life);
                if (u.Exists) {
                    CanMsg batch[8];
                    int32_t k = int32_t(rng() % 8) + 1;
                    for (int32_t i = 0; i < k; ++i)
                        batch[i] = TxFrame(u.Id, u.NextSeq + uint64_t(i));
                    int32_t r = CanTransmit(u.Index, batch, k);
                    u.Offered += uint64_t(k);
                    if (r > k)
                        Fail("CanTransmit took more frames than given");
                    if (r > 0) {
                        u.Queued += uint64_t(r);
                        u.NextSeq += uint64_t(r);
                    }
                }
            }
            Pause(rng, 2);
        }
    }

    void Reader(Unit &u)
    {
        std::mt19937 rng(uint32_t(u.Id) * 7 + 2);
        CanMsg buf[32];
        while (!stop_.load()) {
            {
                std::shared_lock<std::shared_mutex> life(u.Life);
                if (u.Exists) {
                    int32_t n = CanReceive(u.Index, buf, 32);
                    if (n > 32)
                        Fail("CanReceive wrote beyond the count");
                    if (n > 0)
                        TakeFrames(u, buf, n);
                }
            }
            // Now and then too slow for the adapter, so the FIFO overflows.
            Pause(rng, rng() % 3 == 0 ? 60 : 3);
        }
    }

    void Modes(uint32_t seed)
    {
        std::mt19937 rng(seed * 101);
        static const uint16_t kSpeeds[] = {125, 250, 500};
        while (!stop_.load()) {
            Unit &u = units_[rng() % units_.size()];
            {
                std::shared_lock<std::shared_mutex> life(u.Life);
                if (u.Exists) {
                    CanDeviceStatus st{};
                    switch (rng() % 8) {
                    case 0:
                    case 1:
                    case 2: {
                        // Clearing FIFOs now and then; mostly the overrun
                        // records only, so that most frames stay to be read.
                        uint16_t bits = uint16_t(rng() % 16);
                        if (rng() % 4 != 0)
                            bits &= CAN_CMD_RXD_OVR_CLEAR | CAN_CMD_TXD_OVR_CLEAR;
                        int32_t r = CanSetMode(u.Index, uint8_t(rng() % 6), bits);
                        if (r != 0 && r != -1 && r != ERR_SYSCALL && r != ERR_MAIN_THREAD_BUSY)
                            Fail("CanSetMode: " + std::to_string(r));
                        break;
                    }
                    case 3:
                        CanGetDeviceStatus(u.Index, &st);
                        if (st.DrvStatus < CAN_DRV_INIT || st.DrvStatus > CAN_DRV_CAN_RUN)
                            Fail("DrvStatus " + std::to_string(st.DrvStatus));
                        break;
                    case 4:
                        if (CanReceiveGetCount(u.Index) > int32_t(kRxFifo) ||
                            CanTransmitGetCount(u.Index) > int32_t(kTxFifo))
                            Fail("a FIFO holds more than its size");
                        break;
                    case 5:
                        CanSetSpeed(u.Index, kSpeeds[rng() % 3]);
                        break;
                    case 6:
                        if (rng() % 4 != 0)
                            break;
                        if (rng() % 4 == 0)
                            CanReceiveClear(u.Index);
                        else
                            CanTransmitClear(u.Index);
                        break;
                    default: {
                        uint32_t v = 0;
                        CanExGetAsULong(u.Index, "CanTxDFifoSize", &v);
                        if (v != kTxFifo)
                            Fail("CanTxDFifoSize " + std::to_string(v));
                        break;
                    }
                    }
                }
            }
            Pause(rng, 4);
        }
    }

    void Lifecycle()
    {
        std::mt19937 rng(4711);
        while (!stop_.load()) {
            Unit &u = units_[rng() % units_.size()];
            switch (rng() % 3) {
            case 0: {  // close and open again
                std::shared_lock<std::shared_mutex> life(u.Life);
                if (!u.Exists)
                    break;
                CanDeviceClose(u.Index);
                ++u.LinkEnds;
                if (u.Sim->Connected())
                    OpenAndStart(u);
                break;
            }
            case 1: {  // the adapter hangs up and comes back
                std::shared_lock<std::shared_mutex> life(u.Life);
                u.Sim->Disconnect();
                ++u.LinkEnds;
                // A running device notices at once; a stopped one does not
                // look at its link until its next command.
                if (u.Exists && !WaitUntil([&] {
                        CanDeviceStatus st{};
                        CanGetDeviceStatus(u.Index, &st);
                        return st.DrvStatus != CAN_DRV_CAN_RUN;
                    }))
                    Fail("the running device did not notice the hang-up");
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
                if (!u.Sim->Reconnect())
                    Fail("reconnect: " + u.Sim->Error());
                if (u.Exists)
                    OpenAndStart(u);
                break;
            }
            default: {  // destroyed and created again
                std::unique_lock<std::shared_mutex> life(u.Life);
                if (u.Exists) {
                    // Closed first, the device holds still: what its FIFOs
                    // hold now is what goes with it.
                    CanDeviceClose(u.Index);
                    ++u.LinkEnds;
                    Drain(u);
                    StressTally t;
                    if (probe_ != nullptr && !probe_(u.Index, &t))
                        Fail("the probe cannot read the device's counts");
                    u.Retired.Add(t);
                    u.LeftAtDestroy += uint64_t(CanTransmitGetCount(u.Index));
                    uint32_t index = u.Index;
                    if (CanExDestroyDevice(&index) != 0 || index != CAN_INDEX_INVALID)
                        Fail("CanExDestroyDevice");
                    u.Exists = false;
                }
                life.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
                life.lock();
                uint32_t index = CAN_INDEX_INVALID;
                if (CanExCreateDevice(&index, u.Options.c_str()) != 0) {
                    Fail("CanExCreateDevice");
                    break;
                }
                u.Index = index;
                u.Exists = true;
                if (u.Sim->Connected())
                    OpenAndStart(u);
                break;
            }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
        }
    }

    std::vector<Unit> &units_;
    StressProbe probe_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
};

}  // namespace stress

// Callbacks run on the call thread all along; they only count.
inline std::atomic<uint64_t> &StressCallbacks()
{
    static std::atomic<uint64_t> calls{0};
    return calls;
}
inline void ZEP_CALL StressRx(uint32_t, CanMsg *, int32_t) { StressCallbacks().fetch_add(1); }
inline void ZEP_CALL StressStatus(uint32_t, CanDeviceStatus *) { StressCallbacks().fetch_add(1); }
inline void ZEP_CALL StressPnp(uint32_t, int32_t) { StressCallbacks().fetch_add(1); }

// The whole run on a fixture of the API tests.
inline void RunStress(std::vector<std::unique_ptr<SimAdapter>> &sims, const std::string &dir, StressProbe probe)
{
    ASSERT_EQ(CanExInitDriver("CanCallThread=1;MinEventSleepTime=1"), 0);
    CanSetRxEventCallback(StressRx);
    CanSetStatusEventCallback(StressStatus);
    CanSetPnPEventCallback(StressPnp);
    CanSetEvents(CAN_EVENT_RX | CAN_EVENT_STATUS | CAN_EVENT_PNP);

    std::vector<stress::Unit> units(stress::kDevices);
    // The adapters' hooks refer to the units: the adapters stop first.
    struct StopSims {
        std::vector<std::unique_ptr<SimAdapter>> &sims;
        ~StopSims()
        {
            for (auto &sim : sims)
                sim->Stop();
        }
    } stopSims{sims};
    for (int i = 0; i < stress::kDevices; ++i) {
        stress::Unit &u = units[size_t(i)];
        u.Id = i + 1;
        SimOptions options;
        options.ack = true;
        options.record = false;
        options.link = dir + "/adapter" + std::to_string(i);
        sims.push_back(std::make_unique<SimAdapter>(options));
        u.Sim = sims.back().get();
        u.Sim->SetLineHook([&u](const std::string &line) { stress::SeeLine(u, line); });
        ASSERT_TRUE(u.Sim->Start()) << u.Sim->Error();
        u.Options = "ComDrvType=0;DeviceName=" + options.link + ";CanRxDFifoSize=" +
                    std::to_string(stress::kRxFifo) + ";CanTxDFifoSize=" + std::to_string(stress::kTxFifo);
    }
    stress::Run run(units, probe);
    for (stress::Unit &u : units) {
        ASSERT_NO_FATAL_FAILURE(run.Create(u));
        ASSERT_TRUE(stress::Run::OpenAndStart(u));
        u.Sim->StartTraffic(stress::kTrafficRate);
    }

    run.Busy(stress::Seconds());
    ASSERT_FALSE(run.Failed());
    for (stress::Unit &u : units)
        ASSERT_NO_FATAL_FAILURE(run.Settle(u));
    for (stress::Unit &u : units)
        run.Account(u);
    EXPECT_GT(StressCallbacks().load(), 0u);
    CanDownDriver();
}
