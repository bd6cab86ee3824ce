// The device's frame path over its transport: one frame from the transmit
// FIFO written as a line, and the bytes that arrived read, assembled into
// lines and dispatched (acknowledgements, frames, status lines).
#pragma once

#include <cstdint>

struct SlcanDevice;

// 0: nothing to send, or one frame written. -1: the write failed and the
// transport has been closed.
int32_t SlcanTransmitOne(SlcanDevice *device);
// 1: bytes were read and processed. 0: nothing had arrived. -1: the
// transport failed and has been closed.
int32_t SlcanReceive(SlcanDevice *device);
// Decodes the characters after the kind letter of a frame line, stamps the
// frame as the time-stamp mode says and routes it. 0, or -1 for a malformed
// line (dropped).
int32_t SlcanDecodeFrame(SlcanDevice *device, char kind, const char *text, uint32_t length);
