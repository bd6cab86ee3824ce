// The tty layer on pseudo-terminal pairs: the test holds the master side and
// plays the adapter.
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/linux/serial_tty.h"
#include "platform/serial.h"
#include "unit/pty_pair.h"

namespace {

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty_.Path().empty());
        ASSERT_EQ(PlatSerialOpen(pty_.Path().c_str(), &port_), 0);
        ASSERT_NE(port_, nullptr);
        pty_.CloseSlave();
    }
    void TearDown() override { PlatSerialClose(&port_); }

    std::string MasterRead(size_t want) { return pty_.Read(want); }
    void MasterWrite(const std::string &s) { pty_.Write(s); }
    void AwaitRx(int32_t n)
    {
        ASSERT_TRUE(WaitUntil([&] { return PlatSerialRxCount(port_) >= n; }));
    }

    PtyPair pty_;
    PlatSerial *port_ = nullptr;
};

TEST_F(PtyPort, RawBytesPassUnchangedBothWays)
{
    // Every byte value, including CR, LF, XON/XOFF, ^C and DEL, which a
    // cooked tty would translate, swallow or act upon.
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));

    ASSERT_EQ(PlatSerialWrite(port_, all.data(), uint32_t(all.size())), 256);
    EXPECT_EQ(MasterRead(256), all);

    MasterWrite(all);
    AwaitRx(256);
    std::vector<char> in(300);
    PlatSerialSetReadTimeout(port_, 50);
    ASSERT_EQ(PlatSerialRead(port_, in.data(), uint32_t(in.size())), 256);
    EXPECT_EQ(std::string(in.data(), 256), all);
}

TEST_F(PtyPort, ReadOfNothingWaitsTheTimeOutPlusThree)
{
    PlatSerialSetReadTimeout(port_, 40);
    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PlatSerialRead(port_, buf, sizeof buf), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 43);  // a lower bound only: it must not return early
}

TEST_F(PtyPort, ReadReturnsWhatArrivedOnceTheLineGoesQuiet)
{
    // The interval rule: after the last byte, t ms of silence ends the read
    // even though the buffer is not full.
    PlatSerialSetReadTimeout(port_, 30);
    MasterWrite("abc");
    AwaitRx(3);
    char buf[64];
    EXPECT_EQ(PlatSerialRead(port_, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(PtyPort, ReadCollectsBytesThatFollowWithinTheInterval)
{
    PlatSerialSetReadTimeout(port_, 2000);
    std::thread writer([this] {
        MasterWrite("12");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        MasterWrite("34");
    });
    char buf[4];
    // The buffer fills before any time-out, so the read ends with all four.
    EXPECT_EQ(PlatSerialRead(port_, buf, sizeof buf), 4);
    writer.join();
    EXPECT_EQ(std::string(buf, 4), "1234");
}

TEST_F(PtyPort, ReadOfATrickleEndsAtTheTotalLimit)
{
    // Bytes arriving every 10 ms never leave a 30 ms gap, so only the total
    // limit of 33 ms can end the read: it must return long before the
    // trickle of about one second is over.
    PlatSerialSetReadTimeout(port_, 30);
    std::atomic<bool> stop {false};
    std::thread writer([this, &stop] {
        for (int i = 0; i < 100 && !stop; i++) {
            MasterWrite("t");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    AwaitRx(1);
    char buf[200];
    int32_t n = PlatSerialRead(port_, buf, sizeof buf);
    stop = true;
    writer.join();
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 100);
}

TEST_F(PtyPort, ReadAfterTheOtherSideClosedIsAnError)
{
    pty_.HangUp();
    PlatSerialSetReadTimeout(port_, 10);
    char buf[8];
    int32_t r = PlatSerialRead(port_, buf, sizeof buf);
    EXPECT_LT(r, 0);
    char text[128];
    EXPECT_STRNE(PlatErrorText(r, text, sizeof text), "");
}

TEST_F(PtyPort, CountAfterTheOtherSideClosedIsAnError)
{
    // The hang-up must show in the count, which is all a receiving device
    // looks at while it has nothing to send.
    EXPECT_EQ(PlatSerialRxCount(port_), 0);
    pty_.HangUp();
    EXPECT_EQ(PlatSerialRxCount(port_), -EIO);
}

TEST_F(PtyPort, FreeSpaceAndCounts)
{
    int32_t free = PlatSerialTxFree(port_);
    EXPECT_GT(free, 0);
    EXPECT_LE(free, PLAT_SERIAL_TX_QUEUE);

    EXPECT_EQ(PlatSerialRxCount(port_), 0);
    MasterWrite("xyz");
    AwaitRx(3);
    EXPECT_EQ(PlatSerialPurge(port_), 0);
    EXPECT_EQ(PlatSerialRxCount(port_), 0);
}

TEST_F(PtyPort, ModemLinesAreAcceptedWithoutLines)
{
    EXPECT_EQ(PlatSerialSetDtr(port_, 0), 0);
    EXPECT_EQ(PlatSerialSetDtr(port_, 1), 0);
    EXPECT_EQ(PlatSerialSetRts(port_, 0), 0);
    EXPECT_EQ(PlatSerialSetRts(port_, 1), 0);
}

// A pseudo-terminal has no low-latency flag to set: the latency timer file
// is the fallback, and without one nothing is lowered and nothing fails.
TEST_F(PtyPort, LowLatencyFallsBackToTheTimerFileOnlyWhereTheFlagIsRefused)
{
    EXPECT_EQ(PlatSerialLowLatency(port_, nullptr, 1), PLAT_LATENCY_NONE);
    EXPECT_EQ(PlatSerialLowLatency(port_, "", 1), PLAT_LATENCY_NONE);
    EXPECT_EQ(PlatSerialLowLatency(port_, "/nonexistent/latency_timer", 1), PLAT_LATENCY_NONE);
    char path[] = "/tmp/latency-timer-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PlatSerialLowLatency(port_, path, 1), PLAT_LATENCY_TIMER);
    char text[8] = {};
    EXPECT_EQ(pread(fd, text, sizeof text - 1, 0), 2);
    EXPECT_STREQ(text, "1\n");
    close(fd);
    unlink(path);
}

TEST_F(PtyPort, EverySupportedBaudRateIsApplied)
{
    const uint32_t rates[] = {110,   300,   600,    1200,   2400,   4800,   9600,   10400,
                              19200, 38400, 57600, 115200, 230400, 460800, 921600, 3000000};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        EXPECT_TRUE(PlatSerialBaudSupported(rate));
        int32_t r = PlatSerialSetBaud(port_, rate);
        if (r == -EINVAL && rate == 10400)
            GTEST_SKIP() << "this kernel's pseudo-terminals refuse arbitrary rates";
        ASSERT_EQ(r, 0);
        uint32_t back = 0;
        ASSERT_EQ(PlatSerialGetBaud(port_, &back), 0);
        EXPECT_EQ(back, rate);
    }
}

TEST_F(PtyPort, RatesOutsideTheTableAreNotListedButSettable)
{
    for (uint32_t rate : {250000u, 57601u, 1000000u}) {
        EXPECT_FALSE(PlatSerialBaudSupported(rate)) << rate;
        EXPECT_EQ(PlatSerialSetBaud(port_, rate), 0) << rate;
    }
    EXPECT_FALSE(PlatSerialBaudSupported(0));
    EXPECT_EQ(PlatSerialSetBaud(port_, 0), -EINVAL);
}

TEST_F(PtyPort, SecondOpenOfAnOpenPortIsRefused)
{
    PlatSerial *second = nullptr;
    int32_t r = PlatSerialOpen(pty_.Path().c_str(), &second);
    EXPECT_NE(r, 0);
    EXPECT_EQ(second, nullptr);
    PlatSerialClose(&second);
    // The refused open leaves the holder's exclusive use in place (a
    // privileged caller gets as far as the lock before it is refused).
    int exclusive = 0;
    ASSERT_EQ(ioctl(port_->Fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);

    // After a close the port opens again.
    PlatSerialClose(&port_);
    ASSERT_EQ(PlatSerialOpen(pty_.Path().c_str(), &port_), 0);
}

TEST_F(PtyPort, TheDescriptorIsNotInherited)
{
    // The port's descriptor is the lowest beside the test's own; find it by
    // the path it names.
    bool found = false;
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[512] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) <= 0 || pty_.Path() != target)
            continue;
        found = true;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
}

TEST(SerialOpen, MissingOrUnsuitablePathsFailWithTheirErrno)
{
    struct Case {
        const char *path;
        int32_t err;
    } cases[] = {
        {"/dev/does-not-exist-zep", -ENOENT},
        {"", -ENOENT},
        {"/dev/null", -ENOTTY},
    };
    for (const Case &c : cases) {
        PlatSerial *port = nullptr;
        EXPECT_EQ(PlatSerialOpen(c.path, &port), c.err) << c.path;
        EXPECT_EQ(port, nullptr);
    }
}

TEST(SerialErrorText, GivesTheSystemMessage)
{
    char buf[128];
    EXPECT_STREQ(PlatErrorText(-ENOENT, buf, sizeof buf), strerror(ENOENT));
    EXPECT_STREQ(PlatErrorText(ENOENT, buf, sizeof buf), strerror(ENOENT));
    char small[4];
    EXPECT_EQ(strlen(PlatErrorText(ENOENT, small, sizeof small)), 3u);
}

TEST(SerialClosed, NullPortIsRefusedEverywhere)
{
    char b[4];
    uint32_t bits = 0;
    EXPECT_LT(PlatSerialRead(nullptr, b, 4), 0);
    EXPECT_LT(PlatSerialWrite(nullptr, b, 4), 0);
    EXPECT_LT(PlatSerialTxFree(nullptr), 0);
    EXPECT_LT(PlatSerialRxCount(nullptr), 0);
    EXPECT_LT(PlatSerialPurge(nullptr), 0);
    EXPECT_LT(PlatSerialModemStatus(nullptr, &bits), 0);
    EXPECT_LT(PlatSerialSetDtr(nullptr, 1), 0);
    PlatSerial *none = nullptr;
    PlatSerialClose(&none);
    PlatSerialClose(nullptr);
}

}  // namespace
