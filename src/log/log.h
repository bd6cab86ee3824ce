// The driver's log file: API trace, frames, device status and errors.
//
// Every routine first looks at the gate (logging on and the line's level in
// LogFlags) without any lock, so a disabled log costs two atomic loads. Text
// is written only under the log lock and only while the file is still open
// once the lock is held. Every line or record is flushed before the lock is
// released, so the file is complete up to its last line if the process dies.
#pragma once

#include <cstdint>

#include "zepslcan.h"

// Lock flags: a LOG_BEGIN line keeps the lock so that the LOG_END line that
// continues it (an option list, frames) lands in the same record.
constexpr uint32_t LOG_BEGIN = 1;
constexpr uint32_t LOG_END = 4;

// Creates the log lock if it does not exist yet; returns 0.
int32_t LogInitLock();
// Opens path with the level mask flags; -1 without lock or when it cannot be
// opened: logging then stays off. The log never waits: a regular file is
// created or truncated and written as usual; a named pipe with a reader or
// a character device (a terminal, /dev/stderr) gets what it takes at once,
// lines it cannot take now are dropped, and a last line at the close says
// how many (see platform/file.h for what each platform takes). A write that
// fails for good (a full disk, a reader gone) ends the log; a file gets a
// last line saying so.
int32_t LogOpen(const char *path, uint32_t flags);
void LogClose();
// Closes the file and marks the lock as not created.
void LogShutdown();
// Load state: no file, logging off, no lock.
void LogReset();
// True when a line of this level would be written.
bool LogEnabled(uint32_t level);

void LogWrite(uint32_t level, uint32_t lockFlags, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void LogFrames(uint32_t level, uint32_t lockFlags, const CanMsg *frames, int32_t count);
// Takes and releases the lock itself; the frame line continues the prefix.
void LogFramePrefixed(uint32_t level, const CanMsg *frame, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The list announced by the header line before it is not written; the call
// only closes the record that header opened.
void LogOptionList(uint32_t level, uint32_t lockFlags, const char *text);
void LogStatus(uint32_t level, uint32_t lockFlags, int32_t slot, const CanDeviceStatus *status);
void LogDeviceList(uint32_t level, uint32_t lockFlags, const CanDevListEntry *entries, int32_t count);

// Formats one frame line (with its "\n") into buf; returns its length.
// Never reads more than the 8 data bytes, whatever Len says.
int LogFormatFrame(char *buf, int size, const CanMsg *frame);

// Initialisation's log-file rule, first half: when the option string holds
// the keyword DEBUG anywhere (any case), open "vexa_can.log" in exeDir with
// every level. Returns 0 when that file was opened, -1 otherwise.
int32_t LogOpenIfDebug(const char *options, const char *exeDir);
// Second half, after the options are applied: a non-empty logFile opens while
// logging is still off; a name without a path separator goes into exeDir.
int32_t LogOpenIfConfigured(const char *exeDir, const char *logFile, uint32_t logFlags);
