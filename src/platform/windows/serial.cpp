// COM ports: CreateFile in overlapped mode, DCB for raw 8N1 without flow
// control, COMMTIMEOUTS for the read time-out. Writes are queued with one
// overlapped WriteFile at a time from a buffer of the port's own, so a
// write never waits and the caller's buffer is free at once.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/windows/serial_port.h"

namespace {

// Margin the read's total time-out has over the gap between bytes.
constexpr DWORD kReadSlackMs = 3;

int32_t Fail() { return -int32_t(GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE); }

// "COM7" names a port only up to COM9 without the device namespace prefix.
void DevicePath(const char *name, char *path, size_t size)
{
    bool bare = (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
                (name[2] == 'M' || name[2] == 'm') && std::isdigit(static_cast<unsigned char>(name[3]));
    snprintf(path, size, "%s%s", bare ? "\\\\.\\" : "", name);
}

bool SetRaw8N1(HANDLE h)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return false;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return SetCommState(h, &dcb) != 0;
}

void Free(PlatSerial *port)
{
    if (port->Handle != INVALID_HANDLE_VALUE)
        CloseHandle(port->Handle);
    if (port->ReadEvent)
        CloseHandle(port->ReadEvent);
    if (port->WriteEvent)
        CloseHandle(port->WriteEvent);
    delete port;
}

// Whether the pending write has finished; collects its result.
bool WriteDone(PlatSerial *port, DWORD wait)
{
    if (!port->WritePending)
        return true;
    if (WaitForSingleObject(port->WriteEvent, wait) != WAIT_OBJECT_0)
        return false;
    DWORD n = 0;
    GetOverlappedResult(port->Handle, &port->WriteOv, &n, FALSE);
    port->WritePending = false;
    return true;
}

}  // namespace

int32_t PlatSerialOpen(const char *path, PlatSerial **port)
{
    if (port == nullptr)
        return -ERROR_INVALID_PARAMETER;
    *port = nullptr;
    if (path == nullptr || path[0] == '\0')
        return -ERROR_FILE_NOT_FOUND;
    auto *p = new (std::nothrow) PlatSerial;
    if (p == nullptr)
        return -ERROR_NOT_ENOUGH_MEMORY;
    char device[MAX_PATH];
    DevicePath(path, device, sizeof device);
    // No sharing: the port is ours alone while it is open.
    p->Handle = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
    int32_t r = 0;
    if (p->Handle == INVALID_HANDLE_VALUE)
        r = Fail();
    else if (!(p->ReadEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr)) ||
             !(p->WriteEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr)))
        r = Fail();
    else if (!SetupComm(p->Handle, PLAT_SERIAL_TX_QUEUE, PLAT_SERIAL_TX_QUEUE) || !SetRaw8N1(p->Handle))
        r = Fail();
    if (r != 0) {
        Free(p);
        return r;
    }
    PlatSerialSetReadTimeout(p, 0);
    *port = p;
    return 0;
}

void PlatSerialClose(PlatSerial **port)
{
    if (port == nullptr || *port == nullptr)
        return;
    PlatSerial *p = *port;
    *port = nullptr;
    if (p->WritePending) {
        CancelIoEx(p->Handle, &p->WriteOv);
        WriteDone(p, INFINITE);
    }
    Free(p);
}

int32_t PlatSerialSetBaud(PlatSerial *port, uint32_t baud)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    if (baud == 0)
        return -ERROR_INVALID_PARAMETER;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port->Handle, &dcb))
        return Fail();
    dcb.BaudRate = baud;
    if (!SetCommState(port->Handle, &dcb))
        return Fail();
    return 0;
}

int32_t PlatSerialGetBaud(PlatSerial *port, uint32_t *baud)
{
    if (port == nullptr || baud == nullptr)
        return -ERROR_INVALID_HANDLE;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port->Handle, &dcb))
        return Fail();
    *baud = dcb.BaudRate;
    return 0;
}

// The gap between bytes ends a read that has begun; the total ends one that
// never got a byte. 0: return at once with what is there.
void PlatSerialSetReadTimeout(PlatSerial *port, uint32_t ms)
{
    if (port == nullptr)
        return;
    COMMTIMEOUTS t{};
    if (ms == 0) {
        t.ReadIntervalTimeout = MAXDWORD;
    } else {
        t.ReadIntervalTimeout = ms;
        t.ReadTotalTimeoutConstant = ms + kReadSlackMs;
    }
    SetCommTimeouts(port->Handle, &t);
}

int32_t PlatSerialRead(PlatSerial *port, void *buf, uint32_t len)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    if (len == 0)
        return 0;
    OVERLAPPED ov{};
    ov.hEvent = port->ReadEvent;
    DWORD n = 0;
    if (!ReadFile(port->Handle, buf, len, &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return Fail();
        if (!GetOverlappedResult(port->Handle, &ov, &n, TRUE))
            return Fail();
    }
    return int32_t(n);
}

int32_t PlatSerialWrite(PlatSerial *port, const void *buf, uint32_t len)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    if (len == 0 || !WriteDone(port, 0))
        return 0;
    DWORD n = len < sizeof port->WriteBuf ? len : DWORD(sizeof port->WriteBuf);
    std::memcpy(port->WriteBuf, buf, n);
    port->WriteOv = OVERLAPPED{};
    port->WriteOv.hEvent = port->WriteEvent;
    port->WriteLen = n;
    DWORD done = 0;
    if (!WriteFile(port->Handle, port->WriteBuf, n, &done, &port->WriteOv)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return Fail();
        port->WritePending = true;
    }
    return int32_t(n);
}

int32_t PlatSerialWaitWritable(PlatSerial *port, uint32_t ms)
{
    if (port == nullptr)
        return 0;
    return WriteDone(port, ms) ? 1 : 0;
}

int32_t PlatSerialTxFree(PlatSerial *port)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    if (!WriteDone(port, 0))
        return 0;
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(port->Handle, &errors, &stat))
        return Fail();
    int32_t left = PLAT_SERIAL_TX_QUEUE - int32_t(stat.cbOutQue);
    return left < 0 ? 0 : left;
}

int32_t PlatSerialRxCount(PlatSerial *port)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(port->Handle, &errors, &stat))
        return Fail();
    return int32_t(stat.cbInQue);
}

int32_t PlatSerialPurge(PlatSerial *port)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    if (!PurgeComm(port->Handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR))
        return Fail();
    return 0;
}

// The MS_*_ON bits have the values of the PLAT_MODEM_* bits.
int32_t PlatSerialModemStatus(PlatSerial *port, uint32_t *bits)
{
    if (port == nullptr || bits == nullptr)
        return -ERROR_INVALID_HANDLE;
    DWORD lines = 0;
    if (!GetCommModemStatus(port->Handle, &lines))
        return Fail();
    *bits = lines & (PLAT_MODEM_CTS | PLAT_MODEM_DSR | PLAT_MODEM_RI | PLAT_MODEM_DCD);
    return 0;
}

// A port without the line (a virtual one) refuses; that is no error here.
int32_t PlatSerialSetDtr(PlatSerial *port, int32_t on)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    EscapeCommFunction(port->Handle, on ? SETDTR : CLRDTR);
    return 0;
}

int32_t PlatSerialSetRts(PlatSerial *port, int32_t on)
{
    if (port == nullptr)
        return -ERROR_INVALID_HANDLE;
    EscapeCommFunction(port->Handle, on ? SETRTS : CLRRTS);
    return 0;
}

// The FTDI port driver reads its latency timer from the registry when the
// port opens; the driver offers no call to change it on an open port.
int32_t PlatSerialSetLatency(const char *, uint32_t)
{
    return -ERROR_NOT_SUPPORTED;
}

// A COM port has no low-latency flag, and the FTDI port driver's latency
// timer is a property of the port (Device Manager), not set on an open port.
PlatLatencyWay PlatSerialLowLatency(PlatSerial *, const char *, uint32_t)
{
    return PLAT_LATENCY_NONE;
}
