// The record behind a PlatSerial on Windows, shared by the files that make
// up the COM port layer.
#pragma once

#include <cstdint>

#include "platform/serial.h"
#include "platform/windows/win.h"

struct PlatSerial {
    HANDLE Handle = INVALID_HANDLE_VALUE;  // opened for overlapped I/O
    HANDLE ReadEvent = nullptr;
    HANDLE WriteEvent = nullptr;
    OVERLAPPED WriteOv{};
    bool WritePending = false;
    DWORD WriteLen = 0;
    uint8_t WriteBuf[PLAT_SERIAL_TX_QUEUE];  // what the pending write sends
};
