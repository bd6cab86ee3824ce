#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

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
FILE *gFile = nullptr;  // guarded by the log lock

// LOG_BEGIN holds taken by this thread and not yet closed by LOG_END. The
// LOG_END side releases by this count, not by the gate: if the file was
// closed or the flags changed between the two calls, the gate would give a
// different answer and the lock would be left held (or released unowned).
thread_local int tBeginHolds = 0;

bool Gate(uint32_t level)
{
    return gLogOn.load(std::memory_order_acquire) &&
           (level & gLogFlags.load(std::memory_order_relaxed)) != 0;
}

// Takes the lock as the lock flags say; returns the open file, or null when
// nothing is to be written (the lock is then still taken as the flags say,
// so Leave must follow in every case).
FILE *Enter(uint32_t lockFlags)
{
    if (lockFlags & LOG_END) {
        if (tBeginHolds == 0)
            LogMutex().lock();  // an orphaned continuation is written as a record of its own
    } else {
        LogMutex().lock();
    }
    return gFile;
}

// A write that failed (a full disk, a file past its size limit) ends the
// log: the file is closed where it stands, so no later line retries or waits
// on it. The closing line reaches the file if any room is left. The caller
// holds the lock.
void StopAfterWriteError(FILE *file)
{
    gLogOn.store(false, std::memory_order_release);
    std::clearerr(file);
    std::fputs("FEHLER: Log-Datei nicht beschreibbar, Log beendet\n", file);
    std::fclose(file);
    gFile = nullptr;
}

void Leave(uint32_t lockFlags, FILE *file)
{
    if (file && (std::fflush(file) != 0 || std::ferror(file)))
        StopAfterWriteError(file);
    if (lockFlags & LOG_BEGIN) {
        ++tBeginHolds;
        return;
    }
    if ((lockFlags & LOG_END) && tBeginHolds > 0)
        --tBeginHolds;
    LogMutex().unlock();
}

// Gate and lock handling shared by every writer. A LOG_END call whose gate is
// closed still releases a hold its LOG_BEGIN took.
template <typename Write>
void Record(uint32_t level, uint32_t lockFlags, Write &&write)
{
    if (!Gate(level)) {
        if ((lockFlags & LOG_END) && tBeginHolds > 0)
            Leave(lockFlags, nullptr);
        return;
    }
    FILE *file = Enter(lockFlags);
    if (file)
        write(file);
    Leave(lockFlags, file);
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

void WriteFrames(FILE *file, const CanMsg *frames, int32_t count)
{
    char line[96];
    for (int32_t i = 0; frames && i < count; ++i) {
        int n = LogFormatFrame(line, sizeof line, &frames[i]);
        std::fwrite(line, 1, static_cast<size_t>(n), file);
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
    gFile = PlatFileCreate(path);
    if (!gFile)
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
    if (gFile) {
        std::fflush(gFile);
        std::fclose(gFile);
        gFile = nullptr;
    }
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
    Record(level, lockFlags, [&](FILE *file) {
        std::vfprintf(file, format, ap);
        std::fputc('\n', file);
    });
    va_end(ap);
}

void LogFrames(uint32_t level, uint32_t lockFlags, const CanMsg *frames, int32_t count)
{
    Record(level, lockFlags, [&](FILE *file) { WriteFrames(file, frames, count); });
}

void LogFramePrefixed(uint32_t level, const CanMsg *frame, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Record(level, 0, [&](FILE *file) {
        std::vfprintf(file, format, ap);
        WriteFrames(file, frame, 1);
    });
    va_end(ap);
}

void LogOptionList(uint32_t level, uint32_t lockFlags, const char *)
{
    Record(level, lockFlags, [](FILE *) {});
}

void LogStatus(uint32_t level, uint32_t lockFlags, int32_t slot, const CanDeviceStatus *status)
{
    if (!status)
        return LogOptionList(level, lockFlags, nullptr);  // keeps the lock pairing
    Record(level, lockFlags, [&](FILE *file) {
        std::fprintf(file, "STATUS: Ch %d: Drv=%s, Can=%s, Fifo=%s\n", slot,
                     DrvStatusName(status->DrvStatus), CanStatusName(status->CanStatus),
                     FifoStatusName(status->FifoStatus));
    });
}

void LogDeviceList(uint32_t level, uint32_t lockFlags, const CanDevListEntry *entries, int32_t count)
{
    if (!entries)
        count = 0;
    Record(level, lockFlags, [&](FILE *file) {
        std::fputs("    Open    |Vexa-CAN Id | Snr        | USB-Description \n", file);
        std::fputs(kTableRule, file);
        if (count <= 0)
            std::fputs("keine Devices gefunden.\n", file);
        // The precisions keep the reads inside the fixed fields even if a
        // text lost its terminator.
        for (int32_t i = 0; i < count; ++i)
            std::fprintf(file, " 0x%08X | 0x%08X | %10.*s | %.*s\n", entries[i].OpenIndex,
                         entries[i].AdapterId, static_cast<int>(sizeof entries[i].SerialNumber),
                         entries[i].SerialNumber, static_cast<int>(sizeof entries[i].Description),
                         entries[i].Description);
        std::fputs(kTableRule, file);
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
