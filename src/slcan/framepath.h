// The device's frame path over its transport: frames from the transmit FIFO
// written as lines, and the bytes that arrived read and handed to the
// receive step.
#pragma once

#include <cstdint>

struct SlcanDevice;

// Takes up to `most` frames from the transmit FIFO and writes their lines in
// one write. 0: nothing to send, or the frames were written. -1: the write
// failed, the frames are counted as dropped and the transport was closed.
int32_t SlcanWriteFrames(SlcanDevice *device, uint32_t most);
// 1: bytes were read and processed. 0: nothing had arrived. -1: the
// transport failed and has been closed.
int32_t SlcanReceive(SlcanDevice *device);
