// The small pieces of the Windows platform layer: paths, error codes,
// threads, and hand-signalled wake sources.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "config/text.h"
#include "config/memory.h"
#include "platform/path.h"
#include "platform/serial.h"
#include "platform/thread.h"
#include "platform/wake.h"
#include "platform/windows/win.h"
#include "unit/wait_until.h"

namespace {

// PlatExeDir returns the length of what it wrote, so that length must equal strlen and the final
// backslash sits at index n-1. A two-byte buffer cannot hold such a path plus its terminator, and
// the call is expected to answer -1.
TEST(WinPath, ExeDirEndsInABackslash)
{
    char dir[MAX_PATH];
    int32_t n = PlatExeDir(dir, sizeof dir);
    ASSERT_GT(n, 2);
    EXPECT_EQ(dir[n - 1], '\\');
    EXPECT_EQ(int32_t(std::strlen(dir)), n);
    char tiny[2];
    EXPECT_EQ(PlatExeDir(tiny, sizeof tiny), -1);
}

TEST(WinPath, JoinUsesTheBackslashAndKeepsPathsOfTheirOwn)
{
    // The cases: a trailing backslash on Dir is not doubled, a missing one is added, and a File
    // that is absolute or carries its own separator comes back unchanged.
    struct Case {
        const char *Dir, *File, *Want;
    } cases[] = {
        {"C:\\app\\", "zep.log", "C:\\app\\zep.log"},
        {"C:\\app", "zep.log", "C:\\app\\zep.log"},
        {"C:\\app\\", "D:\\logs\\zep.log", "D:\\logs\\zep.log"},
        {"C:\\app\\", "logs/zep.log", "logs/zep.log"},
    };
    for (const Case &c : cases) {
        char *joined = PathJoin(c.Dir, c.File);
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined, c.Want) << c.Dir << " + " << c.File;
        // PathJoin hands back memory that the caller frees with MemFree.
        MemFree(joined);
    }
}

TEST(WinErrors, SystemCodesMapToKinds)
{
    struct Case {
        int32_t Code;
        PlatErrorKind Kind;
    } cases[] = {
        {0, PLAT_ERR_NONE},
        {ERROR_FILE_NOT_FOUND, PLAT_ERR_NOT_FOUND},
        {ERROR_ACCESS_DENIED, PLAT_ERR_IN_USE},
        {ERROR_INVALID_HANDLE, PLAT_ERR_BAD_HANDLE},
        {ERROR_GEN_FAILURE, PLAT_ERR_IO},
        {ERROR_NOT_ENOUGH_MEMORY, PLAT_ERR_NO_RESOURCES},
        {ERROR_INVALID_PARAMETER, PLAT_ERR_INVALID},
        {ERROR_NOT_SUPPORTED, PLAT_ERR_NOT_SUPPORTED},
        {ERROR_HANDLE_EOF, PLAT_ERR_OTHER},
    };
    // Each code is tried with both signs, so PlatErrorKindOf must accept a negated code as well;
    // PlatErrorText below is given the negated form.
    for (const Case &c : cases) {
        EXPECT_EQ(PlatErrorKindOf(c.Code), c.Kind) << c.Code;
        EXPECT_EQ(PlatErrorKindOf(-c.Code), c.Kind) << -c.Code;
    }
    char text[256];
    const char *message = PlatErrorText(-ERROR_FILE_NOT_FOUND, text, sizeof text);
    ASSERT_NE(message[0], '\0');
    EXPECT_NE(message[std::strlen(message) - 1], '\n') << "the caller places the line end";
}

TEST(WinErrors, NumberedPortsUseTheDeviceNamespace)
{
    char name[32];
    // In the source, "\\\\.\\COM12" is the nine characters \\.\COM12, and that count is the
    // expected return.
    EXPECT_EQ(PlatSerialPortName(12, name, sizeof name), 9);
    EXPECT_STREQ(name, "\\\\.\\COM12");
    // Port number 0 has no name, which gives -1.
    EXPECT_EQ(PlatSerialPortName(0, name, sizeof name), -1);
}

TEST(WinThread, RunsJoinsAndTakesEveryPriorityCode)
{
    // Every code, -1 included, must create a thread. Each pass checks that the body ran exactly
    // once by the time join returns, and that close clears the caller's pointer.
    for (int32_t code : {0, 1, 2, 3, -1}) {
        std::atomic<int> ran{0};
        PlatThread *t = PlatThreadCreate([](void *arg) { ++*static_cast<std::atomic<int> *>(arg); },
                                         &ran, code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_EQ(PlatThreadJoin(t, 10000), 0) << code;
        EXPECT_EQ(ran.load(), 1) << code;
        PlatThreadClose(&t);
        EXPECT_EQ(t, nullptr);
    }
}

TEST(WinThread, JoinTimesOutOnARunningThreadAndCloseLeavesIt)
{
    // These are static so that the thread body, which takes no argument here, can reach them.
    static std::atomic<bool> release{false};
    static std::atomic<bool> ended{false};
    PlatThread *t = PlatThreadCreate(
        [](void *) {
            while (!release.load())
                Sleep(1);
            ended = true;
        },
        nullptr, 0);
    ASSERT_NE(t, nullptr);
    // A 20 ms join on a thread that is still looping returns -1. The close after it must leave the
    // thread running, because the thread has yet to see release and set ended.
    EXPECT_EQ(PlatThreadJoin(t, 20), -1);
    PlatThreadClose(&t);
    release = true;
    EXPECT_TRUE(WaitUntil([] { return ended.load(); }));
}

TEST(WinWake, SourcesReportFirstBeforeSecondAndTimeOut)
{
    PlatWakeSource *a = PlatWakeSourceCreate();
    PlatWakeSource *b = PlatWakeSourceCreate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_TIMEOUT);
    PlatWakeSourceSignal(b);
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_SECOND);
    PlatWakeSourceSignal(a);
    // b was not reset after the previous wait, so both sources are set here; the answer FIRST
    // shows that a wins when both are signalled.
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_FIRST);
    PlatWakeSourceReset(a);
    PlatWakeSourceReset(b);
    EXPECT_EQ(PlatWaitTwo(a, b, 10), PLAT_WAIT_TIMEOUT);
    // Null sources are accepted and the call simply waits out the timeout.
    EXPECT_EQ(PlatWaitTwo(nullptr, nullptr, 10), PLAT_WAIT_TIMEOUT);
    PlatWakeSourceDestroy(&a);
    PlatWakeSourceDestroy(&b);
    EXPECT_EQ(a, nullptr);
}

}  // namespace
