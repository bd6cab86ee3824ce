#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/thread.h"
#include "platform/clock.h"
#include "unit/wait_until.h"

namespace {

// The loop every driver thread runs: wait on its own object until told to
// stop.
std::atomic<int> g_cooperativeTurns{0};

void CooperativeLoop(void *arg)
{
    auto *self = static_cast<DrvThread *>(arg);
    while (self->Run) {
        if (EventWait(self, 0) == EV_TERMINATE)
            break;
        ++g_cooperativeTurns;
    }
}

// A thread function that ignores Run and the terminate state until its test
// lets it go, and keeps using its thread object all the while.
struct Stubborn {
    DrvThread *self = nullptr;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

void StubbornLoop(void *arg)
{
    auto *s = static_cast<Stubborn *>(arg);
    while (!s->release) {
        EventWait(s->self, 2);
        PlatSleepMs(1);
    }
    EventSet(s->self, 0x1);
    EventStatus(s->self);
    s->finished = true;
}

void ReturnAtOnce(void *) {}

TEST(Thread, CooperativeThreadEndsOnStop)
{
    DrvThread *t = ThreadCreate(CooperativeLoop, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ThreadIsRunning(t), 0);
    EXPECT_EQ(EventStatus(t), EVSTAT_VALID);
    ASSERT_EQ(ThreadStartWith(t, t), 0);
    EXPECT_EQ(ThreadIsRunning(t), 1);
    EXPECT_EQ(t->Run.load(), 1);

    EventSetMask(t, 0xFFFFFFFF);
    int before = g_cooperativeTurns;
    EventSet(t, 0x1);
    EXPECT_TRUE(WaitUntil([&] { return g_cooperativeTurns > before; }));

    EXPECT_EQ(ThreadStop(t, 5000), 0);
    EXPECT_EQ(ThreadIsRunning(t), 0);
    EXPECT_EQ(t->Run.load(), 0);
    EXPECT_TRUE(EventStatus(t) & EVSTAT_THREAD_ENDED);
    // The stop cleared the terminate state.
    EXPECT_EQ(EventWait(t, 10), 0u);
    EXPECT_EQ(ThreadStop(t, 5000), 0);
    EXPECT_EQ(ThreadDestroy(&t, 5000), 0);
    EXPECT_EQ(t, nullptr);
}

TEST(Thread, StartTwiceWithoutStopFails)
{
    DrvThread *t = ThreadCreate(CooperativeLoop, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(ThreadStartWith(t, t), 0);
    PlatThread *first = t->Thread;
    EXPECT_EQ(ThreadStart(t), -1);
    EXPECT_EQ(t->Thread.load(), first);
    ThreadDestroy(&t, 0);
}

TEST(Thread, RestartAfterStop)
{
    DrvThread *t = ThreadCreate(CooperativeLoop, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ThreadStartWith(t, t), 0);
        EXPECT_FALSE(EventStatus(t) & EVSTAT_THREAD_ENDED);
        ThreadStop(t, 5000);
        EXPECT_TRUE(EventStatus(t) & EVSTAT_THREAD_ENDED);
    }
    ThreadDestroy(&t, 5000);
}

TEST(Thread, CreateStartedAndDestroyWithoutLimit)
{
    // Destroy with no limit waits for the loop to end.
    DrvThread *t = ThreadCreate(CooperativeLoop, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    t->Arg = t;
    ASSERT_EQ(ThreadStart(t), 0);
    ThreadDestroy(&t, 0);
    EXPECT_EQ(t, nullptr);

    DrvThread *started = ThreadCreate(ReturnAtOnce, nullptr, 0, 1);
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return (EventStatus(started) & EVSTAT_THREAD_ENDED) != 0; }));
    // A function that returned on its own still counts as started until the
    // stop.
    EXPECT_EQ(ThreadIsRunning(started), 1);
    EXPECT_EQ(ThreadStart(started), -1);
    ThreadDestroy(&started, 0);
}

TEST(Thread, NullArguments)
{
    EXPECT_EQ(ThreadStart(nullptr), -1);
    EXPECT_EQ(ThreadStartWith(nullptr, nullptr), -1);
    EXPECT_EQ(ThreadSetPriority(nullptr, 1), 0);
    EXPECT_EQ(ThreadIsRunning(nullptr), 0);
    EXPECT_EQ(ThreadStop(nullptr, 10), 0);
    DrvThread *none = nullptr;
    EXPECT_EQ(ThreadDestroy(&none, 10), 0);
    EXPECT_EQ(ThreadDestroy(nullptr, 10), 0);
    EXPECT_EQ(ThreadCreate(nullptr, nullptr, 0, 1), nullptr);
}

// An object whose thread function ignores every stop request, started once
// and stopped with a short time-out: the first thread keeps running.
class StubbornThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        t = ThreadCreate(StubbornLoop, nullptr, 0, 0);
        ASSERT_NE(t, nullptr);
        first.self = second.self = t;
        ASSERT_EQ(ThreadStartWith(t, &first), 0);
        EXPECT_EQ(ThreadStop(t, 30), 0);
    }
    void TearDown() override
    {
        first.release = second.release = true;
        ThreadDestroy(&t, 0);
        EXPECT_TRUE(WaitUntil([&] { return first.finished.load(); }));
    }
    DrvThread *t = nullptr;
    Stubborn first, second;
};

// The stop returns after its time-out, the object can be started again, and
// destroying the object while the old threads still run must leave them
// valid memory until they end.
TEST_F(StubbornThread, OutlivesStopAndDestroy)
{
    EXPECT_EQ(ThreadIsRunning(t), 0);
    EXPECT_EQ(t->Run.load(), 0);
    EXPECT_FALSE(EventStatus(t) & EVSTAT_THREAD_ENDED);
    EXPECT_FALSE(first.finished);

    ASSERT_EQ(ThreadStartWith(t, &second), 0);
    EXPECT_EQ(ThreadIsRunning(t), 1);
    EXPECT_EQ(ThreadDestroy(&t, 30), 0);
    EXPECT_EQ(t, nullptr);

    first.release = true;
    second.release = true;
    EXPECT_TRUE(WaitUntil([&] { return first.finished && second.finished; }));
}

// When a thread left behind by a timed-out stop finally ends, it must not
// report the end of the thread started after it.
TEST_F(StubbornThread, LateThreadDoesNotMarkTheNextStartEnded)
{
    ASSERT_EQ(ThreadStartWith(t, &second), 0);
    first.release = true;
    // The owner and the second thread hold the last references once the
    // first thread is wholly done.
    EXPECT_TRUE(WaitUntil([&] { return t->Refs.load() == 2; }));
    EXPECT_FALSE(EventStatus(t) & EVSTAT_THREAD_ENDED);

    second.release = true;
    ThreadStop(t, 0);
    EXPECT_TRUE(EventStatus(t) & EVSTAT_THREAD_ENDED);
}

// What the running thread sees of its own scheduling.
struct SchedProbe {
    DrvThread *self = nullptr;
    std::atomic<int> asks{0};
    std::atomic<int> answers{0};
    std::atomic<int> policy{-1};
    std::atomic<int> value{0};
};

void ProbeLoop(void *arg)
{
    auto *p = static_cast<SchedProbe *>(arg);
    while (p->self->Run) {
        if (p->answers < p->asks) {
            sched_param param{};
            sched_getparam(0, &param);
            p->policy = sched_getscheduler(0);
            p->value = p->policy == SCHED_OTHER
                           ? getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)))
                           : param.sched_priority;
            ++p->answers;
        }
        EventWait(p->self, 2);
    }
}

void Probe(SchedProbe &p)
{
    int ask = ++p.asks;
    ASSERT_TRUE(WaitUntil([&] { return p.answers >= ask; }));
}

bool IsNormal(const SchedProbe &p)
{
    return p.policy == SCHED_OTHER && p.value == 0;
}

TEST(Thread, PriorityStoredBeforeStartTakesEffectAtStart)
{
    SchedProbe p;
    DrvThread *t = ThreadCreate(ProbeLoop, &p, 0, 0);
    ASSERT_NE(t, nullptr);
    p.self = t;
    EXPECT_EQ(ThreadSetPriority(t, 2), 0);
    EXPECT_EQ(t->Priority.load(), 2);
    EXPECT_EQ(ThreadIsRunning(t), 0);
    ASSERT_EQ(ThreadStart(t), 0);
    Probe(p);
    // Best effort: either the mapping of code 2 or normal priority.
    EXPECT_TRUE((p.policy == SCHED_OTHER && p.value == -10) || IsNormal(p));
    ThreadDestroy(&t, 5000);
}

struct PriorityCase {
    int32_t code;
    int policy;
    int value;  // nice for SCHED_OTHER, real-time priority for SCHED_FIFO
};

class ThreadPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriority, CodeMapsOntoLinuxSchedulingOrNormal)
{
    const PriorityCase c = GetParam();
    SchedProbe p;
    DrvThread *t = ThreadCreate(ProbeLoop, &p, 0, 0);
    ASSERT_NE(t, nullptr);
    p.self = t;
    ASSERT_EQ(ThreadStart(t), 0);
    Probe(p);
    EXPECT_TRUE(IsNormal(p));

    int32_t applied = PlatThreadSetPriority(t->Thread, c.code);
    EXPECT_EQ(ThreadSetPriority(t, c.code), 0);
    Probe(p);
    if (applied) {
        EXPECT_EQ(p.policy, c.policy);
        EXPECT_EQ(p.value, c.value);
    } else {
        EXPECT_TRUE(IsNormal(p));
    }

    // Back to normal is always allowed.
    ThreadSetPriority(t, 0);
    Probe(p);
    EXPECT_TRUE(IsNormal(p));
    ThreadDestroy(&t, 5000);
}

INSTANTIATE_TEST_SUITE_P(Codes, ThreadPriority,
                         ::testing::Values(PriorityCase{0, SCHED_OTHER, 0},
                                           PriorityCase{1, SCHED_OTHER, -5},
                                           PriorityCase{2, SCHED_OTHER, -10},
                                           PriorityCase{3, SCHED_FIFO, 15},
                                           PriorityCase{-1, SCHED_FIFO, 15},
                                           PriorityCase{4, SCHED_FIFO, 31},
                                           PriorityCase{7, SCHED_FIFO, 31}),
                         [](const auto &info) {
                             int32_t code = info.param.code;
                             return code < 0 ? "Minus" + std::to_string(-code) : "Code" + std::to_string(code);
                         });

}  // namespace
