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

// A legacy FIFO size as the option string gives it: 0 makes no FIFO of that
// kind (CanReceive or CanTransmit then answer -1), a size above
// CAN_FIFO_SIZE_MAX is taken as CAN_FIFO_SIZE_MAX and the log says so. The
// device's own variable reads the size of the FIFO it got.
struct LegacySize {
    const char *name;
    const char *item;
    bool rxFifo;
    bool txFifo;
    uint32_t rxSize;  // the device's CanRxDFifoSize afterwards
    uint32_t txSize;  // the device's CanTxDFifoSize afterwards
    bool clamped;     // the log tells of the clamp
};

constexpr uint32_t kMax = CAN_FIFO_SIZE_MAX;

const LegacySize kLegacySizes[] = {
    {"RxZero", "CanRxDFifoSize=0", false, true, 0, 32768, false},
    {"TxZero", "CanTxDFifoSize=0", true, false, 2048, 0, false},
    {"BothZero", "CanRxDFifoSize=0;CanTxDFifoSize=0", false, false, 0, 0, false},
    {"RxMinusOne", "CanRxDFifoSize=-1", true, true, kMax, 32768, true},
    {"RxFortyMillion", "CanRxDFifoSize=40000000", true, true, kMax, 32768, true},
    {"RxOneAboveMax", "CanRxDFifoSize=1048577", true, true, kMax, 32768, true},
    {"TxFortyMillion", "CanTxDFifoSize=40000000", true, true, 2048, kMax, true},
    {"TxMinusOne", "CanTxDFifoSize=-1", true, true, 2048, kMax, true},
};

class LegacyFifoSize : public LimitsTest, public ::testing::WithParamInterface<LegacySize> {};

TEST_P(LegacyFifoSize, ZeroMakesNoFifoAndTooLargeTakesTheLargest)
{
    const LegacySize &c = GetParam();
    const std::string text = std::string(c.item) + ";" + LogOptions(LOG_ERROR | LOG_MESSAGE);
    ASSERT_EQ(CanInitDriver(text.c_str()), 0);
    CanMsg m = StdFrame(0x123, {1});
    EXPECT_EQ(CanReceive(0, &m, 1), c.rxFifo ? 0 : ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanTransmit(0, &m, 1), c.txFifo ? 1 : ERR_DRV_NOT_INIT);
    EXPECT_EQ(CanTransmitGetCount(0), c.txFifo ? 1 : 0);
    uint32_t rx = 7, tx = 7;
    ASSERT_EQ(CanExGetAsULong(0, "CanRxDFifoSize", &rx), 0);
    ASSERT_EQ(CanExGetAsULong(0, "CanTxDFifoSize", &tx), 0);
    EXPECT_EQ(rx, c.rxSize);
    EXPECT_EQ(tx, c.txSize);
    const std::string log = LogContents();
    const std::string clampLine = std::string("FEHLER: ") + c.item + " liegt \xFC" "ber 1048576, auf 1048576 begrenzt";
    if (c.clamped) {
        // Once: the device takes the same string, but the line is the driver's.
        const size_t at = log.find(clampLine);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(clampLine, at + 1), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("FEHLER"), std::string::npos) << log;
    }
    // Shutdown with a FIFO missing, and a second initialisation, work.
    CanDownDriver();
    ASSERT_EQ(CanInitDriver(""), 0);
    EXPECT_EQ(CanReceive(0, &m, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, LegacyFifoSize, ::testing::ValuesIn(kLegacySizes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LimitsTest, LargestFifoSizeIsTaken)
{
    ASSERT_EQ(CanInitDriver("CanRxDFifoSize=1048576;CanTxDFifoSize=1048576"), 0);
    ExpectBothFifos();
}

// The same limits hold for the extended driver, its devices, the typed
// setters and the FIFOs an application creates. The driver's own items are
// reported although the string opens the log only after they are applied.
TEST_F(LimitsTest, ExtendedSizesHaveTheSameLimits)
{
    const std::string text = "CanRxDFifoSize=40000000;CanTxDFifoSize=-1;" + LogOptions(LOG_ERROR);
    ASSERT_EQ(CanExInitDriver(text.c_str()), 0);
    uint32_t dev = 0;
    ASSERT_EQ(CanExCreateDevice(&dev, "CanRxDFifoSize=0x7FFFFFFF;CanTxDFifoSize=16"), 0);
    // Both FIFOs exist, the receive FIFO with the largest size.
    CanMsg m = StdFrame(0x1, {});
    EXPECT_EQ(CanReceive(dev, &m, 1), 0);
    EXPECT_EQ(CanTransmit(dev, &m, 1), 1);
    uint32_t rx = 7;
    ASSERT_EQ(CanExGetAsULong(dev, "CanRxDFifoSize", &rx), 0);
    EXPECT_EQ(rx, CAN_FIFO_SIZE_MAX);
    const std::string log = LogContents();
    for (const char *item : {"CanRxDFifoSize=40000000", "CanTxDFifoSize=-1", "CanRxDFifoSize=0x7FFFFFFF"})
        EXPECT_NE(log.find(std::string("FEHLER: ") + item + " liegt \xFC" "ber 1048576, auf 1048576 begrenzt"),
                  std::string::npos)
            << item << "\n" << log;

    struct Set {
        uint32_t value;
        int32_t result;
        uint32_t after;
    };
    const Set sets[] = {
        {CAN_FIFO_SIZE_MAX + 1, ERR_VAR_ABOVE_MAX, CAN_FIFO_SIZE_MAX},
        {0xFFFFFFFFu, ERR_VAR_ABOVE_MAX, CAN_FIFO_SIZE_MAX},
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

// A LogFile that names a pipe: its reader gets the lines it takes at once,
// the rest is dropped and counted instead of holding up the driver; without
// a reader the driver runs without a log.
TEST_F(LimitsTest, LogFileOnAPipeNeverHoldsTheDriver)
{
    const std::string fifo = dir_ + "/pipe.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = "LogFile=" + fifo + ";LogFlags=0xFFFFFFFF";
    ASSERT_EQ(CanInitDriver(text.c_str()), 0);  // no reader: no log
    CanDownDriver();

    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(CanInitDriver(text.c_str()), 0);
    for (int i = 0; i < 5000; ++i)  // far more than a pipe holds, none read meanwhile
        CanDrvInfo();
    std::string got;
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    };
    drain();
    CanDownDriver();
    drain();
    close(reader);
    EXPECT_EQ(got.rfind("API-Call Enter: CanInitDriver", 0), 0u) << got.substr(0, 200);
    const size_t last = got.rfind("FEHLER: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(got.find(" Log-Zeilen verworfen", last), std::string::npos) << got.substr(last);
}

}  // namespace
