// One device thread routing frames while application threads read, count,
// rebind and delete FIFOs and filter objects. Meant to run under the
// sanitizer builds: every shared word must be reached without a data race,
// and no reader may touch a FIFO that another thread deletes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/event.h"
#include "core/fifo.h"
#include "core/filter.h"
#include "core/route.h"
#include "core_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t SeqOf(const CanMsg &m)
{
    uint32_t s;
    std::memcpy(&s, m.Data, 4);
    return s;
}

class RouteConcurrency : public CoreRoot {
protected:
    void SetUp() override
    {
        CoreRoot::SetUp();
        dev = AddDevice();
    }
    // Routes n frames carrying their sequence number, then sets done.
    void Route(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            CanMsg m = Msg(i & 0x7FF, 8);
            std::memcpy(m.Data, &i, 4);
            RouteFrame(dev, &m);
        }
        done.store(true);
    }
    uint32_t dev = 0;
    std::atomic<bool> done{false};
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
};

// Every frame reaches the FIFOs exactly once and in order, while the
// readers share a FIFO, others wait on its event, and side threads poke at
// counts, overrun flags, channel masks, filters and a FIFO that comes and goes.
TEST_F(RouteConcurrency, FramesArriveOnceAndInOrder)
{
    constexpr uint32_t kFrames = 40000;
    const uint32_t shared = 0x00A00000, waited = 0x00B00000, churn = 0x00C00000, toggled = 0x00D00000;
    CanFifo *a = FifoCreate(shared, kFrames);
    CanFifo *b = FifoCreate(waited, kFrames);
    CanFifo *t = FifoCreate(toggled, 4);
    ASSERT_TRUE(a && b && t);
    FifoSetChannelMask(a, ChannelMaskOf(dev));
    FifoSetChannelMask(b, ChannelMaskOf(dev));
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFF);
    ASSERT_EQ(CanObjBindEvent(waited, ev, 0x4), 0);
    CanFilter pass{0, 0, FILTER_ENABLE | FILTER_PASS, 0, 0};
    ASSERT_EQ(FilterSet(INDEX_FILTER | 1, &pass), 0);

    std::vector<uint32_t> gotA[2];
    std::atomic<uint32_t> takenA{0};
    auto readShared = [&](std::vector<uint32_t> *got, int32_t chunk) {
        CanMsg buf[64];
        while (takenA.load() < kFrames && Clock::now() < deadline) {
            int32_t n = CanObjRead(shared, buf, chunk);
            ASSERT_GE(n, 0);
            for (int32_t i = 0; i < n; ++i) got->push_back(SeqOf(buf[i]));
            takenA.fetch_add(uint32_t(n));
            if (n == 0) std::this_thread::yield();
        }
    };
    std::vector<uint32_t> gotB;
    auto readWaited = [&] {
        CanMsg buf[64];
        while (gotB.size() < kFrames && Clock::now() < deadline) {
            EventWait(ev, 20);
            int32_t n;
            while ((n = FifoGetByIndex(waited, buf, 64)) > 0)
                for (int32_t i = 0; i < n; ++i) gotB.push_back(SeqOf(buf[i]));
        }
    };
    std::atomic<bool> stop{false};
    auto poke = [&] {
        CanMsg m;
        uint32_t i = 0;
        while (!stop.load()) {
            EXPECT_GE(CanObjCount(shared), 0);
            FifoResetOverrun(toggled);
            FifoChangeChannelMask(toggled, (i & 1) ? ChannelMaskOf(dev) : 0, (i & 1) ? 0 : ChannelMaskOf(dev));
            CanObjRead(toggled, &m, 1);
            CanObjRead(INDEX_FILTER | 1, &m, 1);
            FilterSet(INDEX_FILTER | 1, &pass);
            ++i;
        }
    };
    auto churnFifo = [&] {
        while (!stop.load()) {
            CanFifo *c = FifoCreate(churn, 16);
            if (c) FifoSetChannelMask(c, ChannelMaskOf(dev));
            std::this_thread::yield();
            FifoDelete(churn);
        }
    };
    auto readChurn = [&] {
        CanMsg buf[16];
        while (!stop.load()) {
            int32_t n = CanObjRead(churn, buf, 16);
            EXPECT_TRUE(n == -1 || (n >= 0 && n <= 16));
            CanObjCount(churn);
            CanObjClear(churn);
        }
    };

    std::thread r1(readShared, &gotA[0], 7), r2(readShared, &gotA[1], 64), r3(readWaited);
    std::thread p(poke), c(churnFifo), rc(readChurn);
    std::thread router([&] { Route(kFrames); });
    router.join();
    r1.join();
    r2.join();
    r3.join();
    stop.store(true);
    p.join();
    c.join();
    rc.join();

    for (const auto &got : gotA) EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    std::vector<uint32_t> all(gotA[0]);
    all.insert(all.end(), gotA[1].begin(), gotA[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(all[i], i);
    ASSERT_EQ(gotB.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(gotB[i], i);
    EXPECT_EQ(a->Overrun.load(), 0);

    ObjRootDestroy();
    EventDestroy(&ev);
}

// A small FIFO overflows all the time: readers still see each frame at most
// once and in order, and the overrun is recorded.
TEST_F(RouteConcurrency, OverflowingFifoStaysConsistent)
{
    constexpr uint32_t kFrames = 40000;
    CanFifo *small = FifoCreate(dev, 8);
    ASSERT_NE(small, nullptr);
    FifoSetChannelMask(small, ChannelMaskOf(dev));
    std::vector<uint32_t> got[2];
    auto reader = [&](std::vector<uint32_t> *out) {
        CanMsg buf[5];
        while (Clock::now() < deadline) {
            bool finished = done.load();
            int32_t n = CanObjRead(dev, buf, 5);
            ASSERT_GE(n, 0);
            for (int32_t i = 0; i < n; ++i) out->push_back(SeqOf(buf[i]));
            if (finished && FifoCount(small) == 0) break;
        }
    };
    std::thread r1(reader, &got[0]), r2(reader, &got[1]);
    Route(kFrames);
    r1.join();
    r2.join();
    std::vector<uint32_t> all(got[0]);
    all.insert(all.end(), got[1].begin(), got[1].end());
    for (const auto &g : got) EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a frame was read twice";
    EXPECT_LE(all.size(), kFrames);
    if (all.size() < kFrames) {
        EXPECT_EQ(small->Overrun.load(), 1);
    }
}

}  // namespace
