// zepcan sim and zepcan demo where the simulated adapter does not run: it
// serves a POSIX pseudo-terminal. On Windows a real adapter, or the
// simulated one of a Linux machine on a serial link, takes its place.
// zepcan serve's sockets are POSIX ones (serve_net.cpp) as yet.
#include "zepcan/commands.h"

namespace {

int NoSim(const char *command)
{
    return RuntimeError(command, "the simulated adapter runs only on Linux (zepslcan-sim); "
                                 "open a real adapter with -d COMn or -s SERIAL");
}

}  // namespace

int RunSim(const Args &)
{
    return NoSim("sim");
}

int RunDemo(const Args &)
{
    return NoSim("demo");
}

int RunServe(const Args &)
{
    return RuntimeError("serve", "sharing adapters over TCP runs only on Linux as yet");
}
