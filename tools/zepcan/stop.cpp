#include "zepcan/stop.h"

#include <atomic>

#include "zepcan/os.h"

namespace {

std::atomic<unsigned> g_signals{0};
std::atomic<int> g_firstSignal{0};

void CountStop(int sig)
{
    int none = 0;
    g_firstSignal.compare_exchange_strong(none, sig);
    g_signals.fetch_add(1);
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
