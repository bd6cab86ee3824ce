// The load and unload of the library, as the platform reports them. The
// platform layer calls these from its entry point (an ELF constructor and
// destructor pair, or DllMain); src/api implements them.
#pragma once

// The library was loaded into a process: every global to its load state.
void LibraryAttach();
// The library is unloaded while the process goes on: take the driver down.
void LibraryDetach();
// The process is ending and the platform has already ended our threads:
// only what needs no other thread (the log's last lines reach the disk).
void LibraryProcessEnd();
