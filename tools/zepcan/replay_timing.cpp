#include "zepcan/replay_timing.h"

uint64_t ReplayClock::DueUs(uint64_t stampUs)
{
    if (!started_) {
        started_ = true;
        ref_ = static_cast<int64_t>(stampUs);
        previous_ = stampUs;
        last_ = 0;
        return 0;
    }
    const uint64_t gap = stampUs > previous_ ? stampUs - previous_ : 0;
    previous_ = stampUs;
    if (o_.noTiming)
        return last_ = 0;
    if (o_.gapGiven)
        return last_ += static_cast<uint64_t>(o_.gapMs * 1000.0);
    if (o_.skipGiven && static_cast<double>(gap) > o_.skipSeconds * 1e6) {
        // The long gap is dropped: the log's time from here on counts from
        // this frame, due now.
        ref_ = static_cast<int64_t>(stampUs) - static_cast<int64_t>(last_);
        return last_;
    }
    const int64_t position = static_cast<int64_t>(stampUs) - ref_;
    if (position > static_cast<int64_t>(last_))
        last_ = static_cast<uint64_t>(position);
    return last_;
}
