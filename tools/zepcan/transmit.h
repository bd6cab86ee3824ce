// Sending without dropping: the transmit FIFO refuses frames while it is
// full, so the tool waits for room instead of giving frames up.
#pragma once

#include <cstdint>
#include <string>

#include "zepcan/adapter.h"

// Queues the frames in order, waiting while the FIFO is full. Returns how
// many were queued: fewer only after a stop request, or with err set when
// the link is lost or the driver refuses them.
int32_t QueueFrames(Adapter &adapter, const CanMsg *msgs, int32_t count, std::string &err);

// Waits until the adapter has taken every queued frame. False with err set
// when the link is lost or nothing moves for stallMs; false with err empty
// when maxMs (if not 0) have passed or a further stop signal arrives.
bool DrainFrames(Adapter &adapter, uint32_t stallMs, uint32_t maxMs, std::string &err);

// "N of M frames refused by the adapter" and/or "N ... not answered" for
// the frames the adapter did not take; empty when it took them all.
std::string TxLossText(const TxTally &tally, uint32_t total);

// Ends the summary line a transmitting command has begun on stderr (frames
// dropped at the stop, if any) and gives its exit code: the run's error, else
// the frames refused or never answered, else the stop's own code.
int FinishTransmitRun(const char *command, uint64_t queued, uint64_t left, const TxTally &tally,
                      const std::string &err);
