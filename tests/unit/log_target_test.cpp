// Where the log may write, and that it never waits: a regular file, new or
// existing (also through a symbolic link); a named pipe with a reader or a
// character device (a terminal, /dev/null, /dev/stderr), written without
// waiting - lines the reader does not take at once are dropped and counted
// in a last line. A pipe without a reader, a directory or a socket is
// refused at the open and logging stays off; a file that stops taking bytes
// (a full disk) and a reader that goes away end the log instead of stalling
// or killing the application.
#include "unit/log_file_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "unit/pty_pair.h"
#include "unit/wait_until.h"

namespace {

struct RefusedTarget {
    const char *name;
    // Makes the target; returns the path to open.
    std::function<std::string(const std::string &dir)> make;
};

std::string MakeFifo(const std::string &dir)
{
    std::string path = dir + "/pipe.log";
    return mkfifo(path.c_str(), 0600) == 0 ? path : "";
}

std::string MakeSocket(const std::string &dir)
{
    std::string path = dir + "/socket.log";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return made ? path : "";
}

// Without a reader a pipe would wait at the open, or take nobody's lines.
const RefusedTarget kRefused[] = {
    {"FifoWithoutReader", MakeFifo},
    {"SymlinkToFifoWithoutReader",
     [](const std::string &dir) {
         std::string link = dir + "/link.log";
         std::string fifo = MakeFifo(dir);
         return !fifo.empty() && symlink(fifo.c_str(), link.c_str()) == 0 ? link : "";
     }},
    {"Directory", [](const std::string &dir) { return dir; }},
    {"Socket", MakeSocket},
};

class LogTargetRefused : public LogFileTest, public ::testing::WithParamInterface<RefusedTarget> {};

TEST_P(LogTargetRefused, OpenFailsAndLoggingStaysOff)
{
    const std::string target = GetParam().make(dir_);
    ASSERT_FALSE(target.empty());
    Open(LOG_API);  // a working log first: the refused open must end it too
    EXPECT_EQ(LogOpen(target.c_str(), 0xFFFFFFFF), -1);
    EXPECT_FALSE(LogEnabled(LOG_API));
    LogWrite(LOG_API, 0, "must go nowhere");
}

INSTANTIATE_TEST_SUITE_P(Targets, LogTargetRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

// Everything the reader end holds now.
std::string Drain(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Runs body on a thread of its own: a log that waits would hang the test,
// so a body that does not end in time ends the test program instead.
void WithoutWaiting(const std::function<void()> &body)
{
    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done = true;
    });
    if (!WaitUntil([&] { return done.load(); })) {
        std::fprintf(stderr, "the log waited for its reader\n");
        std::abort();
    }
    runner.join();
}

class LogStreamTest : public LogFileTest {
protected:
    // Opens a pipe at fifo_ and its reader end, without reading.
    void OpenPipe()
    {
        fifo_ = MakeFifo(dir_);
        ASSERT_FALSE(fifo_.empty());
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    void TearDown() override
    {
        LogShutdown();
        if (reader_ >= 0)
            close(reader_);
        LogFileTest::TearDown();
    }
    std::string fifo_;
    int reader_ = -1;
};

TEST_F(LogStreamTest, PipeWithAReaderGetsEveryLine)
{
    OpenPipe();
    ASSERT_EQ(LogOpen(fifo_.c_str(), LOG_API), 0);
    LogWrite(LOG_API, 0, "first %d", 1);
    LogWrite(LOG_API, LOG_BEGIN, "%s", "header");
    LogWrite(LOG_API, LOG_END, "%s", "continued");
    EXPECT_EQ(Drain(reader_), "first 1\nheader\ncontinued\n");
    LogClose();
    EXPECT_EQ(Drain(reader_), "");  // nothing was dropped, so no last line
}

// A reader that does not keep up: the pipe fills, further lines are dropped
// without waiting, every line that arrives is whole, and the last line
// tells how many were dropped.
TEST_F(LogStreamTest, FullPipeDropsLinesAndCountsThem)
{
    OpenPipe();
    ASSERT_EQ(LogOpen(fifo_.c_str(), LOG_API), 0);
    constexpr int kLines = 3000;  // about 300 KiB, several times what a pipe holds
    const std::string pad(90, 'x');
    WithoutWaiting([&] {
        for (int i = 0; i < kLines; ++i)
            LogWrite(LOG_API, 0, "line %05d %s", i, pad.c_str());
    });
    std::string got = Drain(reader_);
    LogWrite(LOG_API, 0, "line %05d %s", kLines, pad.c_str());  // room again
    LogClose();
    got += Drain(reader_);
    std::istringstream in(got);
    int whole = 0;
    long dropped = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("FEHLER: ", 0) == 0) {
            dropped = std::strtol(line.c_str() + 8, nullptr, 10);
            EXPECT_NE(line.find(" Log-Zeilen verworfen"), std::string::npos) << line;
            continue;
        }
        ASSERT_EQ(line.size(), 11 + pad.size()) << line;
        ASSERT_EQ(line.substr(11), pad);
        ++whole;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(whole + dropped, kLines + 1);
}

// A reader that goes away: the log ends (a write to the pipe would raise
// SIGPIPE, which must neither end the program nor stay pending).
TEST_F(LogStreamTest, ReaderGoneEndsTheLog)
{
    OpenPipe();
    ASSERT_EQ(LogOpen(fifo_.c_str(), LOG_API), 0);
    LogWrite(LOG_API, 0, "seen");
    EXPECT_EQ(Drain(reader_), "seen\n");
    close(reader_);
    reader_ = -1;
    LogWrite(LOG_API, 0, "nobody reads this");
    EXPECT_FALSE(LogEnabled(LOG_API));
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A terminal (as /dev/stderr often is) takes the lines; one whose output
// nobody reads fills up and drops them instead of holding the driver.
TEST_F(LogStreamTest, TerminalTakesLinesAndNeverWaits)
{
    PtyPair pty;
    ASSERT_EQ(LogOpen(pty.Path().c_str(), LOG_API), 0);
    LogWrite(LOG_API, 0, "on the terminal");
    EXPECT_NE(pty.Read(16).find("on the terminal"), std::string::npos);
    const std::string pad(200, 'y');
    WithoutWaiting([&] {
        for (int i = 0; i < 5000; ++i)
            LogWrite(LOG_API, 0, "%s", pad.c_str());
    });
    EXPECT_TRUE(LogEnabled(LOG_API));
}

// Another path to a descriptor the application writes to itself (as
// /dev/stderr is): the log's own description does not wait, the
// application's stays as it was.
TEST_F(LogStreamTest, ApplicationsOwnDescriptorKeepsWaiting)
{
    OpenPipe();
    int own = open(fifo_.c_str(), O_WRONLY);
    ASSERT_GE(own, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(own);
    ASSERT_EQ(LogOpen(path.c_str(), LOG_API), 0);
    LogWrite(LOG_API, 0, "through the application's pipe");
    EXPECT_EQ(Drain(reader_), "through the application's pipe\n");
    EXPECT_EQ(fcntl(own, F_GETFL) & O_NONBLOCK, 0);
    LogClose();
    close(own);
}

TEST_F(LogStreamTest, CharacterDeviceIsTaken)
{
    ASSERT_EQ(LogOpen("/dev/null", LOG_API), 0);
    EXPECT_TRUE(LogEnabled(LOG_API));
    LogWrite(LOG_API, 0, "into nothing");
}

TEST_F(LogFileTest, ExistingRegularFileIsTruncatedAlsoThroughASymlink)
{
    {
        std::ofstream old(path_);
        old << "old contents\n";
    }
    const std::string link = dir_ + "/link.log";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_EQ(LogOpen(link.c_str(), LOG_API), 0);
    LogWrite(LOG_API, 0, "new");
    EXPECT_EQ(Contents(), "new\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A full disk, as the file size limit makes it: the first failed write ends
// the log, later lines neither wait nor retry, and the file never grows past
// what the disk took. Runs in a child, so the test process keeps no limit.
constexpr rlim_t kDiskRoom = 4096;

[[noreturn]] void WriteUntilTheDiskIsFull(const std::string &path)
{
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit limit{kDiskRoom, kDiskRoom};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || LogOpen(path.c_str(), LOG_API) != 0)
        _exit(2);
    const std::string text(100, 'x');
    int written = 0;
    for (; written < 1000 && LogEnabled(LOG_API); ++written)
        LogWrite(LOG_API, 0, "%s", text.c_str());
    const bool stopped = !LogEnabled(LOG_API) && written < 1000;
    LogWrite(LOG_API, 0, "after the end");
    _exit(stopped && std::filesystem::file_size(path) <= kDiskRoom ? 0 : 1);
}

TEST_F(LogFileTest, FailedWriteEndsTheLog)
{
    EXPECT_EXIT(WriteUntilTheDiskIsFull(path_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Contents().find("after the end"), std::string::npos);
    EXPECT_LE(Contents().size(), kDiskRoom);
}

}  // namespace
