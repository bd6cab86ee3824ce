/*
 * Lends an open port's tty descriptor to a wake source; destroying the source is left to the
 * shared wake code.
 */
#include "platform/linux/serial_tty.h"
#include "platform/linux/wake_fd.h"
#include "platform/serial.h"

PlatWakeSource *PlatSerialWakeSourceCreate(PlatSerial *port)
{
    if (port == nullptr)
        return nullptr;
    return PlatWakeSourceFromFd(port->Fd);
}

void PlatSerialWakeSourceDestroy(PlatWakeSource **source)
{
    PlatWakeSourceDestroy(source);
}
