// Resource stability: many driver initialisations and shutdowns, and many
// opens and closes of a device (with a bus start and stop), leave the
// process with the descriptors, threads and heap it had before. The heap is
// also watched by valgrind (the `valgrind` test of the same program), which
// reports every block lost on the way.
//
// ZEP_RESOURCE_CYCLES sets the number of cycles of each test (default 1000).
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "api_fixture.h"

namespace {

int Cycles()
{
    const char *env = std::getenv("ZEP_RESOURCE_CYCLES");
    int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : 1000;
}

size_t Entries(const char *dir)
{
    size_t n = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// The open descriptors and what each one names, so that a failing
// comparison tells which one came or went.
std::map<int, std::string> Descriptors()
{
    std::map<int, std::string> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
            continue;
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        fds[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(d);
    return fds;
}

std::string Changes(const std::map<int, std::string> &before, const std::map<int, std::string> &after)
{
    std::string text;
    for (const auto &[fd, name] : after) {
        auto old = before.find(fd);
        if (old == before.end() || old->second != name)
            text += " +" + std::to_string(fd) + ":" + name;
    }
    for (const auto &[fd, name] : before)
        if (after.find(fd) == after.end() || after.at(fd) != name)
            text += " -" + std::to_string(fd) + ":" + name;
    return text;
}

// What the process holds: open descriptors, threads, bytes allocated on the
// heap. Under the sanitizers the heap figure belongs to their allocator and
// is left out (0).
struct Holdings {
    size_t Fds;
    size_t Threads;
    size_t Heap;
    std::map<int, std::string> Names;
};

Holdings Now()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    size_t heap = 0;
#else
    size_t heap = mallinfo2().uordblks;
#endif
    std::map<int, std::string> names = Descriptors();
    return {names.size(), Entries("/proc/self/task"), heap, names};
}

// Threads of the driver end a moment after the call that stops them returns
// (the last of them may still be leaving when the stop is done waiting).
void ExpectBackTo(const Holdings &before, int cycles, double seconds)
{
    Holdings after{};
    WaitUntil([&] {
        after = Now();
        return after.Fds <= before.Fds && after.Threads <= before.Threads;
    });
    std::printf("%d cycles in %.2f s: descriptors %zu -> %zu, threads %zu -> %zu, heap %zu -> %zu bytes\n", cycles,
                seconds, before.Fds, after.Fds, before.Threads, after.Threads, before.Heap, after.Heap);
    EXPECT_EQ(after.Fds, before.Fds) << Changes(before.Names, after.Names);
    EXPECT_EQ(after.Threads, before.Threads);
    // Allocator bookkeeping may move a little; a leak of even a few bytes a
    // cycle grows beyond this over the cycles.
    if (before.Heap != 0) {
        EXPECT_LE(after.Heap, before.Heap + 16384u);
    }
}

class ResourceTest : public ApiTest {};

TEST_F(ResourceTest, InitAndShutdownCyclesReturnEverything)
{
    SimAdapter &sim = StartSim();
    const std::string legacy = SimOptionsFor(sim) + ";CanRxDMode=1";
    auto cycle = [&](int i) {
        // Both styles, each with its call thread and plug-and-play thread;
        // the legacy one with its device, FIFOs and receive buffer.
        if (i % 2 == 0)
            ASSERT_EQ(CanInitDriver(legacy.c_str()), 0);
        else
            ASSERT_EQ(CanExInitDriver("CanRxDMode=1"), 0);
        CanDownDriver();
    };
    // The first run sets up what lives as long as the process (the loader's
    // and the C library's own state).
    ASSERT_NO_FATAL_FAILURE(cycle(0));
    ASSERT_NO_FATAL_FAILURE(cycle(1));
    Holdings before = Now();
    int n = Cycles();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ExpectBackTo(before, n, took.count());
}

TEST_F(ResourceTest, OpenAndCloseCyclesWithBusStartReturnEverything)
{
    SimOptions options;
    options.ack = true;
    options.record = false;  // the adapter's record would grow the heap
    SimAdapter &sim = StartSim(options);
    ASSERT_EQ(CanInitDriver(SimOptionsFor(sim).c_str()), 0);
    auto cycle = [&] {
        ASSERT_EQ(CanDeviceOpen(0, ""), 0);
        ASSERT_EQ(CanSetMode(0, OP_CAN_START, CAN_CMD_NONE), 0);
        ASSERT_EQ(CanSetMode(0, OP_CAN_STOP, CAN_CMD_NONE), 0);
        ASSERT_EQ(CanDeviceClose(0), 0);
    };
    ASSERT_NO_FATAL_FAILURE(cycle());
    Holdings before = Now();
    int n = Cycles();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ExpectBackTo(before, n, took.count());
    // The adapter saw every start: the cycles really reached it.
    EXPECT_GE(sim.LineCount(), size_t(n) * 5);
}

}  // namespace
