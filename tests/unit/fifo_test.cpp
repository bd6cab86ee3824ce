// Message FIFOs: full and overrun rules, wrap-around, portioned reads and
// the index-addressed operations.
#include "core/fifo.h"

#include "core/route.h"
#include "core_fixture.h"

// A FIFO too large for memory must fail its creation; the sanitizers would
// otherwise abort on the failed allocation.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// The same allocator option for ThreadSanitizer builds.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using FifoTest = CoreRoot;

// Steps a script can take on a FIFO.
enum Op { PUT, GET, RESET_OVERRUN, CLEAR };

// One script step with the result and state it must leave. The FIFO keeps the flag O in State
// apart from the Overrun counter: a read clears O, but the counter stays until FifoResetOverrun.
struct Step {
    Op op;
    int32_t n;       // frames to put or get
    int32_t result;  // result of the operation
    int32_t count;   // FifoCount afterwards
    uint32_t state;  // State afterwards
    int32_t overrun; // Overrun afterwards
};

struct Script {
    const char *name;
    uint32_t size;
    std::vector<Step> steps;
};

// Short names keep each script row on one line.
constexpr uint32_t D = FIFO_DATA, F = FIFO_FULL, O = FIFO_OVERRUN;

TEST_F(FifoTest, Scripts)
{
    // Example "fill in one put": into size 4, put 4 returns 4 and sets D|F. A further put of 2
    // finds no room, returns -1 and sets O with Overrun 1. Get 4 empties the FIFO and state
    // becomes 0, while Overrun stays 1. In contrast, putting 6 into an empty size-4 FIFO stores 4
    // and returns 4. A count of 0 or below returns 0 and changes nothing.
    const Script scripts[] = {
        {"fill in one put without overrun", 4,
         {{PUT, 4, 4, 4, D | F, 0}, {PUT, 2, -1, 4, D | F | O, 1}, {GET, 4, 4, 0, 0, 1}}},
        {"put beyond the room", 4, {{PUT, 6, 4, 4, D | F | O, 1}, {GET, 10, 4, 0, 0, 1}}},
        {"one read from a full FIFO clears full and overrun", 4,
         {{PUT, 5, 4, 4, D | F | O, 1}, {GET, 1, 1, 3, D, 1}, {RESET_OVERRUN, 0, 0, 3, D, 0}}},
        {"count 0", 4, {{PUT, 0, 0, 0, 0, 0}, {GET, 0, 0, 0, 0, 0}, {PUT, -3, 0, 0, 0, 0}}},
        {"wrap-around", 3, {{PUT, 2, 2, 2, D, 0}, {GET, 2, 2, 0, 0, 0}, {PUT, 3, 3, 3, D | F, 0}, {GET, 3, 3, 0, 0, 0}}},
        {"wrap across the end in one put", 5,
         {{PUT, 4, 4, 4, D, 0}, {GET, 3, 3, 1, D, 0}, {PUT, 4, 4, 5, D | F, 0}, {GET, 2, 2, 3, D, 0}, {GET, 9, 3, 0, 0, 0}}},
        {"portions: 60 of 60", 100, {{PUT, 60, 60, 60, D, 0}, {GET, 60, 60, 0, 0, 0}}},
        {"portions: 60 asked, 30 held", 100, {{PUT, 30, 30, 30, D, 0}, {GET, 60, 30, 0, 0, 0}}},
        {"portions: exactly 25 then more", 100, {{PUT, 26, 26, 26, D, 0}, {GET, 25, 25, 1, D, 0}, {GET, 25, 1, 0, 0, 0}}},
        {"clear forgets the overrun", 2, {{PUT, 3, 2, 2, D | F | O, 1}, {CLEAR, 0, 0, 0, 0, 0}, {PUT, 1, 1, 1, D, 0}}},
        {"size 1", 1, {{PUT, 1, 1, 1, D | F, 0}, {PUT, 1, -1, 1, D | F | O, 1}, {GET, 5, 1, 0, 0, 1}}},
    };
    for (const auto &s : scripts) {
        SCOPED_TRACE(s.name);
        // Every script uses index 0 and deletes it at the end, so the next script can create it
        // again.
        CanFifo *fifo = FifoCreate(0, s.size);
        ASSERT_NE(fifo, nullptr);
        // Frames carry consecutive ids, so reads can check both order and that no stored frame was
        // skipped.
        uint32_t nextPut = 0, nextGet = 0;
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step &st = s.steps[i];
            SCOPED_TRACE(i);
            switch (st.op) {
            case PUT: {
                // Seq builds at least one frame, so the buffer is valid even for a count of 0 or
                // below.
                auto frames = Seq(nextPut, st.n > 0 ? st.n : 1);
                int32_t r = FifoPut(fifo, frames.data(), st.n);
                EXPECT_EQ(r, st.result);
                // A partial put stores the first r frames, so ids stay consecutive only if nextPut
                // moves by the number stored.
                if (r > 0) nextPut += uint32_t(r);  // dropped frames are never seen
                break;
            }
            case GET: {
                // One extra slot keeps the buffer non-empty when 0 frames are asked for.
                std::vector<CanMsg> out(size_t(st.n) + 1);
                int32_t r = FifoGet(fifo, out.data(), st.n);
                EXPECT_EQ(r, st.result);
                for (int32_t k = 0; k < r; ++k) EXPECT_EQ(out[size_t(k)].Id, nextGet++);
                break;
            }
            // FifoResetOverrun takes an index, not a FIFO, so it names index 0, the index every
            // script uses.
            case RESET_OVERRUN: EXPECT_EQ(FifoResetOverrun(0), st.result); break;
            case CLEAR:
                EXPECT_EQ(FifoClear(fifo), st.result);
                // A clear drops every held frame, so the next id read is the next one to be put.
                nextGet = nextPut;
                break;
            }
            EXPECT_EQ(FifoCount(fifo), st.count);
            EXPECT_EQ(fifo->State.load(), st.state);
            EXPECT_EQ(fifo->Overrun.load(), st.overrun);
        }
        ASSERT_EQ(FifoDelete(0), 0);
    }
}

// Every frame offered to a FIFO is read, still held, or counted: as a drop
// (no room, or handed out and recorded as lost) or as cleared. The flag
// alone would say only that something was lost.
TEST_F(FifoTest, LossCountsAccountForEveryFrame)
{
    // Trace on size 5: put 3 holds 3. Put 4 stores 2 and drops 2. Put 2 into a full FIFO drops
    // both, for 4 dropped. Get 2 leaves 3, and put 1 makes 4. A clear counts those 4 as cleared.
    // Put 5 followed by a clear brings cleared to 9. At the end, 15 offered = 2 read + 4 dropped +
    // 9 cleared + 0 held.
    constexpr uint32_t kIndex = 0x00100000;
    CanFifo *fifo = FifoCreate(kIndex, 5);
    ASSERT_NE(fifo, nullptr);
    struct {
        Op op;
        int32_t n;
        uint32_t dropped, cleared;  // totals afterwards
    } const steps[] = {
        {PUT, 3, 0, 0}, {PUT, 4, 2, 0},  // two find no room
        {PUT, 2, 4, 0},                  // full: the whole put is dropped
        {GET, 2, 4, 0}, {PUT, 1, 4, 0},  {CLEAR, 0, 4, 4},
        {RESET_OVERRUN, 0, 4, 4},        // the totals are no flag: they stay
        {PUT, 5, 4, 4}, {CLEAR, 0, 4, 9}, {CLEAR, 0, 4, 9},
    };
    uint32_t offered = 0, read = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        const auto &st = steps[i];
        std::vector<CanMsg> frames = Seq(0, st.n > 0 ? st.n : 1);
        switch (st.op) {
        case PUT:
            FifoPut(fifo, frames.data(), st.n);
            offered += uint32_t(st.n);
            break;
        case GET: read += uint32_t(FifoGet(fifo, frames.data(), st.n)); break;
        case RESET_OVERRUN: FifoResetOverrun(kIndex); break;
        case CLEAR: FifoClear(fifo); break;
        }
        // Preset to 99, so a call that left the outputs unwritten would be caught.
        uint32_t dropped = 99, cleared = 99;
        ASSERT_EQ(FifoLossCounts(kIndex, &dropped, &cleared), 0);
        EXPECT_EQ(dropped, st.dropped);
        EXPECT_EQ(cleared, st.cleared);
        EXPECT_EQ(offered, read + dropped + cleared + uint32_t(FifoCount(fifo)));
    }
    // Recorded drops add to the counted ones: 4 + 3 = 7. A null pointer for the cleared total is
    // accepted.
    EXPECT_EQ(FifoRecordDrops(kIndex, 3), 0);
    uint32_t dropped = 0;
    EXPECT_EQ(FifoLossCounts(kIndex, &dropped, nullptr), 0);
    EXPECT_EQ(dropped, 7u);
    EXPECT_EQ(FifoRecordDrops(0x00F00000, 1), -1) << "absent FIFO";
    EXPECT_EQ(FifoLossCounts(0x00F00000, &dropped, nullptr), -1);
}

TEST_F(FifoTest, CreateAndDelete)
{
    // A size of 0 is refused outright.
    EXPECT_EQ(FifoCreate(0x00100000, 0), nullptr);
    CanFifo *fifo = FifoCreate(0x00100000, 8);
    ASSERT_NE(fifo, nullptr);
    EXPECT_EQ(fifo->Size, 8u);
    EXPECT_EQ(fifo->ChannelMask.load(), 0u);
    EXPECT_EQ(fifo->Node.Kind, OBJ_KIND_FIFO);
    // An index can hold one FIFO only. Once that FIFO is deleted, a second delete fails and the
    // index can be used again.
    EXPECT_EQ(FifoCreate(0x00100000, 8), nullptr) << "index taken";
    EXPECT_EQ(FifoDelete(0x00100000), 0);
    EXPECT_EQ(FifoDelete(0x00100000), -1);
    EXPECT_NE(FifoCreate(0x00100000, 8), nullptr) << "index free again";
}

TEST_F(FifoTest, HugeSizeFailsCleanly)
{
    // The size cannot be allocated, and the failed creation must leave nothing registered under
    // the index.
    EXPECT_EQ(FifoCreate(0, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(ObjFindByIndex(ObjRootFifos(), 0), nullptr);
}

TEST_F(FifoTest, NoRootNoFifo)
{
    // Without the root every call fails, but in two ways: FifoGetByIndex returns 0 frames, while
    // CanObjRead and CanObjCount return -1.
    ObjRootDestroy();
    EXPECT_EQ(FifoCreate(0, 4), nullptr);
    EXPECT_EQ(FifoDelete(0), -1);
    CanMsg m;
    EXPECT_EQ(FifoGetByIndex(0, &m, 1), 0);
    EXPECT_EQ(CanObjRead(0, &m, 1), -1);
    EXPECT_EQ(CanObjCount(0), -1);
}

TEST_F(FifoTest, MissingBuffersAreRefused)
{
    CanFifo *fifo = FifoCreate(0, 4);
    ASSERT_NE(fifo, nullptr);
    // A valid FIFO with a null buffer gives ERR_PARAM, and a null FIFO gives -1. Neither stores
    // anything.
    EXPECT_EQ(FifoPut(fifo, nullptr, 1), ERR_PARAM);
    EXPECT_EQ(FifoGet(fifo, nullptr, 1), ERR_PARAM);
    EXPECT_EQ(FifoPut(nullptr, nullptr, 1), -1);
    EXPECT_EQ(FifoCount(fifo), 0);
}

TEST_F(FifoTest, ListRule)
{
    struct Case {
        uint32_t index;
        ObjList *list;
    } cases[] = {
        {0x00000000, ObjRootFifos()},  {0x00350000, ObjRootFifos()},  {0x00000001, nullptr},
        {0x01000000, ObjRootFifos()},  {0x01000001, nullptr},         {0x03000000, ObjRootFifos()},
        {0x03000007, nullptr},         {0x02000000, ObjRootFilters()}, {0x02FFFFFF, ObjRootFilters()},
    };
    // As these cases show, indexes with top byte 0x02 select the filter list, whatever their lower
    // bits. The other top bytes tested select the FIFO list only when the low 16 bits are zero,
    // and otherwise select no list.
    for (const auto &c : cases) EXPECT_EQ(ObjSelectList(c.index), c.list) << std::hex << c.index;
}

TEST_F(FifoTest, IndexAddressedOperations)
{
    // The two FIFOs differ only in the INDEX_TX bit, so each is reached through its own index.
    const uint32_t rx = 0x00100000, tx = rx | INDEX_TX;
    ASSERT_NE(FifoCreate(rx, 4), nullptr);
    ASSERT_NE(FifoCreate(tx, 2), nullptr);
    auto frames = Seq(1, 3);
    // The tx FIFO has room for 2 of the 3 frames, and the write returns the number stored.
    EXPECT_EQ(CanObjWrite(tx, frames.data(), 3), 2);
    EXPECT_EQ(CanObjCount(tx), 2);
    EXPECT_EQ(CanObjCount(rx), 0);
    CanMsg out[4];
    // Reads take from the head: the get yields id 1, and the read that asks for 4 finds only id 2
    // left. Its count comes back both as the result and through written.
    EXPECT_EQ(FifoGetByIndex(tx, out, 1), 1);
    EXPECT_EQ(out[0].Id, 1u);
    int32_t written = -1;
    EXPECT_EQ(CanObjRead(tx, out, 4, &written), 1);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(out[0].Id, 2u);
    EXPECT_EQ(CanObjWrite(rx, frames.data(), 3), 3);
    EXPECT_EQ(CanObjClear(rx), 0);
    EXPECT_EQ(CanObjCount(rx), 0);
    // A missing FIFO is treated unevenly: clear and get by index return 0, while resetting its
    // overrun returns -1.
    EXPECT_EQ(FifoClearByIndex(0x00F00000), 0) << "absent FIFO";
    EXPECT_EQ(FifoGetByIndex(0x00F00000, out, 1), 0);
    EXPECT_EQ(FifoResetOverrun(0x00F00000), -1);

    // Indexes that name nothing.
    for (uint32_t bad : {0x00F00000u, 0x01000001u, 0x00100001u, 0x02000001u}) {
        // Each of these indexes, one of them in the filter range, makes all four operations return
        // -1.
        EXPECT_EQ(CanObjWrite(bad, frames.data(), 1), -1) << std::hex << bad;
        EXPECT_EQ(CanObjRead(bad, out, 1), -1) << std::hex << bad;
        EXPECT_EQ(CanObjClear(bad), -1) << std::hex << bad;
        EXPECT_EQ(CanObjCount(bad), -1) << std::hex << bad;
    }
}

TEST_F(FifoTest, ChannelMaskChanges)
{
    CanFifo *fifo = FifoCreate(0x00500000, 4);
    ASSERT_NE(fifo, nullptr);
    // Start with 0x1 and add ChannelMaskOf(0x00300000), which is 0x8, to get 0x9. Then remove 0x1
    // to leave 0x8. An index with no FIFO gives -1.
    FifoSetChannelMask(fifo, 0x1);
    EXPECT_EQ(FifoChangeChannelMask(0x00500000, ChannelMaskOf(0x00300000), 0), 0);
    EXPECT_EQ(fifo->ChannelMask.load(), 0x9u);
    EXPECT_EQ(FifoChangeChannelMask(0x00500000, 0, 0x1), 0);
    EXPECT_EQ(fifo->ChannelMask.load(), 0x8u);
    EXPECT_EQ(FifoChangeChannelMask(0x00600000, 1, 0), -1);
}

TEST(ChannelMask, BitOfSlotAndChannel)
{
    // The values checked here fit bit = upper nibble (bits 20-23) + 6 × lower nibble (bits 16-19).
    // For example, 0x00F20000 gives 15 + 12 = 27, and 0x00F30000 would need bit 33, so the mask is
    // 0. Bits above 23 and below 16 are ignored.
    EXPECT_EQ(ChannelMaskOf(0x00000000), 0x1u);
    EXPECT_EQ(ChannelMaskOf(0x00200000), 0x4u);
    EXPECT_EQ(ChannelMaskOf(0x00F00000), 0x8000u);
    EXPECT_EQ(ChannelMaskOf(0x00110000), 1u << 7);
    EXPECT_EQ(ChannelMaskOf(0x00F20000), 1u << 27);
    EXPECT_EQ(ChannelMaskOf(0x00F30000), 0u) << "bit beyond 32";
    EXPECT_EQ(ChannelMaskOf(0x000F0000), 0u);
    EXPECT_EQ(ChannelMaskOf(0x03100005), 0x2u) << "flags and SubIndex do not count";
}

}  // namespace
