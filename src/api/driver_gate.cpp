#include "api/driver_gate.h"

#include <atomic>
#include <mutex>

#include "api/callthread.h"
#include "platform/clock.h"

namespace {

// Exports in progress, and whether a lifecycle call has (or wants) the
// driver. An export counts itself before it looks at the flag and a change
// raises the flag before it looks at the count (both sequentially
// consistent), so one of the two always sees the other.
std::atomic<int32_t> gUsers{0};
std::atomic<int32_t> gChanging{0};
// Nesting depth of ApiUse on this thread: an export run inside another
// (none does today) must not wait for a change the outer one holds off.
thread_local int tDepth = 0;

std::mutex &ChangeLock()
{
    // Never destroyed: the unload path may take the driver down after
    // static destructors have run.
    static auto *lock = new std::mutex;
    return *lock;
}

void LeaveUse()
{
    if (gUsers.fetch_sub(1) == 1)
        gUsers.notify_all();
}

// The call thread polls, so it notices when the change stops it; every
// other thread sleeps until the change is done.
void AwaitChangeDone()
{
    if (CallThreadIsCurrent())
        PlatSleepMs(1);
    else
        gChanging.wait(1);
}

}  // namespace

ApiUse::ApiUse() : entered_(true)
{
    if (tDepth++ > 0)
        return;
    for (;;) {
        gUsers.fetch_add(1);
        if (gChanging.load() == 0)
            return;
        LeaveUse();
        if (CallThreadIsStoppingSelf()) {
            entered_ = false;
            --tDepth;
            return;
        }
        AwaitChangeDone();
    }
}

ApiUse::~ApiUse()
{
    if (!entered_ || --tDepth > 0)
        return;
    LeaveUse();
}

DriverChange::DriverChange() : entered_(true)
{
    if (CallThreadIsCurrent()) {
        // The holder may be waiting for this very thread to end.
        while (!ChangeLock().try_lock()) {
            if (CallThreadIsStoppingSelf()) {
                entered_ = false;
                return;
            }
            PlatSleepMs(1);
        }
    } else {
        ChangeLock().lock();
    }
    gChanging.store(1);
    for (int32_t users = gUsers.load(); users != 0; users = gUsers.load())
        gUsers.wait(users);
}

DriverChange::~DriverChange()
{
    if (!entered_)
        return;
    gChanging.store(0);
    gChanging.notify_all();
    ChangeLock().unlock();
}
