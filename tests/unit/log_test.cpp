/*
 * Tests the log against a temporary file from the LogFileTest fixture. A line is written only when
 * at least one of its level bits is in the mask given at the open. A LOG_BEGIN line keeps a lock
 * until its LOG_END continuation, so records from different threads stay whole. The tests also
 * cover frame and table formatting, what a failed open, reopen or close leaves behind, and how the
 * debug keyword or a configured name chooses the file. Several tests run a call on a second thread
 * with a 10-second wait, which shows the call did not block on the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "unit/can_frame.h"
#include "unit/log_file_fixture.h"

namespace {

using namespace std::chrono_literals;

// Pairs a frame with the exact line LogFormatFrame must produce for it, including the newline.
struct FrameCase {
    CanMsg msg;
    const char *line;
};

TEST(LogFormatFrame, Table)
{
    // Standard ids print as three hex digits and extended ids as eight. RTR frames print no data
    // bytes even when data is present, as the second case shows with its eight bytes.
    const FrameCase cases[] = {
        {Frame(0x123, 3, {0x01, 0xA2, 0xFF}), "   STD     |      123 | 3 | 01 A2 FF \n"},
        {Frame(0x18FF0001, CAN_FLAG_EFF | CAN_FLAG_RTR | 8, {1, 2, 3, 4, 5, 6, 7, 8}),
         "   EFF/RTR | 18FF0001 | 8 | \n"},
        {Frame(0x1, CAN_FLAG_EFF | 2, {0xAB, 0xCD}), "   EFF     | 00000001 | 2 | AB CD \n"},
        {Frame(0x7FF, CAN_FLAG_RTR | 1, {0x55}), "   STD/RTR |      7FF | 1 | \n"},
        {Frame(0x5, 0, {}), "   STD     |      005 | 0 | \n"},
        // A length above 8 prints as given but never reads past the 8 data bytes.
        {Frame(0x10, 15, {1, 2, 3, 4, 5, 6, 7, 8}), "   STD     |      010 | 15 | 01 02 03 04 05 06 07 08 \n"},
    };
    for (const auto &c : cases) {
        char buf[128];
        // The returned count, not a terminator, sets the compared length, so a wrong count fails
        // the comparison as well.
        int n = LogFormatFrame(buf, sizeof buf, &c.msg);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.line);
    }
}

TEST_F(LogFileTest, LinesAreFlushedAndEndInNewline)
{
    Open(LOG_API);
    // The non-ASCII byte in the argument must pass through unchanged.
    LogWrite(LOG_API, 0, "value %d, text %s", 7, "gro\xDF");
    // A format with its own line end leaves an empty line behind.
    LogWrite(LOG_API, 0, "TXD Messages\n");
    // Every line gets its own newline, so a format ending in one gives two.
    EXPECT_EQ(Contents(), "value 7, text gro\xDF\nTXD Messages\n\n");
}

TEST_F(LogFileTest, LevelGate)
{
    Open(LOG_API);
    LogWrite(LOG_RX, 0, "rx");
    // LOG_ERROR is not in the open mask, but LOG_API is, and one matching bit is enough.
    LogWrite(LOG_API | LOG_ERROR, 0, "api-error");
    LogWrite(LOG_ERROR, 0, "error only");
    CanMsg m = Frame(1, 1, {9});
    // LogFrames applies the same gate as LogWrite, so this LOG_RX frame is dropped too.
    LogFrames(LOG_RX, 0, &m, 1);
    EXPECT_EQ(Contents(), "api-error\n");
}

TEST_F(LogFileTest, ClosedGateDoesNotTouchTheLock)
{
    Open(LOG_API);
    std::promise<void> held, release;
    // This thread opens a record with LOG_BEGIN and keeps the record lock until release lets it
    // finish with LOG_END.
    std::thread holder([&] {
        LogWrite(LOG_API, LOG_BEGIN, "header");
        held.set_value();
        release.get_future().wait();
        LogOptionList(LOG_API, LOG_END, "x");
    });
    held.get_future().wait();
    // Must return although another thread holds the lock.
    auto gated = std::async(std::launch::async, [] { LogWrite(LOG_RX, 0, "rx"); });
    // If the gated write took the lock before checking its level, it would still be blocked after
    // 10 seconds.
    EXPECT_EQ(gated.wait_for(10s), std::future_status::ready);
    release.set_value();
    holder.join();
    // LogOptionList writes no line, so only the header reaches the file.
    EXPECT_EQ(Contents(), "header\n");
}

TEST_F(LogFileTest, OpenBeforeLockFailsAndCreatesNothing)
{
    // With the log shut down, the open returns -1 before it creates the file, and writes go
    // nowhere.
    LogShutdown();
    EXPECT_EQ(LogOpen(path_.c_str(), 0xFFFFFFFF), -1);
    EXPECT_FALSE(std::filesystem::exists(path_));
    LogWrite(LOG_API, 0, "nothing");
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LogFileTest, OpenFailureLeavesLoggingOff)
{
    // The parent directory does not exist, so the open fails.
    EXPECT_EQ(LogOpen((dir_ + "/missing/x.log").c_str(), 0xFFFFFFFF), -1);
    EXPECT_FALSE(LogEnabled(LOG_API));
}

TEST_F(LogFileTest, ReopenTruncates)
{
    Open(LOG_API);
    LogWrite(LOG_API, 0, "first");
    // The second open starts the file again instead of appending to it.
    Open(LOG_API);
    LogWrite(LOG_API, 0, "second");
    EXPECT_EQ(Contents(), "second\n");
}

TEST_F(LogFileTest, CloseStopsWriting)
{
    Open(LOG_API);
    LogWrite(LOG_API, 0, "kept");
    LogClose();
    LogWrite(LOG_API, 0, "dropped");
    EXPECT_EQ(Contents(), "kept\n");
}

TEST_F(LogFileTest, FramesAndPrefixedFrame)
{
    Open(LOG_API | LOG_RX);
    CanMsg frames[2] = {Frame(0x123, 3, {0x01, 0xA2, 0xFF}), Frame(0x18FF0001, CAN_FLAG_EFF | CAN_FLAG_RTR | 8, {})};
    // With %#08X the value 0x01000000 prints as "0X1000000": the prefix and seven digits already
    // pass the width of 8, so no padding is added.
    LogWrite(LOG_API, LOG_BEGIN, "API-Call Enter: CanTransmit, index: %#08X, Messages: %d", 0x01000000u, 2);
    LogFrames(LOG_API, LOG_END, frames, 2);
    // The prefix comes straight before the frame's own leading spaces.
    LogFramePrefixed(LOG_RX, &frames[0], "CAN RxD: ");
    LogFrames(LOG_API, 0, nullptr, 3);  // null frames: nothing, no crash
    EXPECT_EQ(Contents(),
              "API-Call Enter: CanTransmit, index: 0X1000000, Messages: 2\n"
              "   STD     |      123 | 3 | 01 A2 FF \n"
              "   EFF/RTR | 18FF0001 | 8 | \n"
              "CAN RxD:    STD     |      123 | 3 | 01 A2 FF \n");
}

TEST_F(LogFileTest, OptionListWritesNothingButClosesTheRecord)
{
    Open(LOG_API);
    LogWrite(LOG_API, LOG_BEGIN, "API-Call Enter: %s, %s", "CanInitDriver", "Option-Variablen");
    LogOptionList(LOG_API, LOG_END, "CanSpeed1=500;LogFlags=16");
    // The lock is free again: another thread can write.
    auto other = std::async(std::launch::async, [] { LogWrite(LOG_API, 0, "other"); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Contents(), "API-Call Enter: CanInitDriver, Option-Variablen\nother\n");
}

TEST_F(LogFileTest, StatusLine)
{
    Open(LOG_STATUS);
    CanDeviceStatus running{CAN_DRV_CAN_RUN, CAN_STATUS_OK, CAN_FIFO_SW_OVERRUN};
    // These values have no name in the mapping, so each field prints the fallback word.
    CanDeviceStatus odd{9, 7, 4};
    LogStatus(LOG_STATUS, 0, 3, &running);
    LogStatus(LOG_STATUS, 0, 15, &odd);
    EXPECT_EQ(Contents(),
              "STATUS: Ch 3: Drv=CAN_RUN, Can=OK, Fifo=SW_OVERRUN\n"
              "STATUS: Ch 15: Drv=UNBEKANNT, Can=UNBEKANNT, Fifo=UNBEKANNT\n");
}

// Header of every device table; kTableRule closes the table after the rows or after the empty
// message.
const char kTableHead[] =
    "    Open    |Vexa-CAN Id | Snr        | USB-Description \n"
    "============+============+============+=====================\n";
const char kTableRule[] = "============+============+============+=====================\n";

TEST_F(LogFileTest, DeviceTableEmpty)
{
    Open(LOG_API);
    // A null array prints the empty message, whatever the count.
    LogDeviceList(LOG_API, 0, nullptr, 5);  // null array counts as none
    EXPECT_EQ(Contents(), std::string(kTableHead) + "keine Devices gefunden.\n" + kTableRule);
}

TEST_F(LogFileTest, DeviceTableEntries)
{
    Open(LOG_API);
    CanDevListEntry entries[2] = {};
    // The open index prints as ten-character hex. Entries zeroed at declaration show 0x00000000 in
    // the second column, and the serial is right-aligned in ten characters.
    entries[0].OpenIndex = 0xFFFFFFFF;
    std::strcpy(entries[0].SerialNumber, "A1B2");
    std::strcpy(entries[0].Description, "USB-CAN Adapter");
    entries[1].OpenIndex = 0x00100000;
    // Fields without terminator stay inside their arrays.
    std::memset(entries[1].SerialNumber, 'S', sizeof entries[1].SerialNumber);
    std::memset(entries[1].Description, 'D', sizeof entries[1].Description);
    LogDeviceList(LOG_API, 0, entries, 2);
    EXPECT_EQ(Contents(), std::string(kTableHead) + " 0xFFFFFFFF | 0x00000000 |       A1B2 | USB-CAN Adapter\n" +
                              " 0x00100000 | 0x00000000 | " + std::string(16, 'S') + " | " + std::string(65, 'D') +
                              "\n" + kTableRule);
}

// Two threads write header + frames records; no record may be split by the
// other thread's lines.
TEST_F(LogFileTest, BeginEndRecordsNeverInterleave)
{
    Open(LOG_API);
    constexpr int kRecords = 200;
    constexpr int kFrames = 4;
    auto writer = [](uint32_t id) {
        CanMsg frames[kFrames];
        for (auto &f : frames)
            f = Frame(id, 1, {static_cast<uint8_t>(id)});
        for (int i = 0; i < kRecords; ++i) {
            LogWrite(LOG_API, LOG_BEGIN, "header %X", id);
            LogFrames(LOG_API, LOG_END, frames, kFrames);
        }
    };
    std::thread a(writer, 0xA);
    std::thread b(writer, 0xB);
    a.join();
    b.join();
    auto lines = Lines();
    // 2 threads × 200 records × (1 header + 4 frames) = 2000 lines.
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kRecords * (kFrames + 1)));
    // Stepping five lines at a time, every header must be followed by the four frames of its own
    // thread.
    for (size_t i = 0; i < lines.size(); i += kFrames + 1) {
        ASSERT_EQ(lines[i].rfind("header ", 0), 0u) << "line " << i << ": " << lines[i];
        const std::string id = lines[i].substr(7);
        for (int k = 1; k <= kFrames; ++k)
            ASSERT_EQ(lines[i + k], "   STD     |      00" + id + " | 1 | 0" + id + " ") << "line " << i + k;
    }
}

// A file closed between a LOG_BEGIN line and its LOG_END continuation must
// not leave the lock held: the next writer on another thread gets through.
TEST_F(LogFileTest, CloseInsideRecordReleasesTheLock)
{
    Open(LOG_API);
    LogWrite(LOG_API, LOG_BEGIN, "header");
    LogClose();
    // The continuation comes after the close and must still release the lock that the header took.
    LogOptionList(LOG_API, LOG_END, "x");
    // The reopen runs on another thread, so a lock still held by this thread would make it wait
    // past the timeout.
    auto reopen = std::async(std::launch::async, [this] {
        LogOpen(path_.c_str(), LOG_API);
        LogWrite(LOG_API, 0, "after");
    });
    ASSERT_EQ(reopen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Contents(), "after\n");
}

// A continuation whose LOG_BEGIN line was gated off (the log opened in
// between) is written as a record of its own instead of releasing a lock the
// thread does not hold.
TEST_F(LogFileTest, OrphanContinuationIsWrittenSafely)
{
    // Written while no log is open: the header is gated off and takes no lock.
    LogWrite(LOG_API, LOG_BEGIN, "header while closed");
    Open(LOG_API);
    CanMsg m = Frame(0x42, 0, {});
    LogFrames(LOG_API, LOG_END, &m, 1);
    auto other = std::async(std::launch::async, [] { LogWrite(LOG_API, 0, "other"); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    // The orphaned frame line is written alone, and the other thread's write shows no lock was
    // left held.
    EXPECT_EQ(Contents(), "   STD     |      042 | 0 | \nother\n");
}

TEST_F(LogFileTest, DebugKeywordOpensEveryLevelInExeDir)
{
    const std::string exeDir = dir_ + "/";
    // Without the keyword nothing opens, and logging stays off.
    EXPECT_EQ(LogOpenIfDebug("CanSpeed1=500", exeDir.c_str()), -1);
    EXPECT_FALSE(LogEnabled(LOG_API));
    // The keyword opens the debug file in the executable's directory with every level, so message
    // and TX lines both pass.
    ASSERT_EQ(LogOpenIfDebug("x=1;debug", exeDir.c_str()), 0);
    LogWrite(LOG_MESSAGE, 0, "message");
    LogWrite(LOG_TX, 0, "tx");
    const std::string debugLog = dir_ + "/vexa_can.log";
    EXPECT_EQ(ReadFile(debugLog), "message\ntx\n");
    // DEBUG wins: a configured file does not replace an open log.
    EXPECT_EQ(LogOpenIfConfigured(exeDir.c_str(), "other.log", LOG_API), -1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/other.log"));
    // A second initialisation with DEBUG starts the file again.
    ASSERT_EQ(LogOpenIfDebug("LogFile=Debug.log", exeDir.c_str()), 0);
    EXPECT_EQ(ReadFile(debugLog), "");
}

TEST_F(LogFileTest, ConfiguredFileRule)
{
    const std::string exeDir = dir_ + "/";
    // An empty name refuses the open.
    EXPECT_EQ(LogOpenIfConfigured(exeDir.c_str(), "", 0xFF), -1);
    // Flags 0: the file is created and stays empty.
    ASSERT_EQ(LogOpenIfConfigured(exeDir.c_str(), "quiet.log", 0), 0);
    LogWrite(LOG_API, 0, "dropped");
    EXPECT_EQ(ReadFile(dir_ + "/quiet.log"), "");
    LogClose();
    // A name with '/' is a path of its own.
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/sub"));
    const std::string own = dir_ + "/sub/api.log";
    // A name containing '/' is used as given, so the executable directory, which does not exist
    // here, plays no part.
    ASSERT_EQ(LogOpenIfConfigured("/nonexistent/", own.c_str(), LOG_API), 0);
    LogWrite(LOG_API, 0, "api");
    EXPECT_EQ(ReadFile(own), "api\n");
}

}  // namespace
