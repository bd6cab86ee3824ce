// Location ids of USB devices, the same on every platform: a number for the
// port path from the root hub down, unique among the devices attached at once.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/usb.h"

// A valid path is one or more decimal numbers joined by single dots, with no dot at either end and
// no other character; null and "" are refused.
bool PlatUsbPortPathValid(const char *path)
{
    if (path == nullptr || path[0] == '\0' || path[0] == '.')
        return false;
    for (const char *p = path; *p != '\0'; ++p) {
        // A dot followed by another dot or by the end fails, as does any character that is neither
        // a dot nor a digit.
        if (*p == '.' ? (p[1] == '.' || p[1] == '\0') : (*p < '0' || *p > '9'))
            return false;
    }
    return true;
}

namespace {

constexpr uint32_t kShortFormMaxPorts = 6;    // the deepest path the kernel builds
constexpr uint32_t kShortFormMaxNumber = 15;  // one hexadecimal digit
constexpr uint32_t kLongFormMark = 0x80000000u;
constexpr uint32_t kLongFormMaxBus = 255;
constexpr uint32_t kLongFormMaxPort = 255;
constexpr uint32_t kLongFormPortDigits = 5;
constexpr uint32_t kLongFormBusShift = 20;

bool ParsePorts(const char *portPath, std::vector<uint32_t> *ports)
{
    // Validation first means strtoul always starts on a digit and stops only at a dot or at the
    // end.
    if (!PlatUsbPortPathValid(portPath))
        return false;
    for (const char *p = portPath; *p != '\0';) {
        char *end = nullptr;
        unsigned long port = std::strtoul(p, &end, 10);
        // A port numbered 0 ("2.0") makes the whole path unusable, and the caller then returns 0.
        if (port == 0 || port > UINT32_MAX)
            return false;
        ports->push_back(static_cast<uint32_t>(port));
        p = *end == '.' ? end + 1 : end;
    }
    return true;
}

// Each port shifts in one hexadecimal digit below the bus. With a bus and ports of at most 15 and
// at most 6 ports, the result uses at most 28 bits.
uint32_t ShortForm(uint32_t bus, const std::vector<uint32_t> &ports)
{
    uint32_t id = bus;
    for (uint32_t port : ports)
        id = (id << 4) | port;
    return id;
}

// 0 when the path does not fit.
uint32_t LongForm(uint32_t bus, const std::vector<uint32_t> &ports)
{
    if (bus > kLongFormMaxBus)
        return 0;
    std::vector<uint32_t> digits;
    for (uint32_t port : ports) {
        if (port > kLongFormMaxPort)
            return 0;
        // A port from 16 to 255 takes three digits: port 20 (0x14) gives 0, 1, 4.
        if (port > kShortFormMaxNumber) {
            digits.push_back(0);  // escape: two digits follow
            digits.push_back(port >> 4);
        }
        digits.push_back(port & 0xF);
    }
    // More than five digits cannot fit. Padding at the end keeps the first port at the top: bus
    // 18, ports 2.3 gives digits 2,3,0,0,0 and 0x80000000 | 0x01200000 | 0x23000 = 0x81223000.
    if (digits.size() > kLongFormPortDigits)
        return 0;
    digits.resize(kLongFormPortDigits, 0);
    uint32_t code = 0;
    for (uint32_t d : digits)
        code = (code << 4) | d;
    return kLongFormMark | (bus << kLongFormBusShift) | code;
}

}  // namespace

uint32_t PlatUsbLocationId(uint32_t bus, const char *portPath)
{
    std::vector<uint32_t> ports;
    try {
        if (bus == 0 || !ParsePorts(portPath, &ports))
            return 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    bool shortFits = bus <= kShortFormMaxNumber && ports.size() <= kShortFormMaxPorts &&
                     std::all_of(ports.begin(), ports.end(),
                                 [](uint32_t p) { return p <= kShortFormMaxNumber; });
    return shortFits ? ShortForm(bus, ports) : LongForm(bus, ports);
}
