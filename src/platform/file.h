// Where the log goes. The log never waits: a line that cannot be written at
// once is dropped (and counted by the log), never waited for, so a slow or
// stalled reader cannot hold up the threads that log.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatLogFile;  // opaque

// Opens path for the log:
//  - a regular file, new or existing (also through a symbolic link), is
//    created or emptied and written like any file;
//  - where the platform supports it, a named pipe with a reader or a
//    character device (a terminal, /dev/stderr) is opened for writes that
//    never wait (a "stream"); a named pipe without a reader is refused;
//  - anything else (a directory, a socket, a block device) is refused.
// Opening never waits on a peer. The handle is not inherited by programs
// the application starts. Null when refused or not opened.
PlatLogFile *PlatLogOpen(const char *path);

// True for a stream (see PlatLogOpen), false for a regular file.
bool PlatLogIsStream(const PlatLogFile *file);

// Writes up to len bytes. A regular file takes them all; a stream takes at
// once what it can, possibly nothing. Returns the bytes taken, or -1 when
// the target has failed for good (a full disk, a reader that went away):
// nothing more can be written to it.
int64_t PlatLogWrite(PlatLogFile *file, const char *data, size_t len);

// Closes and frees the handle (null: nothing).
void PlatLogClose(PlatLogFile *file);
