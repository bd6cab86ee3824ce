// Ctrl-C and kill end a running subcommand cleanly. The stop signals are
// blocked in every thread (the driver's and the simulated adapter's threads
// inherit the mask, so their system calls are never interrupted) and taken
// by one thread of ours, which only counts them. The subcommands bound
// every wait and look at the count between waits.
#pragma once

// The third stop signal ends the program at once with the signal's default
// action, in case a call blocks where the count is not looked at.
// Call before any other thread starts. SIGINT, SIGTERM and SIGHUP request
// the stop; SIGPIPE is ignored so that a closed output shows up as a write
// error instead of killing the program.
void InstallStopHandlers();
bool StopRequested();
// How many stop signals arrived so far: a second Ctrl-C cuts a clean ending short.
unsigned StopSignals();
// The exit code of a command that ends with code: a failure stays as it is;
// a clean end after a stop signal is 128 + its number, as shells report it
// (130 after Ctrl-C, 143 after SIGTERM).
int StopExitCode(int code);
