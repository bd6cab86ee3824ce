// The device's frame path over its transport: one frame from the transmit
// FIFO written as a line, and the bytes that arrived read and handed to the
// receive step.
#pragma once

#include <cstdint>

struct SlcanDevice;

// 0: nothing to send, or one frame written. -1: the write failed and the
// transport has been closed.
int32_t SlcanTransmitOne(SlcanDevice *device);
// 1: bytes were read and processed. 0: nothing had arrived. -1: the
// transport failed and has been closed.
int32_t SlcanReceive(SlcanDevice *device);
