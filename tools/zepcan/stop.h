// Ctrl-C and kill end a running subcommand cleanly. A signal handler may not
// call into the driver (the driver takes locks), so it only sets a flag; the
// subcommands bound every wait and look at the flag between waits.
#pragma once

// SIGINT, SIGTERM and SIGHUP request the stop; SIGPIPE is ignored so that a
// closed output shows up as a write error instead of killing the program.
void InstallStopHandlers();
bool StopRequested();
// How many stop signals arrived so far: a second Ctrl-C cuts a clean ending short.
unsigned StopSignals();
