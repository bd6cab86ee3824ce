// Where the log may write: a regular file, new or existing (also through a
// symbolic link). Anything a write could block on forever - a FIFO, a
// device - is refused at the open and logging stays off; a file that stops
// taking bytes (a full disk) ends the log instead of stalling it.
#include "unit/log_file_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

// A FIFO is refused whether or not a reader waits on it: with a reader the
// pipe would fill and block every logging thread, without one the open
// itself would wait.
const RefusedTarget kRefused[] = {
    {"FifoWithoutReader", MakeFifo},
    {"SymlinkToFifo",
     [](const std::string &dir) {
         std::string link = dir + "/link.log";
         std::string fifo = MakeFifo(dir);
         return !fifo.empty() && symlink(fifo.c_str(), link.c_str()) == 0 ? link : "";
     }},
    {"CharacterDevice", [](const std::string &) { return std::string("/dev/null"); }},
    {"Directory", [](const std::string &dir) { return dir; }},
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

TEST_F(LogFileTest, FifoWithAReaderIsRefusedAndGetsNothing)
{
    const std::string fifo = MakeFifo(dir_);
    ASSERT_FALSE(fifo.empty());
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(LogOpen(fifo.c_str(), 0xFFFFFFFF), -1);
    LogWrite(LOG_API, 0, "must go nowhere");
    char c;
    EXPECT_LE(read(reader, &c, 1), 0);  // no writer left, nothing written
    close(reader);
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
