#include "zepcan/stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<unsigned> g_signals{0};
// The third stop signal ends the program at once, whatever it is doing.
constexpr unsigned kForceEndSignals = 3;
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
            if (sigwait(&set, &sig) != 0)
                continue;
            int none = 0;
            g_firstSignal.compare_exchange_strong(none, sig);
            if (g_signals.fetch_add(1) + 1 >= kForceEndSignals) {
                // A call that blocks where no loop looks at the count (an
                // open or a write that never returns) must not make the
                // program unkillable but by SIGKILL: the signal now takes
                // its default action.
                signal(sig, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                raise(sig);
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
