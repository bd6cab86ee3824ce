#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "api/records.h"
#include "config/memory.h"
#include "config/text.h"
#include "platform/file.h"

namespace {

// Never destroyed: device threads and the unload path may still log while
// static destructors run, and a deleted lock would be a use after free.
std::recursive_mutex &LogMutex()
{
    static auto *mutex = new std::recursive_mutex;
    return *mutex;
}

std::atomic<bool> gLockCreated{false};
std::atomic<bool> gLogOn{false};
std::atomic<uint32_t> gLogFlags{0};
// Guarded by the log lock: the target, and for a stream the lines it did not
// take (dropped) and the rest of a line it took only in part (written
// before anything else, so that no line is left cut).
PlatLogFile *gOut = nullptr;
uint32_t gDroppedLines = 0;
std::string gCutRest;

// LOG_BEGIN holds taken by this thread and not yet closed by LOG_END. The
// LOG_END side releases by this count, not by the gate: if the file was
// closed or the flags changed between the two calls, the gate would give a
// different answer and the lock would be left held (or released unowned).
thread_local int tBeginHolds = 0;
// The record being written, built whole before it goes out in one write.
thread_local std::string tText;

bool Gate(uint32_t level)
{
    return gLogOn.load(std::memory_order_acquire) &&
           (level & gLogFlags.load(std::memory_order_relaxed)) != 0;
}

void AppendV(std::string &text, const char *format, va_list ap)
{
    char buf[512];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        text.append(buf, static_cast<size_t>(n));
    } else if (n > 0) {
        const size_t at = text.size();
        text.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[at], static_cast<size_t>(n) + 1, format, again);
        text.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void Append(std::string &text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string &text, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    AppendV(text, format, ap);
    va_end(ap);
}

uint32_t LinesIn(const char *data, size_t len)
{
    uint32_t n = 0;
    for (size_t i = 0; i < len; ++i)
        n += data[i] == '\n' ? 1 : 0;
    return n;
}

// Takes the lock as the lock flags say; returns whether a target is open
// (the lock is taken as the flags say in every case, so Leave must follow).
bool Enter(uint32_t lockFlags)
{
    if (lockFlags & LOG_END) {
        if (tBeginHolds == 0)
            LogMutex().lock();  // an orphaned continuation is written as a record of its own
    } else {
        LogMutex().lock();
    }
    return gOut != nullptr;
}

// The target is gone for good: logging ends where it stands. The caller
// holds the lock.
void EndLog()
{
    gLogOn.store(false, std::memory_order_release);
    PlatLogClose(gOut);
    gOut = nullptr;
    gCutRest.clear();
}

// A write that failed (a full disk, a file past its size limit) ends the
// log: the file is closed where it stands, so no later line retries or waits
// on it. The closing line reaches the file if any room is left.
void StopAfterWriteError()
{
    static const char kLast[] = "FEHLER: Log-Datei nicht beschreibbar, Log beendet\n";
    (void)PlatLogWrite(gOut, kLast, sizeof kLast - 1);
    EndLog();
}

// A stream takes what it can at once. A line it took only in part is
// finished before anything else; lines it did not take are dropped and
// counted, never waited for. A reader that went away ends the log.
void EmitToStream(const char *data, size_t len)
{
    if (!gCutRest.empty()) {
        int64_t n = PlatLogWrite(gOut, gCutRest.data(), gCutRest.size());
        if (n < 0)
            return EndLog();
        gCutRest.erase(0, static_cast<size_t>(n));
        if (!gCutRest.empty()) {
            gDroppedLines += LinesIn(data, len);
            return;
        }
    }
    int64_t n = PlatLogWrite(gOut, data, len);
    if (n < 0)
        return EndLog();
    size_t done = static_cast<size_t>(n);
    if (done == len)
        return;
    if (done > 0 && data[done - 1] != '\n') {
        const void *nl = std::memchr(data + done, '\n', len - done);
        const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - data) + 1 : len;
        gCutRest.assign(data + done, end - done);
        done = end;
    }
    gDroppedLines += LinesIn(data + done, len - done);
}

// The caller holds the lock.
void Emit(const std::string &text)
{
    if (gOut == nullptr || text.empty())
        return;
    if (PlatLogIsStream(gOut))
        EmitToStream(text.data(), text.size());
    else if (PlatLogWrite(gOut, text.data(), text.size()) < 0)
        StopAfterWriteError();
}

// Before a stream closes: the rest of a cut line, then how many lines were
// dropped - each tried once, without waiting.
void FinishStream()
{
    bool cut = false;
    if (!gCutRest.empty()) {
        int64_t n = PlatLogWrite(gOut, gCutRest.data(), gCutRest.size());
        cut = n < 0 || static_cast<size_t>(n) < gCutRest.size();
        if (cut)
            ++gDroppedLines;
        gCutRest.clear();
    }
    if (gDroppedLines == 0)
        return;
    std::string last = cut ? "\n" : "";
    Append(last, "FEHLER: %u Log-Zeilen verworfen, das Log-Ziel nahm sie nicht ohne Warten an\n", gDroppedLines);
    (void)PlatLogWrite(gOut, last.data(), last.size());
}

void Leave(uint32_t lockFlags)
{
    if (lockFlags & LOG_BEGIN) {
        ++tBeginHolds;
        return;
    }
    if ((lockFlags & LOG_END) && tBeginHolds > 0)
        --tBeginHolds;
    LogMutex().unlock();
}

// Gate and lock handling shared by every writer: write appends the record's
// text, which then goes out in one piece. A LOG_END call whose gate is
// closed still releases a hold its LOG_BEGIN took.
template <typename Write>
void Record(uint32_t level, uint32_t lockFlags, Write &&write)
{
    if (!Gate(level)) {
        if ((lockFlags & LOG_END) && tBeginHolds > 0)
            Leave(lockFlags);
        return;
    }
    if (Enter(lockFlags)) {
        tText.clear();
        write(tText);
        Emit(tText);
    }
    Leave(lockFlags);
}

const char *FrameKind(uint32_t flags)
{
    const bool eff = flags & CAN_FLAG_EFF;
    const bool rtr = flags & CAN_FLAG_RTR;
    if (eff && rtr)
        return "EFF/RTR";
    if (eff)
        return "EFF    ";
    if (rtr)
        return "STD/RTR";
    return "STD    ";
}

void WriteFrames(std::string &text, const CanMsg *frames, int32_t count)
{
    char line[96];
    for (int32_t i = 0; frames && i < count; ++i) {
        int n = LogFormatFrame(line, sizeof line, &frames[i]);
        text.append(line, static_cast<size_t>(n));
    }
}

const char *const kTableRule = "============+============+============+=====================\n";

// A file name without a directory of its own goes into exeDir.
int32_t OpenInDir(const char *exeDir, const char *file, uint32_t flags)
{
    char *path = PathJoin(exeDir, file);
    int32_t r = path ? LogOpen(path, flags) : -1;
    MemFree(path);
    return r;
}

}  // namespace

int32_t LogInitLock()
{
    LogMutex();
    gLockCreated.store(true, std::memory_order_release);
    return 0;
}

int32_t LogOpen(const char *path, uint32_t flags)
{
    if (!gLockCreated.load(std::memory_order_acquire) || !path)
        return -1;
    LogClose();
    std::lock_guard<std::recursive_mutex> hold(LogMutex());
    gLogFlags.store(flags, std::memory_order_relaxed);
    gDroppedLines = 0;
    gCutRest.clear();
    gOut = PlatLogOpen(path);
    if (!gOut)
        return -1;
    gLogOn.store(true, std::memory_order_release);
    return 0;
}

void LogClose()
{
    if (!gLockCreated.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> hold(LogMutex());
    gLogOn.store(false, std::memory_order_release);
    if (gOut) {
        if (PlatLogIsStream(gOut))
            FinishStream();
        PlatLogClose(gOut);
        gOut = nullptr;
    }
    gDroppedLines = 0;
    gCutRest.clear();
}

void LogShutdown()
{
    if (!gLockCreated.load(std::memory_order_acquire))
        return;
    LogClose();
    gLockCreated.store(false, std::memory_order_release);
}

void LogReset()
{
    LogShutdown();
    gLogFlags.store(0, std::memory_order_relaxed);
}

bool LogEnabled(uint32_t level)
{
    return Gate(level);
}

void LogWrite(uint32_t level, uint32_t lockFlags, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Record(level, lockFlags, [&](std::string &text) {
        AppendV(text, format, ap);
        text += '\n';
    });
    va_end(ap);
}

void LogFrames(uint32_t level, uint32_t lockFlags, const CanMsg *frames, int32_t count)
{
    Record(level, lockFlags, [&](std::string &text) { WriteFrames(text, frames, count); });
}

void LogFramePrefixed(uint32_t level, const CanMsg *frame, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Record(level, 0, [&](std::string &text) {
        AppendV(text, format, ap);
        WriteFrames(text, frame, 1);
    });
    va_end(ap);
}

void LogOptionList(uint32_t level, uint32_t lockFlags, const char *)
{
    Record(level, lockFlags, [](std::string &) {});
}

void LogStatus(uint32_t level, uint32_t lockFlags, int32_t slot, const CanDeviceStatus *status)
{
    if (!status)
        return LogOptionList(level, lockFlags, nullptr);  // keeps the lock pairing
    Record(level, lockFlags, [&](std::string &text) {
        Append(text, "STATUS: Ch %d: Drv=%s, Can=%s, Fifo=%s\n", slot,
                     DrvStatusName(status->DrvStatus), CanStatusName(status->CanStatus),
                     FifoStatusName(status->FifoStatus));
    });
}

void LogDeviceList(uint32_t level, uint32_t lockFlags, const CanDevListEntry *entries, int32_t count)
{
    if (!entries)
        count = 0;
    Record(level, lockFlags, [&](std::string &text) {
        text += "    Open    |Vexa-CAN Id | Snr        | USB-Description \n";
        text += kTableRule;
        if (count <= 0)
            text += "keine Devices gefunden.\n";
        // The precisions keep the reads inside the fixed fields even if a
        // text lost its terminator.
        for (int32_t i = 0; i < count; ++i)
            Append(text, " 0x%08X | 0x%08X | %10.*s | %.*s\n", entries[i].OpenIndex,
                   entries[i].AdapterId, static_cast<int>(sizeof entries[i].SerialNumber),
                   entries[i].SerialNumber, static_cast<int>(sizeof entries[i].Description),
                   entries[i].Description);
        text += kTableRule;
    });
}

int LogFormatFrame(char *buf, int size, const CanMsg *frame)
{
    char id[16];
    char data[8 * 3 + 1] = "";
    const uint32_t flags = frame->Flags;
    if (flags & CAN_FLAG_EFF)
        std::snprintf(id, sizeof id, "%08lX", static_cast<unsigned long>(frame->Id));
    else
        std::snprintf(id, sizeof id, "     %03lX", static_cast<unsigned long>(frame->Id));
    const unsigned len = flags & CAN_FLAG_LEN_MASK;
    if (!(flags & CAN_FLAG_RTR)) {
        const unsigned n = len < 8 ? len : 8;
        for (unsigned i = 0; i < n; ++i)
            std::snprintf(data + 3 * i, sizeof data - 3 * i, "%02X ", frame->Data[i]);
    }
    int n = std::snprintf(buf, static_cast<size_t>(size), "   %s | %s | %1u | %s\n", FrameKind(flags), id,
                          len, data);
    return n < size ? n : size - 1;
}

int32_t LogOpenIfDebug(const char *options, const char *exeDir)
{
    if (!StrFindNoCase(options, "DEBUG"))
        return -1;
    return OpenInDir(exeDir, "vexa_can.log", 0xFFFFFFFFu);
}

int32_t LogOpenIfConfigured(const char *exeDir, const char *logFile, uint32_t logFlags)
{
    if (!logFile || !*logFile || gLogOn.load(std::memory_order_acquire))
        return -1;
    return OpenInDir(exeDir, logFile, logFlags);
}
