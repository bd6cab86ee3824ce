// Turns acceptance filters (pass a frame when it matches any of them) into
// the driver's filter objects.
//
// A driver filter object that matches a frame keeps it (only the last one)
// and, unless it passes frames on, keeps it out of the receive FIFO. So the
// objects serve as the reject stage: they take every frame that matches none
// of the acceptance filters, and exactly the wanted frames flow on into the
// FIFO, none of them held back in a filter object.
#pragma once

#include <cstddef>
#include <vector>

#include "zepcan/frame_text.h"
#include "zepslcan.h"

// Above this many filter objects the reject stage is left out and the tool
// filters on its own (the driver tries every filter object on every frame).
constexpr size_t kMaxRejectFilters = 64;

// The driver filters (mask mode, enabled, not passing on) whose union is the
// set of frames that match none of `accept`; empty when `accept` is empty
// (everything passes). False when more than kMaxRejectFilters are needed.
bool RejectFilters(const std::vector<IdFilter> &accept, std::vector<CanFilter> &out);

// Whether a frame matches the mask-mode driver filter as the driver tests it.
bool DriverFilterMatches(const CanFilter &filter, const CanMsg &msg);

// Whether the frame passes: no filters, or at least one matches.
bool AcceptedBy(const std::vector<IdFilter> &accept, const CanMsg &msg);
