// Serial ports: the byte stream beneath both transports. A port is opened
// for exclusive use, raw 8N1 without flow control, with DTR and RTS on.
//
// Results: 0 or a non-negative count on success; on failure the negated
// platform error code (see PlatErrorText for its message).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wake.h"

struct PlatSerial;  // opaque; one open port

// Modem input lines as the platform reports them.
constexpr uint32_t PLAT_MODEM_CTS = 0x10;
constexpr uint32_t PLAT_MODEM_DSR = 0x20;
constexpr uint32_t PLAT_MODEM_RI = 0x40;
constexpr uint32_t PLAT_MODEM_DCD = 0x80;

// The queue size the free-space figure is measured against.
constexpr int32_t PLAT_SERIAL_TX_QUEUE = 4096;

// Opens path; on failure *port stays null and the result is the negated code.
int32_t PlatSerialOpen(const char *path, PlatSerial **port);
// Closes and frees the port; the reference becomes null. Null does nothing.
void PlatSerialClose(PlatSerial **port);

// True for the sixteen rates every port is expected to take.
bool PlatSerialBaudSupported(uint32_t baud);
// Sets the rate, also one outside the sixteen. A rate the driver does not
// take (0, or one it replaces by another) is an error.
int32_t PlatSerialSetBaud(PlatSerial *port, uint32_t baud);
// Reads the rate back from the port.
int32_t PlatSerialGetBaud(PlatSerial *port, uint32_t *baud);

// Read time-out t in ms: a read returns when t ms pass between two bytes, or
// t + 3 ms after it began, with whatever has arrived by then.
void PlatSerialSetReadTimeout(PlatSerial *port, uint32_t ms);
// Reads up to len bytes under the time-out; 0 when none came. A hung-up
// line is an error, not an empty read.
int32_t PlatSerialRead(PlatSerial *port, void *buf, uint32_t len);
// One write of at most len bytes without waiting; 0 when nothing fitted.
int32_t PlatSerialWrite(PlatSerial *port, const void *buf, uint32_t len);
// Waits up to ms for room in the output queue; 1 when there is, 0 when not.
int32_t PlatSerialWaitWritable(PlatSerial *port, uint32_t ms);
// PLAT_SERIAL_TX_QUEUE minus the bytes still queued for output (never < 0).
int32_t PlatSerialTxFree(PlatSerial *port);
// Bytes received and not yet read; an error once the line has hung up and
// nothing is left to read.
int32_t PlatSerialRxCount(PlatSerial *port);
// Discards queued bytes in both directions.
int32_t PlatSerialPurge(PlatSerial *port);
// PLAT_MODEM_* bits of the input lines.
int32_t PlatSerialModemStatus(PlatSerial *port, uint32_t *bits);
// Output lines. Ports without modem lines (pseudo-terminals) accept and ignore.
int32_t PlatSerialSetDtr(PlatSerial *port, int32_t on);
int32_t PlatSerialSetRts(PlatSerial *port, int32_t on);
// Sets a USB-serial chip's latency timer through the driver's attribute
// (PlatUsbPort.LatencyTimerPath); fails where there is none or it is
// read-only.
int32_t PlatSerialSetLatency(const char *attribute, uint32_t ms);

// How a link's receive latency was lowered.
enum PlatLatencyWay : int32_t {
    PLAT_LATENCY_NONE = 0,   // not at all: the tty has no latency setting we may change
    PLAT_LATENCY_FLAG = 1,   // the tty's low-latency flag, which any user may set
    PLAT_LATENCY_TIMER = 2,  // the chip's latency timer attribute (root only), set to ms
};
// Lowers the receive latency of the port: the low-latency flag of the tty
// where it has one, else the latency timer attribute (may be null or empty).
PlatLatencyWay PlatSerialLowLatency(PlatSerial *port, const char *attribute, uint32_t ms);

// A source that wakes an event wait whenever new bytes arrive on the port
// (not again for bytes left unread). It must be destroyed before the port.
PlatWakeSource *PlatSerialWakeSourceCreate(PlatSerial *port);
void PlatSerialWakeSourceDestroy(PlatWakeSource **source);

// The platform's message for an error code (positive or negated), never null.
const char *PlatErrorText(int32_t code, char *buf, size_t size);

// The name of numbered serial port n (the first port is 1) into buf; the
// length, or -1 when n is 0 or the name does not fit.
int32_t PlatSerialPortName(uint32_t n, char *buf, size_t size);

// What an error code (positive or negated) means, independent of the
// platform's numbering, so transports can report their own status codes.
enum PlatErrorKind : int32_t {
    PLAT_ERR_NONE = 0,
    PLAT_ERR_BAD_HANDLE,
    PLAT_ERR_NOT_FOUND,     // no such port or device
    PLAT_ERR_IN_USE,        // another holder has it
    PLAT_ERR_DENIED,        // no right to it
    PLAT_ERR_IO,            // the line or the device failed
    PLAT_ERR_NO_RESOURCES,  // memory, handles
    PLAT_ERR_INVALID,       // a parameter the port does not take
    PLAT_ERR_NOT_SUPPORTED,
    PLAT_ERR_OTHER,
};
PlatErrorKind PlatErrorKindOf(int32_t code);

// The positive code of the last failed platform call on this thread, or the
// code for lack of resources when that call left none (PlatErrorClear
// beforehand tells the two apart).
void PlatErrorClear();
int32_t PlatLastError();
