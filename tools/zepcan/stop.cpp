#include "zepcan/stop.h"

#include <atomic>

#include "zepcan/os.h"

namespace {

std::atomic<unsigned> g_signals{0};
// The third stop signal ends the program at once, whatever it is doing.
constexpr unsigned kForceEndSignals = 3;
std::atomic<int> g_firstSignal{0};

void CountStop(int sig)
{
    int none = 0;
    g_firstSignal.compare_exchange_strong(none, sig);
    // A call that blocks where no loop looks at the count (an open or a
    // write that never returns) must not make the program unkillable but by
    // SIGKILL: the signal now takes its default action.
    if (g_signals.fetch_add(1) + 1 >= kForceEndSignals)
        os::EndBySignal(sig);
}

}  // namespace

void InstallStopHandlers()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    os::WatchStopRequests(CountStop);
}

bool StopRequested()
{
    return g_signals.load() != 0;
}

unsigned StopSignals()
{
    return g_signals.load();
}

int StopExitCode(int code)
{
    int sig = g_firstSignal.load();
    if (code != 0 || sig == 0)
        return code;
    return 128 + sig;
}
