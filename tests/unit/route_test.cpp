// Filter objects and the routing of received frames into filters and FIFOs.
#include "core/route.h"

#include "core/event.h"
#include "core/fifo.h"
#include "core/filter.h"
#include "core_fixture.h"

namespace {

constexpr uint32_t EN = FILTER_ENABLE, PASS = FILTER_PASS;
constexpr uint32_t FEFF = FILTER_EFF, FRTR = FILTER_RTR;
constexpr uint32_t RANGE = FILTER_MODE_RANGE, SINGLE = FILTER_MODE_SINGLE;

// Builds a CanFilter from mask, code and flags, and fills the two trailing words with non-zero
// patterns so a test can check that FilterSet carries them unchanged.
CanFilter Filter(uint32_t flags, uint32_t mask, uint32_t code)
{
    return CanFilter{mask, code, flags, 0xAAAA5555u, 0x12345678u};
}

// In mask mode the id matches when its masked bits equal the code: mask 0x7F0 with code 0x120
// takes 0x120 to 0x12F. In range mode the code is the lower and the mask the upper bound, both
// inclusive. Single mode compares only against the code. Mode 0x300 takes nothing, and the EFF and
// RTR bits of filter and frame must agree.
TEST(FilterMatch, ModesAndFormat)
{
    struct Case {
        const char *name;
        CanFilter filter;
        uint32_t id, msgFlags;
        bool match;
    } cases[] = {
        {"mask low end", Filter(EN, 0x7F0, 0x120), 0x120, 0, true},
        {"mask high end", Filter(EN, 0x7F0, 0x120), 0x12F, 0, true},
        {"mask below", Filter(EN, 0x7F0, 0x120), 0x11F, 0, false},
        {"mask above", Filter(EN, 0x7F0, 0x120), 0x130, 0, false},
        {"range lower bound", Filter(EN | RANGE, 0x1FF, 0x100), 0x100, 0, true},
        {"range upper bound", Filter(EN | RANGE, 0x1FF, 0x100), 0x1FF, 0, true},
        {"range beyond", Filter(EN | RANGE, 0x1FF, 0x100), 0x200, 0, false},
        {"range below", Filter(EN | RANGE, 0x1FF, 0x100), 0x0FF, 0, false},
        {"single", Filter(EN | SINGLE, 0xFFFF, 0x123), 0x123, 0, true},
        {"single other", Filter(EN | SINGLE, 0x0, 0x123), 0x124, 0, false},
        {"mode 3 takes nothing", Filter(EN | 0x300, 0, 0), 0x0, 0, false},
        {"disabled", Filter(SINGLE, 0, 0x123), 0x123, 0, false},
        {"std filter never takes EFF", Filter(EN, 0, 0), 0x123, CAN_FLAG_EFF, false},
        {"EFF filter takes EFF", Filter(EN | FEFF, 0x1FFFFFFF, 0x18FF0001), 0x18FF0001, CAN_FLAG_EFF | 8, true},
        {"EFF filter ignores STD", Filter(EN | FEFF, 0, 0), 0x1, 0, false},
        {"data filter ignores RTR", Filter(EN, 0, 0), 0x1, CAN_FLAG_RTR, false},
        {"RTR filter takes RTR", Filter(EN | FRTR, 0, 0), 0x1, CAN_FLAG_RTR | 2, true},
        {"EFF RTR filter", Filter(EN | FEFF | FRTR | SINGLE, 0, 0x5), 0x5, CAN_FLAG_EFF | CAN_FLAG_RTR, true},
        {"source bits do not count", Filter(EN | SINGLE, 0, 0x7), 0x7, 0x2300, true},
    };
    // Each case builds its frame with the fixture's Msg and names itself on failure.
    for (const auto &c : cases) {
        CanMsg m = Msg(c.id, c.msgFlags);
        EXPECT_EQ(FilterMatches(&c.filter, &m), c.match) << c.name;
    }
}

// Each test starts from a fresh root with three devices, so FIFO and filter indexes never leak
// from one test into the next.
class RouteTest : public CoreRoot {
protected:
    void SetUp() override
    {
        CoreRoot::SetUp();
        dev0 = AddDevice();
        dev1 = AddDevice();
        dev2 = AddDevice();
    }
    // Creates a FIFO of the given size at the index and binds it to the channels in the mask.
    CanFifo *Fifo(uint32_t index, uint32_t mask, uint32_t size = 16)
    {
        CanFifo *f = FifoCreate(index, size);
        EXPECT_NE(f, nullptr);
        FifoSetChannelMask(f, mask);
        return f;
    }
    uint32_t dev0 = 0, dev1 = 0, dev2 = 0;
};

// Routing writes the source device into the caller's frame before copying it, so only FIFOs whose
// mask covers that device receive it. The TX FIFO, with mask 0, stays empty.
TEST_F(RouteTest, FramesReachFifosByChannelMaskWithSource)
{
    CanFifo *rx0 = Fifo(dev0, ChannelMaskOf(dev0));
    CanFifo *rx2 = Fifo(dev2, ChannelMaskOf(dev2));
    CanFifo *both = Fifo(0x00500000, ChannelMaskOf(dev0) | ChannelMaskOf(dev2));
    CanFifo *tx0 = Fifo(dev0 | INDEX_TX, 0);

    CanMsg m = Msg(0x321, 0x00FF0000 | 2);  // foreign bits above Source pass unchanged
    m.Data[0] = 0x42;
    ASSERT_EQ(RouteFrame(dev2, &m), 0);
    EXPECT_EQ((m.Flags & CAN_FLAG_SOURCE_MASK) >> CAN_FLAG_SOURCE_SHIFT, 0x20u);
    EXPECT_EQ(FifoCount(rx0), 0);
    EXPECT_EQ(FifoCount(tx0), 0);
    EXPECT_EQ(FifoCount(rx2), 1);
    EXPECT_EQ(FifoCount(both), 1);
    CanMsg out{};
    ASSERT_EQ(CanObjRead(0x00500000, &out, 1), 1);
    // The FIFO's copy equals the caller's frame byte for byte, which shows the source was stamped
    // into the caller's frame itself.
    EXPECT_EQ(std::memcmp(&out, &m, sizeof m), 0);
    EXPECT_EQ(out.Flags, 0x00FF2002u);

    CanMsg n = Msg(0x1, 0x2300);  // a stale Source is replaced
    ASSERT_EQ(RouteFrame(dev0, &n), 0);
    // The stale 0x23 in the source field is replaced by dev0's 0, and the low bits are left as
    // they were.
    EXPECT_EQ(n.Flags, 0x0000u);
    EXPECT_EQ(FifoCount(rx0), 1);
    EXPECT_EQ(FifoCount(both), 1);
    EXPECT_EQ(FifoCount(rx2), 1);
}

// A batch routed under one hold must end where routing its frames one by
// one ends: the same frames, in the same order, in every FIFO, the same
// overruns, and the FIFO signalled. Filters consume some frames, let others
// pass, and one FIFO fills up within the batch.
TEST_F(RouteTest, ABatchEndsWhereFrameByFrameRoutingEnds)
{
    CanFilter take = Filter(EN | RANGE, 0x1FF, 0x100);  // consumes 0x100..0x1FF
    CanFilter pass = Filter(EN | PASS | SINGLE, 0, 0x005);
    ASSERT_EQ(FilterSet(INDEX_FILTER | 1, &take), 0);
    ASSERT_EQ(FilterSet(INDEX_FILTER | 2, &pass), 0);
    // The same layout for each of two devices: its own FIFO and a small one.
    CanFifo *batched[2] = {Fifo(dev0, ChannelMaskOf(dev0), 64), Fifo(0x00A00000, ChannelMaskOf(dev0), 7)};
    // These FIFOs mirror the batched pair but are bound to dev1, so the one-by-one routing below
    // reaches only them.
    CanFifo *single[2] = {Fifo(dev1, ChannelMaskOf(dev1), 64), Fifo(0x00B00000, ChannelMaskOf(dev1), 7)};
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFF);
    // Distinct bits per FIFO let a single wait show that both FIFOs were signalled: 0x1 | 0x2 =
    // 0x3.
    ObjBindEvent(&batched[0]->Node, ev, 0x1);
    ObjBindEvent(&batched[1]->Node, ev, 0x2);

    // The range filter consumes 0x100, 0x1FF, 0x150, 0x101 and 0x1AA. The ten others, including
    // both 0x005 frames that the passing filter lets through, reach the FIFOs. The 64-slot FIFO
    // keeps all ten, while the 7-slot one keeps seven and loses three.
    const uint32_t ids[] = {0x100, 0x001, 0x002, 0x1FF, 0x150, 0x005, 0x003, 0x101,
                            0x004, 0x006, 0x007, 0x005, 0x008, 0x009, 0x1AA};
    constexpr uint32_t kCount = sizeof ids / sizeof ids[0];
    CanMsg frames[kCount];
    for (uint32_t i = 0; i < kCount; ++i) {
        frames[i] = Msg(ids[i], 1);
        frames[i].Data[0] = static_cast<uint8_t>(i);
    }
    // The batch reports any loss through one flag, so the per-frame flags below are ORed before
    // they are compared with it.
    int32_t overrun = 0;
    ASSERT_EQ(RouteFrames(dev0, frames, kCount, &overrun), 0);
    EXPECT_EQ(overrun, 1) << "the small FIFO had no room for all";
    EXPECT_EQ(EventWait(ev, 10), 0x3u) << "both FIFOs signalled";
    int32_t anyOverrun = 0;
    // Data[0] carries the position, so the comparison below also catches frames that arrive in the
    // wrong order.
    for (uint32_t i = 0; i < kCount; ++i) {
        CanMsg m = Msg(ids[i], 1);
        m.Data[0] = static_cast<uint8_t>(i);
        int32_t one = 0;
        ASSERT_EQ(RouteFrame(dev1, &m, &one), 0);
        anyOverrun |= one;
    }
    EXPECT_EQ(anyOverrun, overrun);
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(batched[f]->State.load(), single[f]->State.load());
        EXPECT_EQ(batched[f]->Overrun.load(), single[f]->Overrun.load());
        CanMsg a[64], b[64];
        int32_t na = FifoGet(batched[f], a, 64);
        ASSERT_EQ(na, FifoGet(single[f], b, 64));
        for (int32_t i = 0; i < na; ++i) {
            EXPECT_EQ(a[i].Id, b[i].Id) << i;
            EXPECT_EQ(a[i].Data[0], b[i].Data[0]) << i;
        }
    }
    EventDestroy(&ev);
}

TEST_F(RouteTest, EmptySlotOrNoRootDropsTheFrame)
{
    CanFifo *all = Fifo(0x00500000, 0xFFFFFFFF);
    CanMsg m = Msg(0x10);
    // Seeding the out-value with 7 proves that RouteFrame writes 0 rather than leaving it
    // untouched.
    int32_t overrun = 7;
    // 0x00900000 names no device, so the frame is dropped with -1, yet its source field is still
    // stamped with 0x90.
    EXPECT_EQ(RouteFrame(0x00900000, &m, &overrun), -1);
    EXPECT_EQ(overrun, 0) << "a frame that found no device is no FIFO overrun";
    EXPECT_EQ((m.Flags & CAN_FLAG_SOURCE_MASK) >> CAN_FLAG_SOURCE_SHIFT, 0x90u);
    EXPECT_EQ(FifoCount(all), 0);
    // Once the root is gone, even a real device's frame has nowhere to go.
    ObjRootDestroy();
    EXPECT_EQ(RouteFrame(dev0, &m), -1);
}

TEST_F(RouteTest, FullFifoKeepsOldFramesAndIsSignalled)
{
    // Two slots: frames 1 and 2 fill them, and frame 3 is the one lost, so the oldest frames are
    // kept.
    CanFifo *rx = Fifo(dev0, ChannelMaskOf(dev0), 2);
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFF);
    ObjBindEvent(&rx->Node, ev, 0x10);
    // The caller learns of the loss; filling the last slot is none.
    const int32_t lost[] = {0, 0, 1};
    for (uint32_t id = 1; id <= 3; ++id) {
        CanMsg m = Msg(id);
        int32_t overrun = -1;
        EXPECT_EQ(RouteFrame(dev0, &m, &overrun), 0);
        EXPECT_EQ(overrun, lost[id - 1]) << id;
    }
    EXPECT_EQ(EventWait(ev, 1000), 0x10u);
    EXPECT_EQ(rx->Overrun.load(), 1);
    CanMsg out[3];
    ASSERT_EQ(FifoGet(rx, out, 3), 2);
    EXPECT_EQ(out[0].Id, 1u);
    EXPECT_EQ(out[1].Id, 2u);
    // Three routed frames still put the FIFO in the ready queue only once.
    EXPECT_EQ(ObjTakeReady(ObjRootFifos()), &rx->Node);
    EXPECT_EQ(ObjTakeReady(ObjRootFifos()), nullptr);
    // The FIFO is unbound first, so it no longer names the event when the event is destroyed.
    ObjBindEvent(&rx->Node, nullptr, 0);
    EventDestroy(&ev);
}

TEST_F(RouteTest, AFullFifoReportsTheLossWhateverElseTookTheFrame)
{
    // A one-slot FIFO is full after the first frame, while the 16-slot FIFO on the same channel
    // still has room.
    CanFifo *full = Fifo(dev0, ChannelMaskOf(dev0), 1);
    CanFifo *roomy = Fifo(0x00500000, ChannelMaskOf(dev0));
    CanMsg first = Msg(0x1);
    ASSERT_EQ(RouteFrame(dev0, &first), 0);
    ASSERT_EQ(FifoCount(full), 1);

    CanMsg m = Msg(0x2);
    int32_t overrun = -1;
    EXPECT_EQ(RouteFrame(dev0, &m, &overrun), 0);
    EXPECT_EQ(overrun, 1) << "another FIFO with room does not make up for the loss";
    EXPECT_EQ(FifoCount(roomy), 2);

    CanFilter take = Filter(EN | SINGLE, 0, 0x77);
    ASSERT_EQ(FilterSet(INDEX_FILTER | 1, &take), 0);
    CanMsg kept = Msg(0x77);
    EXPECT_EQ(RouteFrame(dev0, &kept, &overrun), 0);
    // The filter consumes 0x77 before any FIFO is tried, so no overrun can arise from it.
    EXPECT_EQ(overrun, 0) << "a frame a filter consumes never meets the full FIFO";

    CanMsg other = Msg(0x3);
    EXPECT_EQ(RouteFrame(dev1, &other, &overrun), 0);
    EXPECT_EQ(overrun, 0) << "the full FIFO is not bound to that channel";
}

TEST_F(RouteTest, RoutingAfterAReadyFifoIsDeleted)
{
    CanFifo *keep = Fifo(dev0, ChannelMaskOf(dev0));
    Fifo(0x00500000, ChannelMaskOf(dev1));
    CanMsg m = Msg(0x1);
    // Routing from dev1 puts only the second FIFO into the ready queue.
    RouteFrame(dev1, &m);  // the second FIFO is now last in the ready queue
    ASSERT_EQ(FifoDelete(0x00500000), 0);
    // Routing from dev0 readies the kept FIFO. The queue must hold only that FIFO, with no link
    // left to the deleted node.
    RouteFrame(dev0, &m);  // must not append behind the freed FIFO
    EXPECT_EQ(ObjTakeReady(ObjRootFifos()), &keep->Node);
    EXPECT_EQ(ObjTakeReady(ObjRootFifos()), nullptr);
}

TEST_F(RouteTest, ConsumingAndPassingFilters)
{
    struct Case {
        const char *name;
        std::vector<CanFilter> filters;
        uint32_t id;
        // ERR_BUFFER_READ is what a filter that has never matched reports as its count.
        std::vector<int32_t> filterCounts;  // CanObjCount of each filter afterwards
        int32_t fifoCount;
    } cases[] = {
        {"no filter", {}, 0x123, {}, 1},
        {"consumed by the first", {Filter(EN | SINGLE, 0, 0x123), Filter(EN | SINGLE, 0, 0x123)}, 0x123,
         {1, ERR_BUFFER_READ}, 0},
        {"pass reaches the next and the FIFO",
         {Filter(EN | PASS | SINGLE, 0, 0x123), Filter(EN | PASS, 0, 0)}, 0x123, {1, 1}, 1},
        {"pass then consume", {Filter(EN | PASS | SINGLE, 0, 0x123), Filter(EN, 0x700, 0x100)}, 0x123, {1, 1}, 0},
        {"no match", {Filter(EN | SINGLE, 0, 0x124)}, 0x123, {ERR_BUFFER_READ}, 1},
        {"disabled filter", {Filter(SINGLE, 0, 0x123)}, 0x123, {ERR_BUFFER_READ}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The root is rebuilt for each case so that filters from an earlier case cannot take part.
        TearDown();
        SetUp();
        CanFifo *rx = Fifo(dev1, ChannelMaskOf(dev1));
        for (size_t i = 0; i < c.filters.size(); ++i)
            ASSERT_EQ(FilterSet(INDEX_FILTER | uint32_t(i + 1), &c.filters[i]), 0);
        CanMsg m = Msg(c.id, 1);
        ASSERT_EQ(RouteFrame(dev1, &m), 0);
        for (size_t i = 0; i < c.filterCounts.size(); ++i)
            EXPECT_EQ(CanObjCount(INDEX_FILTER | uint32_t(i + 1)), c.filterCounts[i]) << i;
        EXPECT_EQ(FifoCount(rx), c.fifoCount);
    }
}

TEST_F(RouteTest, FilterReadCountsAndRepeatsTheLastFrame)
{
    const uint32_t f = INDEX_FILTER | 7;
    // Range 0 to 0x7FF with standard data frames matches every frame routed here.
    CanFilter flt = Filter(EN | RANGE, 0x7FF, 0);
    ASSERT_EQ(FilterSet(f, &flt), 0);
    CanMsg out{};
    int32_t none = -1;
    EXPECT_EQ(CanObjRead(f, &out, 1, &none), ERR_BUFFER_READ) << "before the first match";
    EXPECT_EQ(none, 0);
    EXPECT_EQ(CanObjCount(f), ERR_BUFFER_READ);

    constexpr uint32_t kFrames = 65537;
    for (uint32_t i = 0; i < kFrames; ++i) {
        CanMsg m = Msg(i & 0x7FF, 1);
        m.Data[0] = uint8_t(i);
        ASSERT_EQ(RouteFrame(dev0, &m), 0);
    }
    // 65537 matches stop at 65535 instead of wrapping.
    EXPECT_EQ(CanObjCount(f), 65535) << "saturates";
    int32_t written = -1;
    // A read returns the match count but writes only the latest frame, even with room for five,
    // and sets the count back to zero.
    EXPECT_EQ(CanObjRead(f, &out, 5, &written), 65535);
    EXPECT_EQ(written, 1);
    // The last frame is number 65536, so its id is 65536 & 0x7FF = 0 and Data[0] is uint8_t(65536)
    // = 0.
    EXPECT_EQ(out.Id, (kFrames - 1) & 0x7FF);
    EXPECT_EQ(out.Data[0], uint8_t(kFrames - 1));
    CanMsg again{};
    // With the count at zero, a read still hands back the same last frame.
    EXPECT_EQ(CanObjRead(f, &again, 1), 0);
    EXPECT_EQ(std::memcmp(&again, &out, sizeof out), 0);

    CanMsg m = Msg(0x5, 0);
    RouteFrame(dev0, &m);
    EXPECT_EQ(CanObjCount(f), 1);
    EXPECT_EQ(CanObjClear(f), 0);
    EXPECT_EQ(CanObjCount(f), 0);
    EXPECT_EQ(CanObjRead(f, &out, 1), 0);
    EXPECT_EQ(out.Id, 0x5u) << "the clear keeps the last frame";

    // A read that offers no room takes nothing.
    RouteFrame(dev0, &m);
    CanMsg guard = Msg(0xBAD);
    // With no room, the read writes nothing, returns 0 rather than the count, and leaves the
    // pending count of 1 in place.
    EXPECT_EQ(CanObjRead(f, &guard, 0, &written), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(guard.Id, 0xBADu);
    EXPECT_EQ(CanObjCount(f), 1);
}

TEST_F(RouteTest, FilterSetReplacesInPlaceAndKeepsOrder)
{
    CanFilter a = Filter(EN | SINGLE, 0, 0x10), b = Filter(EN | SINGLE, 0, 0x20);
    // Filter 2 is created first, and it stays ahead of filter 1 in routing order even after it is
    // replaced.
    ASSERT_EQ(FilterSet(INDEX_FILTER | 2, &a), 0);
    ASSERT_EQ(FilterSet(INDEX_FILTER | 1, &b), 0);
    CanMsg m = Msg(0x10);
    RouteFrame(dev0, &m);
    ASSERT_EQ(CanObjCount(INDEX_FILTER | 2), 1);
    ASSERT_EQ(FilterSet(INDEX_FILTER | 2, &b), 0);  // now also 0x20, before filter 1
    m = Msg(0x20);
    RouteFrame(dev0, &m);
    EXPECT_EQ(CanObjCount(INDEX_FILTER | 2), 2) << "count survives the replacement";
    EXPECT_EQ(CanObjCount(INDEX_FILTER | 1), ERR_BUFFER_READ) << "consumed by the earlier filter";

    // A replaced filter keeps the default all-channels mask, and its stored filter matches b,
    // reserved words included.
    auto *obj = reinterpret_cast<CanFilterObj *>(ObjFindByIndex(ObjRootFilters(), INDEX_FILTER | 2));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->ChannelMask, 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(&obj->Filter, &b, sizeof b), 0) << "reserved words carried";
}

TEST_F(RouteTest, FilterSetOnOtherIndexes)
{
    CanFifo *rx = Fifo(dev0, ChannelMaskOf(dev0));
    CanFilter f = Filter(EN, 0, 0);
    // FilterSet succeeds without touching the FIFO, and the FIFO keeps its kind.
    EXPECT_EQ(FilterSet(dev0, &f), 0) << "a FIFO is left alone";
    EXPECT_EQ(rx->Node.Kind, OBJ_KIND_FIFO);
    // An unused index in the FIFO list gets -1 and no new object is created there.
    EXPECT_EQ(FilterSet(0x00700000, &f), -1) << "no filter object in the FIFO list";
    EXPECT_EQ(ObjFindByIndex(ObjRootFifos(), 0x00700000), nullptr);
    EXPECT_EQ(FilterSet(0x00000003, &f), -1) << "names no list";
    EXPECT_EQ(FilterSet(INDEX_FILTER | 1, nullptr), ERR_PARAM);
    CanMsg m = Msg(0x1);
    EXPECT_EQ(RouteFrame(dev0, &m), 0);
    // None of the calls above placed a filter in front of the FIFO, so the frame still arrives.
    EXPECT_EQ(FifoCount(rx), 1);
}

TEST_F(RouteTest, NewFiltersAreBoundToTheCallEvent)
{
    EventObj *call = EventCreate();
    ASSERT_NE(call, nullptr);
    EventSetMask(call, 0xFFFFFFFF);
    CanFilter f = Filter(EN | SINGLE, 0, 0x55);
    // Filter 1 exists before a call event is set, so it stays unbound. Filter 2, created while the
    // event is set, gets bound to it.
    ASSERT_EQ(FilterSet(INDEX_FILTER | 1, &f), 0);  // before: unbound
    FilterSetCallEvent(call);
    ASSERT_EQ(FilterSet(INDEX_FILTER | 2, &f), 0);
    FilterSetCallEvent(nullptr);
    CanMsg m = Msg(0x55);
    RouteFrame(dev0, &m);
    // Filter 1 consumes the frame, so the bound filter 2 never sees it and nothing is signalled.
    EXPECT_EQ(EventWait(call, 1), 0u) << "the consuming filter 1 has no event";
    CanFilter pass = Filter(EN | PASS | SINGLE, 0, 0x55);
    ASSERT_EQ(FilterSet(INDEX_FILTER | 1, &pass), 0);
    RouteFrame(dev0, &m);
    EXPECT_EQ(EventWait(call, 1000), CALL_EV_FILTER);
    // The ready queue's head is filter 1, which has matched twice, even though only filter 2
    // signals the event.
    EXPECT_EQ(ObjTakeReady(ObjRootFilters()), ObjFindByIndex(ObjRootFilters(), INDEX_FILTER | 1));
    // The filters are destroyed before the event, so none of them is still bound to it when the
    // event goes.
    ObjRootDestroy();
    EventDestroy(&call);
}

}  // namespace
