// The COM port layer against a simulated adapter (zepslcan-sim on a
// pseudo-terminal that the Wine prefix maps to COM<ZEP_WIN_TEST_PORT>).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/serial.h"
#include "platform/wake.h"
#include "unit/wait_until.h"

namespace {

constexpr uint32_t kAnswerMs = 5000;
constexpr uint32_t kQuietMs = 200;

class WinSerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *n = std::getenv("ZEP_WIN_TEST_PORT");
        if (n == nullptr)
            GTEST_SKIP() << "no simulated adapter (ZEP_WIN_TEST_PORT unset)";
        name = std::string("COM") + n;
        ASSERT_EQ(PlatSerialOpen(name.c_str(), &port), 0) << name;
        ASSERT_EQ(PlatSerialSetBaud(port, 115200), 0);
        PlatSerialSetReadTimeout(port, 50);
        PlatSerialPurge(port);
    }
    void TearDown() override { PlatSerialClose(&port); }

    // Sends a line and collects the answer up to its CR.
    std::string Ask(const char *line)
    {
        EXPECT_EQ(PlatSerialWrite(port, line, uint32_t(std::strlen(line))), int32_t(std::strlen(line)));
        EXPECT_EQ(PlatSerialWaitWritable(port, kAnswerMs), 1);
        std::string answer;
        WaitUntil([&] {
            char buf[64];
            int32_t n = PlatSerialRead(port, buf, sizeof buf);
            if (n > 0)
                answer.append(buf, size_t(n));
            return answer.find_first_of("\r\a") != std::string::npos;
        }, std::chrono::milliseconds(kAnswerMs));
        return answer;
    }

    // A byte-arrival source that has woken for the answer to "V" and been
    // reset, with the answer left unread; nullptr when that failed.
    PlatWakeSource *ArrivalOverUnreadAnswer()
    {
        PlatWakeSource *arrival = PlatSerialWakeSourceCreate(port);
        if (arrival == nullptr)
            return nullptr;
        EXPECT_EQ(PlatSerialWrite(port, kVersion, 2), 2);
        EXPECT_EQ(PlatWaitTwo(nullptr, arrival, kAnswerMs), PLAT_WAIT_SECOND);
        EXPECT_TRUE(WaitUntil([&] { return PlatSerialRxCount(port) > 0; }));
        PlatWakeSourceReset(arrival);
        return arrival;
    }

    static constexpr char kVersion[] = "V\r";
    std::string name;
    PlatSerial *port = nullptr;
};

TEST_F(WinSerialTest, OpensExclusivelyAndNamesWithoutThePrefix)
{
    PlatSerial *second = nullptr;
    int32_t r = PlatSerialOpen(name.c_str(), &second);
    EXPECT_NE(r, 0) << "a second open of a port in use";
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(PlatErrorKindOf(r), PLAT_ERR_IN_USE);
    uint32_t baud = 0;
    EXPECT_EQ(PlatSerialGetBaud(port, &baud), 0);
    EXPECT_EQ(baud, 115200u);
}

TEST_F(WinSerialTest, AVersionRequestIsAnswered)
{
    std::string answer = Ask("V\r");
    EXPECT_EQ(answer.back(), '\r') << answer;
    EXPECT_GE(PlatSerialTxFree(port), PLAT_SERIAL_TX_QUEUE / 2);
}

// The byte-arrival source wakes on new bytes, not again for bytes left
// unread, and again once more arrive.
TEST_F(WinSerialTest, ArrivalWakesOncePerNewBytes)
{
    PlatWakeSource *arrival = ArrivalOverUnreadAnswer();
    ASSERT_NE(arrival, nullptr);
    EXPECT_EQ(PlatWaitTwo(nullptr, arrival, kQuietMs), PLAT_WAIT_TIMEOUT)
        << "unread bytes woke the wait again";
    ASSERT_EQ(PlatSerialWrite(port, kVersion, 2), 2);
    EXPECT_EQ(PlatWaitTwo(nullptr, arrival, kAnswerMs), PLAT_WAIT_SECOND);
    PlatSerialWakeSourceDestroy(&arrival);
    EXPECT_EQ(arrival, nullptr);
}

// Bytes that arrive while earlier ones still wait unread, after the wait
// began, wake it: the device loop would otherwise see them only at its
// next turn. (Wine's ports report EV_RXCHAR for a non-empty queue, so no
// wait can be armed there over unread bytes.) The second request goes out
// once the wait is surely under way; the wait's bound is generous.
TEST_F(WinSerialTest, BytesBehindUnreadOnesWakeAWaitUnderWay)
{
    PlatWakeSource *arrival = ArrivalOverUnreadAnswer();
    ASSERT_NE(arrival, nullptr);
    const int32_t unread = PlatSerialRxCount(port);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
        PlatSerialWrite(port, kVersion, 2);
    });
    EXPECT_EQ(PlatWaitTwo(nullptr, arrival, kAnswerMs), PLAT_WAIT_SECOND)
        << "new bytes behind " << unread << " unread ones did not wake the wait";
    later.join();
    EXPECT_GT(PlatSerialRxCount(port), unread);
    PlatSerialWakeSourceDestroy(&arrival);
}

TEST(WinSerialOpen, AMissingPortIsNotFound)
{
    PlatSerial *port = nullptr;
    int32_t r = PlatSerialOpen("COM199", &port);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(PlatErrorKindOf(r), PLAT_ERR_NOT_FOUND) << r;
}

}  // namespace
