// The driver's result codes as a user reads them: its own German text
// (which the driver keeps in Latin-1), converted for a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <string>

// The driver's text for a result code, in Latin-1 as the driver has it.
const char *DriverErrorTextLatin1(int32_t code);

// Latin-1 bytes to UTF-8.
std::string Latin1ToUtf8(const std::string &text);

// "driver error -21 (Keine Verbindung zur Hardware)", in UTF-8.
std::string DriverErrorText(int32_t code);

// The names of the status values, as the driver prints them.
const char *DeviceStateName(int32_t value);
const char *BusStateName(uint8_t value);

// Why CanDeviceOpen failed, from the device variable LinkOpenFailure, in
// words for the user ("in use by another process"); code is the result.
std::string OpenFailureWords(uint32_t failure, int32_t code);
// Why a start failed, from LastCommandFailure and LastCommandLine
// ("the adapter refused \"S4\""); code is CanSetMode's result.
std::string StartFailureWords(uint32_t failure, const std::string &line, int32_t code);
