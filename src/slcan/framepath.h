// The device's frame path over its transport: frames from the transmit FIFO
// written as lines, and the bytes that arrived read and handed to the
// receive step.
#pragma once

#include <cstdint>

struct SlcanDevice;

// Writes up to `most` frames in one write: first those the adapter refused
// for a full queue, then (with fromFifo) frames taken from the transmit FIFO.
// 0: nothing to send, or the frames were written. -1: the write failed, the
// frames are counted as dropped and the transport was closed.
int32_t SlcanWriteFrames(SlcanDevice *device, uint32_t most, bool fromFifo = true);
// 1: bytes were read and processed. 0: nothing had arrived. -1: the
// transport failed and has been closed.
int32_t SlcanReceive(SlcanDevice *device);
