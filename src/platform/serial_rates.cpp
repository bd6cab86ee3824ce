// The rates every port is expected to take, whatever the platform.
#include "platform/serial.h"

namespace {

constexpr uint32_t kBaudTable[] = {110,   300,    600,    1200,   2400,   4800,
                                   9600,  10400,  19200,  38400,  57600,  115200,
                                   230400, 460800, 921600, 3000000};

}  // namespace

bool PlatSerialBaudSupported(uint32_t baud)
{
    for (uint32_t b : kBaudTable)
        if (b == baud)
            return true;
    return false;
}
