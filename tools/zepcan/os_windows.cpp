// The operating system as Windows offers it to zepcan (os.h).
#include "zepcan/os.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace os {

namespace {

// Shells report an end by Ctrl-C as 128 + 2; Ctrl-Break is the C runtime's
// SIGBREAK; the console or the session closing stands for a hang-up.
constexpr int kSigInt = 2;
constexpr int kSigBreak = 21;
constexpr int kSigHup = 1;

void (*g_onStop)(int) = nullptr;
std::atomic<bool> g_finished{false};

BOOL WINAPI ConsoleEvent(DWORD type)
{
    if (!g_onStop)
        return FALSE;
    switch (type) {
    case CTRL_C_EVENT:
        g_onStop(kSigInt);
        return TRUE;
    case CTRL_BREAK_EVENT:
        g_onStop(kSigBreak);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows ends the process when this returns: give the command
        // the few seconds it is allowed to close its adapters and log.
        g_onStop(kSigHup);
        for (int i = 0; i < 40 && !g_finished.load(); ++i)
            Sleep(100);
        return TRUE;
    default:
        return FALSE;
    }
}

void RestoreTimerResolution()
{
    timeEndPeriod(1);
}

}  // namespace

uint64_t MonotonicMs()
{
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart / frequency * 1000 + now.QuadPart % frequency * 1000 / frequency);
}

void WallClock(int64_t &sec, uint32_t &usec)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 100 ns steps since 1601.
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000ull;
    sec = static_cast<int64_t>(t / 10000000u);
    usec = static_cast<uint32_t>(t % 10000000u / 10u);
}

bool LocalTime(std::time_t t, std::tm &out)
{
    return localtime_s(&out, &t) == 0;
}

void SleepUs(uint64_t us)
{
    Sleep(static_cast<DWORD>((us + 999) / 1000));
}

bool StderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

// Sleep() is as coarse as the system's timer (15.6 ms by default): gen's
// and replay's gaps of a few milliseconds need it at 1 ms while the tool
// runs.
void PrepareProcess()
{
    if (timeBeginPeriod(1) == TIMERR_NOERROR)
        std::atexit(RestoreTimerResolution);
    std::atexit([] { g_finished.store(true); });
}

void WatchStopRequests(void (*onStop)(int signal))
{
    g_onStop = onStop;
    SetConsoleCtrlHandler(ConsoleEvent, TRUE);
}

void EndBySignal(int sig)
{
    // What Windows itself gives a console program ended by Ctrl-C; its
    // exit handlers are not run, as none would be after a signal.
    constexpr UINT kControlCExit = 0xC000013Au;
    TerminateProcess(GetCurrentProcess(), kControlCExit);
    _exit(128 + sig);
}

PathKind KindOf(const std::string &path)
{
    struct _stat64 st {};
    if (_stat64(path.c_str(), &st) != 0)
        return PathKind::Missing;
    switch (st.st_mode & _S_IFMT) {
    case _S_IFREG:
        return PathKind::Regular;
    case _S_IFDIR:
        return PathKind::Directory;
    case _S_IFIFO:
        return PathKind::Fifo;
    case _S_IFCHR:
        return PathKind::CharDevice;
    default:
        return PathKind::Other;
    }
}

bool PathExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string TtyHint(const std::string &)
{
    // COM ports are not files: the driver's own error says what failed.
    return "";
}

std::string TtyAccessProblem(const std::string &)
{
    // No group owns a COM port; the driver's error says when it is in use.
    return "";
}

bool CheckAppendable(const std::string &path, std::string &reason)
{
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    _close(fd);
    return true;
}

// The driver opens its log sharing it for reading and writing: an open
// that shares nothing is then refused. (Another process holding the file
// counts too; a directory or a missing file is opened by no one.)
bool HoldsOpen(const std::string &path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// A named pipe without its server cannot be opened at all (there is no
// waiting for a reader as with a POSIX FIFO): stop and waiting go unused.
FILE *CreateOutputFile(const std::string &path, bool exclusive, std::string &err, const std::function<bool()> &,
                       const std::function<void()> &)
{
    int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
    int fd = _open(path.c_str(), flags, _S_IREAD | _S_IWRITE);
    FILE *f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!f) {
        err = "cannot write the log file " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            _close(fd);
    }
    return f;
}

// Standard input cannot be waited on with a time limit in every form it
// takes (console, pipe, file); a thread of its own reads it and hands the
// pieces over. It is left blocked in its read at exit.
struct Input::State {
    int fd = -1;
    bool own = false;
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::string> pieces;
        bool ended = false;
        int error = 0;
    };
    std::shared_ptr<Shared> shared;
};

Input::Input() : state_(std::make_unique<State>()) {}

Input::~Input()
{
    if (state_->own)
        _close(state_->fd);
}

bool Input::Open(const std::string &path, std::string &err)
{
    if (!path.empty() && path != "-") {
        state_->fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
        if (state_->fd < 0) {
            err = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        state_->own = true;
        return true;
    }
    auto shared = std::make_shared<State::Shared>();
    state_->shared = shared;
    std::thread([shared] {
        char buf[4096];
        for (;;) {
            int n = _read(0, buf, sizeof buf);
            std::lock_guard<std::mutex> hold(shared->lock);
            if (n > 0)
                shared->pieces.emplace_back(buf, static_cast<size_t>(n));
            else if (n == 0)
                shared->ended = true;
            else
                shared->error = errno != 0 ? errno : EIO;
            shared->changed.notify_all();
            if (n <= 0)
                return;
        }
    }).detach();
    return true;
}

void Input::Use(int fd)
{
    state_->fd = fd;
}

Input::Got Input::Read(char *buf, size_t size, int waitMs, size_t &got)
{
    got = 0;
    if (!state_->shared) {
        int n = _read(state_->fd, buf, static_cast<unsigned>(size));
        if (n < 0)
            return Got::Error;
        got = static_cast<size_t>(n);
        return n == 0 ? Got::End : Got::Data;
    }
    State::Shared &s = *state_->shared;
    std::unique_lock<std::mutex> hold(s.lock);
    s.changed.wait_for(hold, std::chrono::milliseconds(waitMs),
                       [&] { return !s.pieces.empty() || s.ended || s.error != 0; });
    if (!s.pieces.empty()) {
        std::string &front = s.pieces.front();
        got = std::min(size, front.size());
        std::memcpy(buf, front.data(), got);
        front.erase(0, got);
        if (front.empty())
            s.pieces.pop_front();
        return Got::Data;
    }
    if (s.error != 0) {
        errno = s.error;
        return Got::Error;
    }
    return s.ended ? Got::End : Got::Nothing;
}

}  // namespace os
