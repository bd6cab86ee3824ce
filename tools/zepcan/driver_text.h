// The driver's result codes and texts as a user reads them: the code with
// its meaning in English, and the driver's Latin-1 texts for a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <string>

// What a result code means, in English.
const char *DriverErrorMeaning(int32_t code);

// Latin-1 bytes to UTF-8.
std::string Latin1ToUtf8(const std::string &text);

// "no connection to the adapter (error -21)".
std::string DriverErrorText(int32_t code);

// The names of the status values, as the driver prints them.
const char *DeviceStateName(int32_t value);
const char *BusStateName(uint8_t value);

// Why CanDeviceOpen failed, from the device variable LinkOpenFailure, in
// words for the user ("in use by another process"); code is the result.
std::string OpenFailureWords(uint32_t failure, int32_t code);
// What a tty path is when it is no terminal ("not a tty (a directory)"),
// or why the user may not open it ("permission denied: ... group dialout
// ..."); "" when nothing stands in the way that can be seen from here.
std::string TtyPathProblem(const std::string &path);

// Why a start failed, from LastCommandFailure and LastCommandLine
// ("the adapter refused \"S4\""); code is CanSetMode's result.
// nothingHeard: the adapter never said anything on this link (no answer to
// "V" or "N", no line at all), so an unanswered line means an empty port.
std::string StartFailureWords(uint32_t failure, const std::string &line, int32_t code, bool nothingHeard = false);
