#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

#include "platform/path.h"
#include "platform/thread.h"
#include "platform/wake.h"
#include "unit/wait_until.h"

namespace {

TEST(PlatExeDir, DirectoryOfThisProgramWithTrailingSlash)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string path(exe, static_cast<size_t>(n));
    std::string expected = path.substr(0, path.rfind('/') + 1);

    char dir[PATH_MAX];
    ASSERT_EQ(PlatExeDir(dir, sizeof dir), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(dir), expected);

    EXPECT_EQ(PlatExeDir(dir, static_cast<size_t>(n)), -1);  // would be cut short
    EXPECT_EQ(PlatExeDir(nullptr, sizeof dir), -1);
}

TEST(PlatThread, JoinTimesOutWhileRunningAndCloseLeavesItToFinish)
{
    static std::atomic<bool> release{false};
    static std::atomic<bool> finished{false};
    release = false;
    finished = false;
    PlatThread *t = PlatThreadCreate([](void *) {
        while (!release)
            usleep(1000);
        finished = true;
    }, nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PlatThreadJoin(t, 20), -1);
    PlatThreadClose(&t);
    EXPECT_EQ(t, nullptr);
    release = true;
    EXPECT_TRUE(WaitUntil([] { return finished.load(); }));
}

TEST(PlatThread, JoinWithoutLimit)
{
    std::atomic<int> ran{0};
    PlatThread *t = PlatThreadCreate([](void *arg) { ++*static_cast<std::atomic<int> *>(arg); },
                                     &ran, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PlatThreadJoin(t, 0), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(PlatThreadJoin(t, 0), 0);
    PlatThreadClose(&t);
    EXPECT_EQ(PlatThreadCreate(nullptr, nullptr, 0), nullptr);
}

size_t OpenDescriptors()
{
    size_t n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
}

// A driver thread holds one descriptor of its own (for its waits) exactly
// from its creation to its join: what the process holds does not depend on
// how far a new thread has come, or on a thread that has reported its end
// and is still leaving, so a count taken between two calls is exact.
TEST(PlatThread, OwnDescriptorLivesFromCreationToJoin)
{
    static std::atomic<bool> release{false};
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        release = false;
        const size_t before = OpenDescriptors();
        PlatThread *t = PlatThreadCreate([](void *) {
            while (!release)
                usleep(100);
        }, nullptr, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(OpenDescriptors(), before + 1);
        release = true;
        ASSERT_EQ(PlatThreadJoin(t, 0), 0);
        EXPECT_EQ(OpenDescriptors(), before);
        PlatThreadClose(&t);
    }
}

// Run in a child process that has given up the right to raise priorities:
// every raising code is refused, reported as 0, and leaves the thread at
// normal priority.
struct Measured {
    std::atomic<bool> stop{false};
    std::atomic<int> asks{0}, answers{0}, policy{-1}, nice{99};
};

void MeasureLoop(void *arg)
{
    auto *m = static_cast<Measured *>(arg);
    while (!m->stop) {
        if (m->answers < m->asks) {
            m->policy = sched_getscheduler(0);
            m->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
            ++m->answers;
        }
        usleep(500);
    }
}

int RaiseWithoutRight()
{
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_NICE, &none) != 0)
        return 10;
    if (geteuid() == 0 && setuid(65534) != 0)
        return 11;
    // Normal is whatever niceness the process started with.
    const int base = getpriority(PRIO_PROCESS, 0);
    Measured m;
    PlatThread *t = PlatThreadCreate(MeasureLoop, &m, 3);  // refused at the start too
    if (!t)
        return 12;
    int failures = 0;
    for (int32_t code : {3, 2, 1, -1, 7}) {
        int ask = ++m.asks;
        if (!WaitUntil([&] { return m.answers >= ask; }))
            return 13;
        failures += m.policy != SCHED_OTHER || m.nice != base;
        failures += PlatThreadSetPriority(t, code) != 0;
    }
    m.stop = true;
    PlatThreadJoin(t, 0);
    PlatThreadClose(&t);
    return failures;
}

TEST(PlatThread, PriorityWithoutTheRightLeavesNormal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(RaiseWithoutRight()), ::testing::ExitedWithCode(0), "");
}

TEST(PlatWait, FirstIsReportedWhenBothAreWoken)
{
    PlatWakeSource *a = PlatWakeSourceCreate();
    PlatWakeSource *b = PlatWakeSourceCreate();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_TIMEOUT);
    PlatWakeSourceSignal(b);
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_SECOND);
    PlatWakeSourceSignal(a);
    PlatWakeSourceSignal(a);
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_FIRST);
    // One reset quiets a source however often it was signalled.
    PlatWakeSourceReset(a);
    EXPECT_EQ(PlatWaitTwo(a, nullptr, 10), PLAT_WAIT_TIMEOUT);
    PlatWakeSourceReset(b);
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_TIMEOUT);

    // A retained source outlives its owner's destroy.
    PlatWakeSource *kept = PlatWakeSourceRetain(b);
    PlatWakeSourceDestroy(&b);
    EXPECT_EQ(b, nullptr);
    PlatWakeSourceSignal(kept);
    EXPECT_EQ(PlatWaitTwo(a, kept, 10), PLAT_WAIT_SECOND);
    PlatWakeSourceDestroy(&kept);
    PlatWakeSourceDestroy(&a);
}

}  // namespace
