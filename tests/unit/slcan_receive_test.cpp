// The receive step: byte stream in, routed and time-stamped frames, command
// answers, status lines and the frame log out.
#include "slcan/receive.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "config/pctime.h"
#include "core/fifo.h"
#include "core/route.h"
#include "core_fixture.h"
#include "log/log.h"

namespace {

// Fixture whose receiver `rx` sits on the second device slot, with a 64-frame FIFO that collects
// what it routes; `status` is the device status that status lines and overruns update.
class SlcanReceiveTest : public CoreRoot {
protected:
    void SetUp() override
    {
        CoreRoot::SetUp();
        // The first device is added only so that `rx` gets the second slot; the fuzz test later
        // rebuilds that first slot's index from `rx.Index`.
        AddDevice();
        rx.Index = AddDevice();  // slot 1: Source 0x10
        fifo = FifoCreate(rx.Index, 64);
        ASSERT_NE(fifo, nullptr);
        // The mask binds this FIFO to `rx`'s channel, so the frames routed for `rx.Index` are the
        // ones `Drain` gets back.
        FifoSetChannelMask(fifo, ChannelMaskOf(rx.Index));
    }
    int32_t Feed(const std::string &bytes)
    {
        // The result counts the complete frames decoded in this call, not the ones stored: with a
        // full FIFO it still counts the lost frame.
        return SlcanRxBytes(&rx, &status, reinterpret_cast<const uint8_t *>(bytes.data()),
                            uint32_t(bytes.size()));
    }
    std::vector<CanMsg> Drain()
    {
        std::vector<CanMsg> out(64);
        // `FifoGet` returns how many frames it took, so the vector shrinks from 64 to what was
        // queued.
        out.resize(size_t(FifoGet(fifo, out.data(), 64)));
        return out;
    }
    SlcanRx rx{};
    // Starts running and clean, so any change seen in `CanStatus` or `FifoStatus` comes from the
    // fed bytes.
    CanDeviceStatus status{CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_OK};
    CanFifo *fifo = nullptr;
};

TEST_F(SlcanReceiveTest, StreamBecomesRoutedFrames)
{
    // Trace: t123/2/11AB, T00123456/2/0102, r7FF/3 and R000ABCDE/4 are four frames; "z" is a reply
    // and the trailing "t12" waits unfinished.
    EXPECT_EQ(Feed("t123211AB\rz\rT0012345620102\r\nr7FF3\r\nR000ABCDE4\rt12"), 4);
    // "t12"+"30" completes t123 with length 0; t1239 has an out-of-range length, and t1232112
    // promises 2 bytes but carries 1, so both drop.
    EXPECT_EQ(Feed("30\rt1239\rXYZ\rt1232112\r"), 1) << "a line continues across reads; bad lines drop";
    auto got = Drain();
    ASSERT_EQ(got.size(), 5u);
    // 0x1000 in each expected `Flags` is the source bits of `rx`'s slot, next to the length in the
    // low bits.
    const struct {
        uint32_t id, flags;
        uint8_t d0, d1;
    } want[] = {
        {0x123, 0x1000 | 2, 0x11, 0xAB},
        {0x123456, 0x1000 | CAN_FLAG_EFF | 2, 0x01, 0x02},
        {0x7FF, 0x1000 | CAN_FLAG_RTR | 3, 0, 0},
        {0xABCDE, 0x1000 | CAN_FLAG_EFF | CAN_FLAG_RTR | 4, 0, 0},
        {0x123, 0x1000, 0, 0},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Id, want[i].id) << i;
        EXPECT_EQ(got[i].Flags, want[i].flags) << i;
        EXPECT_EQ(got[i].Data[0], want[i].d0) << i;
        EXPECT_EQ(got[i].Data[1], want[i].d1) << i;
        EXPECT_EQ(got[i].TimeSec, 0u) << "TS_OFF";
        EXPECT_EQ(got[i].TimeUSec, 0u) << "TS_OFF";
    }
    // `Reply` is the answer a command waits for: 1 for a bare CR, -1 for BEL, 0 for none.
    EXPECT_EQ(rx.Reply, 0) << "frame and reply lines are no answer";
}

TEST_F(SlcanReceiveTest, CommandAnswers)
{
    struct Case {
        std::string bytes;
        int32_t before, after;
    } cases[] = {
        {"\r", 0, 1},
        {"\r\n", 0, 1},
        {"\x07", 0, -1},
        {"t12\x07", 1, -1},
        {"z\r", 0, 0},
        {"Z\r", -1, -1},
        {"\x07\r", 0, 1},
        // Noise on the line is no answer either way.
        {std::string("\0\0\0\r", 4), 0, 0},
        {std::string("x\0!\xFF\r", 5), 0, 0},
        {std::string(1500, 'x') + "\r", 0, 0},  // over-long: thrown away, its CR is no answer
        {std::string(SLCAN_LINE_MAX + 1, 'x') + "\r", 0, 0},
        {std::string(3000, '\x07'), 0, -1},      // a BEL storm is one refusal
    };
    for (const auto &c : cases) {
        // `Reply` and the line assembly are reset so that no case inherits a half line or an
        // answer from the one before.
        rx.Reply = c.before;
        rx.Lines = {};
        Feed(c.bytes);
        EXPECT_EQ(rx.Reply, c.after) << c.bytes.substr(0, 16);
    }
    // The partial line dropped by BEL leaves nothing behind.
    rx.Lines = {};
    // BEL drops "t12", so "30\r" is a line of its own and no frame; only t4560 comes through.
    EXPECT_EQ(Feed("t12\x07" "30\rt4560\r"), 1);
    ASSERT_EQ(Drain().size(), 1u);
}

// Expectations show F24 giving passive, F0C warning plus hardware overrun, and F04 warning; the
// FIFO overrun stays set through F00, and malformed lengths or hex change nothing.
TEST_F(SlcanReceiveTest, StatusLines)
{
    struct Case {
        const char *line;
        uint8_t can, fifo;
    } cases[] = {
        {"F24\r", CAN_STATUS_PASSIV, CAN_FIFO_OK},
        {"F0C\r", CAN_STATUS_WARNING, CAN_FIFO_HW_OVERRUN},
        {"F00\r", CAN_STATUS_OK, CAN_FIFO_HW_OVERRUN},
        {"F24\r", CAN_STATUS_PASSIV, CAN_FIFO_HW_OVERRUN},
        {"F1\r", CAN_STATUS_PASSIV, CAN_FIFO_HW_OVERRUN},
        {"F123\r", CAN_STATUS_PASSIV, CAN_FIFO_HW_OVERRUN},
        {"FXY\r", CAN_STATUS_PASSIV, CAN_FIFO_HW_OVERRUN},
        {"F04\r\n", CAN_STATUS_WARNING, CAN_FIFO_HW_OVERRUN},
    };
    for (const auto &c : cases) {
        Feed(c.line);
        EXPECT_EQ(status.CanStatus, c.can) << c.line;
        EXPECT_EQ(status.FifoStatus, c.fifo) << c.line;
    }
    EXPECT_EQ(status.DrvStatus, CAN_DRV_CAN_RUN);
    EXPECT_EQ(rx.Reply, 0);
}

// The FIFO holds 64 frames. The 65th one sets the software overrun, which merges with an adapter
// overrun in either order and is not cleared by F00.
TEST_F(SlcanReceiveTest, AFullFifoRaisesTheSoftwareOverrun)
{
    struct Case {
        const char *name;
        uint8_t before;
        int frames;        // into the FIFO of 64
        const char *tail;  // bytes after the frames
        uint8_t after;
    } cases[] = {
        {"the last slot is no loss", CAN_FIFO_OK, 64, "", CAN_FIFO_OK},
        {"one frame lost", CAN_FIFO_OK, 65, "", CAN_FIFO_SW_OVERRUN},
        {"beside the adapter's overrun", CAN_FIFO_HW_OVERRUN, 66, "", CAN_FIFO_HW_SW_OVERRUN},
        {"adapter's overrun after", CAN_FIFO_OK, 65, "F08\r", CAN_FIFO_HW_SW_OVERRUN},
        {"a clean status line keeps it", CAN_FIFO_OK, 65, "F00\r", CAN_FIFO_SW_OVERRUN},
        {"bad lines are no loss", CAN_FIFO_OK, 64, "t1239\rt12\x07", CAN_FIFO_OK},
    };
    for (const auto &c : cases) {
        // Emptied per case so each case's frame count alone decides whether the FIFO overflows.
        FifoClear(fifo);
        status.FifoStatus = c.before;
        std::string bytes;
        for (int i = 0; i < c.frames; ++i) bytes += "t1230\r";
        // The return stays the number of frames fed even when some were lost, and the tail's bad
        // lines add none.
        EXPECT_EQ(Feed(bytes + c.tail), c.frames) << c.name;
        EXPECT_EQ(status.FifoStatus, c.after) << c.name;
        EXPECT_EQ(FifoCount(fifo), 64) << c.name;
    }
}

// What the time stamp of one received line must be.
enum Expect { ZERO, PC, ADAPTER, RAW };

// In the expected results, unknown modes 5 and 255 act like `TS_ADAPTER`, lower-case hex is
// accepted, and a frame without a stamp falls back to the PC clock only in `TS_ADAPTER_PC`.
TEST_F(SlcanReceiveTest, TimeStampModes)
{
    struct Case {
        uint8_t mode;
        const char *line;
        Expect expect;
    } cases[] = {
        {TS_OFF, "t1230EA5F\r", ZERO},         {TS_OFF, "t1230\r", ZERO},
        {TS_PC, "t1230EA5F\r", PC},            {TS_PC, "t1230\r", PC},
        {TS_ADAPTER, "t1230EA5F\r", ADAPTER},  {TS_ADAPTER, "t1230\r", ZERO},
        {TS_ADAPTER_RAW, "t1230EA5F\r", RAW},  {TS_ADAPTER_RAW, "t1230\r", ZERO},
        {TS_ADAPTER_PC, "t1230EA5F\r", ADAPTER}, {TS_ADAPTER_PC, "t1230\r", PC},
        {5, "t1230EA5F\r", ADAPTER},           {5, "t1230\r", ZERO},
        {255, "t1230ea5f\r", ADAPTER},         {255, "t1230\r", ZERO},
    };
    for (const auto &c : cases) {
        rx.TsMode.store(c.mode);
        // Cleared so the wrap tracking left by the previous frame cannot add seconds to this one.
        rx.Ts = SlcanTsState{};
        PcTime before = PcTimeNow();
        ASSERT_EQ(Feed(c.line), 1) << int(c.mode) << " " << c.line;
        PcTime after = PcTimeNow();
        auto got = Drain();
        ASSERT_EQ(got.size(), 1u);
        const CanMsg &m = got[0];
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.line);
        switch (c.expect) {
        case ZERO:
            EXPECT_EQ(m.TimeSec, 0u);
            EXPECT_EQ(m.TimeUSec, 0u);
            break;
        case ADAPTER:  // 0xEA5F = 59999 ms
            EXPECT_EQ(m.TimeSec, 59u);
            EXPECT_EQ(m.TimeUSec, 999000u);
            break;
        case RAW:
            EXPECT_EQ(m.TimeSec, 0u);
            EXPECT_EQ(m.TimeUSec, 0xEA5Fu);
            break;
        case PC: {
            // The PC stamp must lie between the clock readings taken around `Feed`.
            uint64_t t = uint64_t(m.TimeSec) * 1000000 + m.TimeUSec;
            EXPECT_GE(t, uint64_t(before.Sec) * 1000000 + before.USec);
            EXPECT_LE(t, uint64_t(after.Sec) * 1000000 + after.USec);
            EXPECT_LT(m.TimeUSec, 1000000u);
            break;
        }
        }
    }
}

TEST_F(SlcanReceiveTest, AdapterTimeWrapsAcrossFrames)
{
    rx.TsMode.store(TS_ADAPTER);
    // Trace: 59990 ms gives 59.990 s. 10 ms is lower, so it wraps to 60 s + 10 ms. 65535 ms is
    // higher again and keeps the 60 s base: 125.535 s.
    Feed("t1230EA56\rt1230000A\rR000000014FFFF\r");  // 59990, 10, 0xFFFF (remote without data)
    rx.TsMode.store(TS_ADAPTER_RAW);
    Feed("t12300005\r");  // raw mode leaves the wrap state alone
    rx.TsMode.store(TS_ADAPTER);
    // 5 ms is below the last adapter value (65535), so the base grows to 120 s: 120.005 s. Raw
    // mode gave 5 µs in between.
    Feed("t12300005\r");
    auto got = Drain();
    ASSERT_EQ(got.size(), 5u);
    const uint32_t sec[] = {59, 60, 125, 0, 120}, usec[] = {990000, 10000, 535000, 5, 5000};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].TimeSec, sec[i]) << i;
        EXPECT_EQ(got[i].TimeUSec, usec[i]) << i;
    }
}

// Whole lines found within one read are decoded where they lie; everything
// else goes through the byte-wise assembly. Whatever the cut into reads, the
// outcome must be the one of feeding the stream a byte at a time.
TEST_F(SlcanReceiveTest, AnyCutIntoReadsGivesTheSameAsBytewiseFeeding)
{
    const std::string pieces[] = {
        "t123211AB\r", "T0012345620102EA5F\r", "r7FF3\r", "R000ABCDE4\r", "t12310a\r",
        "t1230\r", "t1239\r", "t1232112\r", "t123\r", "Tzz\r", "F24\r", "F0C\r", "F1\r",
        "z\r", "Z\r", "\r", "\x07", "\n", "\r\n", "t12", "3", "1AB", "\x00", "\xFF",
        std::string(1023, 'A') + "\r", std::string(1024, 'A') + "\r", std::string(1025, 'A') + "\r",
        std::string(1030, 'A') + "\nt1230\r", "t" + std::string(1100, '1') + "\x07",
    };
    // Clears the slot bits of `rx.Index`. The byte-wise reference receiver routes to the first
    // slot and its own FIFO so both runs can be compared.
    const uint32_t slot0 = rx.Index & ~0x00F00000u;  // the fixture's first device
    CanFifo *ref = FifoCreate(slot0, 4096);
    ASSERT_NE(ref, nullptr);
    FifoSetChannelMask(ref, ChannelMaskOf(slot0));
    FifoDelete(rx.Index);
    // Enlarged to 4096 so 200 pieces, some over 1000 bytes, cannot overflow and make the two sides
    // differ by loss.
    fifo = FifoCreate(rx.Index, 4096);
    ASSERT_NE(fifo, nullptr);
    FifoSetChannelMask(fifo, ChannelMaskOf(rx.Index));

    // A fixed seed makes each failing round repeatable.
    std::mt19937 random(8);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::string stream;
        for (int i = 0; i < 200; ++i)
            stream += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        SlcanRx bytewise{};
        bytewise.Index = slot0;
        // Both receivers start each round from the same status, so later status differences come
        // from decoding alone.
        CanDeviceStatus refStatus = status;
        rx.Lines = {};
        rx.Reply = 0;
        const auto *bytes = reinterpret_cast<const uint8_t *>(stream.data());
        for (size_t at = 0; at < stream.size();) {
            // Reads of 1 to 1500 bytes, so some cut lines mid-way and others hold several lines or
            // an over-long one.
            size_t cut = std::min<size_t>(stream.size() - at, 1 + random() % 1500);
            for (size_t i = at; i < at + cut; ++i)
                SlcanRxBytes(&bytewise, &refStatus, bytes + i, 1);
            Feed(stream.substr(at, cut));
            at += cut;
            // The answer the command path would see after this read.
            ASSERT_EQ(rx.Reply, bytewise.Reply) << "after byte " << at;
            ASSERT_EQ(rx.Lines.LineLen, bytewise.Lines.LineLen) << "after byte " << at;
        }
        EXPECT_EQ(status.CanStatus, refStatus.CanStatus);
        EXPECT_EQ(status.FifoStatus, refStatus.FifoStatus);
        std::vector<CanMsg> want(4096), got(4096);
        want.resize(size_t(FifoGet(ref, want.data(), 4096)));
        got.resize(size_t(FifoGet(fifo, got.data(), 4096)));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The two receivers sit on different slots, so only the source bits may differ. They
            // are cleared before the byte-wise comparison.
            got[i].Flags &= ~CAN_FLAG_SOURCE_MASK;
            want[i].Flags &= ~CAN_FLAG_SOURCE_MASK;
            ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(CanMsg)), 0) << "frame " << i;
        }
    }
}

TEST_F(SlcanReceiveTest, ReceivedFramesAreLogged)
{
    char path[] = "/tmp/zep_rx_logXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the log opens the file itself.
    close(fd);
    LogInitLock();
    ASSERT_EQ(LogOpen(path, LOG_RX), 0);
    // The STD and EFF/RTR frames reach the FIFO. F00 is a status line and t1239 drops, so neither
    // shows in the log.
    Feed("t12330102FF\rR18FF00018\rF00\rt1239\r");
    // Shut down before reading so the log file is closed when its text is compared.
    LogShutdown();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    EXPECT_EQ(text.str(),
              "CAN RxD:    STD     |      123 | 3 | 01 02 FF \n"
              "CAN RxD:    EFF/RTR | 18FF0001 | 8 | \n")
        << "only the frames that reached the FIFOs are logged";
}

}  // namespace
