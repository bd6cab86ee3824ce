// When replay sends each frame of a log, in the manner of canplayer: a frame
// is due when as much time has passed since the pass began as its time stamp
// lies after the log's first one. A clock that steps back in the log gives
// no gap (the frame goes at once) and never a wait as long as the step.
#pragma once

#include <cstdint>

struct ReplayTimingOptions {
    bool noTiming = false;   // -t: every frame at once
    bool gapGiven = false;   // -g: a fixed gap
    double gapMs = 0;
    bool skipGiven = false;  // --skip: recorded gaps longer than this count as none
    double skipSeconds = 0;
};

class ReplayClock {
public:
    explicit ReplayClock(const ReplayTimingOptions &o) : o_(o) {}
    // A new pass through the log: its next frame is due at 0.
    void Restart() { started_ = false; }
    // When the frame with this time stamp (microseconds) is due, in
    // microseconds from the start of the pass; never earlier than the frame
    // before it.
    uint64_t DueUs(uint64_t stampUs);

private:
    ReplayTimingOptions o_;
    bool started_ = false;
    int64_t ref_ = 0;      // the log time that is due at 0
    uint64_t previous_ = 0;  // the stamp of the frame before
    uint64_t last_ = 0;    // when the frame before was due
};
