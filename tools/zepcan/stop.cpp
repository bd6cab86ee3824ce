#include "zepcan/stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<unsigned> g_signals{0};
std::atomic<int> g_firstSignal{0};

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void InstallStopHandlers()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) {
                int none = 0;
                g_firstSignal.compare_exchange_strong(none, sig);
                g_signals.fetch_add(1);
            }
        }
    }).detach();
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
