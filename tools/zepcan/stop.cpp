#include "zepcan/stop.h"

#include <signal.h>

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_signals = 0;

void OnStopSignal(int)
{
    g_stop = 1;
    g_signals = g_signals + 1;
}

}  // namespace

void InstallStopHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested()
{
    return g_stop != 0;
}

unsigned StopSignals()
{
    return static_cast<unsigned>(g_signals);
}
