// Option values that would cost the application its memory, its frames or
// its threads, seen through the public header: FIFO sizes outside their
// limits, and a log file that is no regular file.
#include "api/api_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class LimitsTest : public ApiTest {
protected:
    // The legacy device has both its FIFOs: an empty receive FIFO answers 0
    // (none would answer -1), and a frame to send is queued.
    static void ExpectBothFifos()
    {
        CanMsg m = StdFrame(0x123, {1});
        EXPECT_EQ(CanReceive(0, &m, 1), 0);
        EXPECT_EQ(CanTransmit(0, &m, 1), 1);
        EXPECT_EQ(CanTransmitGetCount(0), 1);
    }
};

struct BadSize {
    const char *name;
    const char *item;
    bool logged;  // also refused by the device's own list, after the log opened
    uint32_t kept;  // the default size the FIFO is made with instead
};

// Each value is skipped, so the FIFO keeps its default size instead of
// taking the memory asked for or silently not being made; the device's own
// variable then reads back that default.
const BadSize kBadLegacySizes[] = {
    {"RxMinusOne", "CanRxDFifoSize=-1", true, 2048},
    {"RxFortyMillion", "CanRxDFifoSize=40000000", true, 2048},
    {"RxOneAboveMax", "CanRxDFifoSize=1048577", true, 2048},
    {"RxZero", "CanRxDFifoSize=0", false, 2048},  // 0 is the device's "the driver's size"
    {"TxMinusOne", "CanTxDFifoSize=-1", true, 32768},
    {"TxFortyMillion", "CanTxDFifoSize=40000000", true, 32768},
    {"TxZero", "CanTxDFifoSize=0", false, 32768},
};

class LegacyFifoSize : public LimitsTest, public ::testing::WithParamInterface<BadSize> {};

TEST_P(LegacyFifoSize, OutOfRangeValueIsSkippedAndTheFifoStays)
{
    const BadSize &c = GetParam();
    const std::string text = std::string(c.item) + ";" + LogOptions(LOG_ERROR | LOG_MESSAGE);
    ASSERT_EQ(CanInitDriver(text.c_str()), 0);
    ExpectBothFifos();
    uint32_t own = 7;
    const std::string name = std::string(c.item).substr(0, std::string(c.item).find('='));
    ASSERT_EQ(CanExGetAsULong(0, name.c_str(), &own), 0);
    EXPECT_EQ(own, c.kept);  // the device reports the FIFO it got: the driver's default size
    if (c.logged) {
        EXPECT_NE(LogContents().find(std::string("FEHLER: ") + c.item + " liegt au"), std::string::npos)
            << LogContents();
    }
}

INSTANTIATE_TEST_SUITE_P(Values, LegacyFifoSize, ::testing::ValuesIn(kBadLegacySizes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LimitsTest, LargestFifoSizeIsTaken)
{
    ASSERT_EQ(CanInitDriver("CanRxDFifoSize=1048576;CanTxDFifoSize=1048576"), 0);
    ExpectBothFifos();
}

// The same limits hold for the extended driver, its devices, the typed
// setters and the FIFOs an application creates.
TEST_F(LimitsTest, ExtendedSizesHaveTheSameLimits)
{
    ASSERT_EQ(CanExInitDriver("CanRxDFifoSize=40000000;CanTxDFifoSize=-1"), 0);
    uint32_t dev = 0;
    ASSERT_EQ(CanExCreateDevice(&dev, "CanRxDFifoSize=0x7FFFFFFF"), 0);
    // Driver and device kept their sizes: no receive FIFO (0), the default
    // transmit FIFO.
    CanMsg m = StdFrame(0x1, {});
    EXPECT_EQ(CanReceive(dev, &m, 1), -1);
    EXPECT_EQ(CanTransmit(dev, &m, 1), 1);

    struct Set {
        uint32_t value;
        int32_t result;
        uint32_t after;
    };
    const Set sets[] = {
        {CAN_FIFO_SIZE_MAX + 1, ERR_VAR_ABOVE_MAX, 0},
        {0xFFFFFFFFu, ERR_VAR_ABOVE_MAX, 0},
        {CAN_FIFO_SIZE_MAX, 0, CAN_FIFO_SIZE_MAX},
        {0, 0, 0},
        {64, 0, 64},
    };
    for (const Set &s : sets) {
        EXPECT_EQ(CanExSetAsULong(dev, "CanRxDFifoSize", s.value), s.result) << s.value;
        uint32_t now = 7;
        ASSERT_EQ(CanExGetAsULong(dev, "CanRxDFifoSize", &now), 0);
        EXPECT_EQ(now, s.after) << s.value;
    }
    // A narrower setter cannot push the whole value past the limit either.
    ASSERT_EQ(CanExSetAsULong(dev, "CanTxDFifoSize", CAN_FIFO_SIZE_MAX), 0);
    EXPECT_EQ(CanExSetAsUWord(dev, "CanTxDFifoSize", 1), ERR_VAR_ABOVE_MAX);
    EXPECT_EQ(CanExSetAsUByte(dev, "CanTxDFifoSize", 0), 0);

    EXPECT_EQ(CanExCreateFifo(0x00E00000, CAN_FIFO_SIZE_MAX + 1, nullptr, 0, 0), ERR_NO_RESOURCES);
    EXPECT_EQ(CanExCreateFifo(0x00E00000, 0, nullptr, 0, 0), ERR_NO_RESOURCES);
    EXPECT_EQ(CanExCreateFifo(0x00E00000, 16, nullptr, 0, 0), 0);
}

// A LogFile that names a FIFO would block every logging thread once the pipe
// is full (or the open itself, without a reader): it is refused like a file
// that cannot be opened, the driver runs without a log, and shutdown works.
TEST_F(LimitsTest, LogFileOnAFifoIsRefusedAndNothingBlocks)
{
    const std::string fifo = dir_ + "/pipe.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = "LogFile=" + fifo + ";LogFlags=0xFFFFFFFF";
    ASSERT_EQ(CanInitDriver(text.c_str()), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (int i = 0; i < 2000; ++i)  // far more than a pipe holds
        CanDrvInfo();
    char c;
    EXPECT_LE(read(reader, &c, 1), 0);
    CanDownDriver();
    close(reader);
}

}  // namespace
