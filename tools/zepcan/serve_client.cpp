/*
 * Keeps one client's outgoing text and its BCM state, with no sockets involved. OutQueue is a
 * string with a read offset: PushFrame and PushAnswer append, the caller sends from Data and Size
 * and reports what went out through Consume, and dropped frames are counted until NoteRoom can
 * tell the client about them. BcmState holds cyclic-send jobs and receive watchers, both matched
 * by FrameKey. The caller feeds bus frames to Offer, collects output from TakeDue and TakeHeld,
 * and sleeps until NextUs.
 */
#include "zepcan/serve_client.h"

#include <algorithm>

bool OutQueue::PushFrame(const std::string &element, uint32_t sec, uint32_t usec)
{
    // Only frames are held to the limit. Answers from PushAnswer can take Size past it, and then
    // every frame is dropped until the client reads.
    if (Size() + element.size() > limit_) {
        ++dropped_;
        return false;
    }
    // The notice goes before this frame, where the loss happened; it is not
    // held to the limit, or a small queue could drop the frames after it.
    NoteRoom(sec, usec);
    text_ += element;
    return true;
}

void OutQueue::NoteRoom(uint32_t sec, uint32_t usec)
{
    // Half the queue free before telling: a client just behind the limit
    // would otherwise get a notice for every few frames.
    if (dropped_ == told_ || Size() > limit_ / 2)
        return;
    // With the default limit of 1 << 20 bytes, the notice waits until at most 512 KiB are queued.
    // n is the count since the last notice, while dropped_ is the running total.
    uint64_t n = dropped_ - told_;
    told_ = dropped_;
    text_ += ErrorFrameElement(kErrorClassOverflow, sec, usec);
    text_ += ErrorTextElement("dropped " + std::to_string(n) + " frames (" + std::to_string(dropped_) +
                              " in all; reports among them): this client reads too slowly");
}

void OutQueue::Consume(size_t n)
{
    // n is clamped to what is queued, so head_ never passes the end of text_.
    head_ += std::min(n, Size());
    if (head_ == text_.size()) {
        text_.clear();
        head_ = 0;
    } else if (head_ > (1u << 16) && head_ > text_.size() / 2) {
        text_.erase(0, head_);
        head_ = 0;
    }
}

bool BcmState::Add(const CanMsg &frame, uint32_t secs, uint32_t usecs, uint64_t nowUs, std::string &err)
{
    // Example: secs 0 and usecs 500 give 500 us, which is refused; 0 0 gives 0, a single send.
    uint64_t period = static_cast<uint64_t>(secs) * 1000000u + usecs;
    if (period != 0 && period < kBcmMinPeriodUs) {
        err = "the interval of a cyclic send is at least 1 ms (0 0: once)";
        return false;
    }
    // nextUs starts at nowUs, so the first send comes out of the first TakeDue at or after now.
    Job job{frame, period, nowUs, period == 0};
    uint32_t key = FrameKey(frame);
    // A replacement is found before the count is checked, so a full table still accepts a new job
    // for an identifier it already has.
    for (Job &j : jobs_)
        if (FrameKey(j.frame) == key) {
            j = job;
            return true;
        }
    if (jobs_.size() >= kBcmMax) {
        err = "at most " + std::to_string(kBcmMax) + " cyclic sends a client";
        return false;
    }
    jobs_.push_back(job);
    return true;
}

bool BcmState::Update(const CanMsg &frame)
{
    for (Job &j : jobs_)
        if (FrameKey(j.frame) == FrameKey(frame)) {
            // Only the frame is replaced; periodUs and nextUs stay, so the next send keeps its
            // time.
            j.frame = frame;
            return true;
        }
    return false;
}

bool BcmState::Delete(uint32_t key)
{
    auto gone = std::remove_if(jobs_.begin(), jobs_.end(), [key](const Job &j) { return FrameKey(j.frame) == key; });
    bool found = gone != jobs_.end();
    jobs_.erase(gone, jobs_.end());
    return found;
}

bool BcmState::Watch(uint32_t key, const uint8_t *mask, uint32_t maskLen, bool every, uint32_t secs, uint32_t usecs,
                     std::string &err)
{
    Watcher w{};
    w.key = key;
    // A mask of zero length lets every frame pass, whatever every says.
    w.every = every || maskLen == 0;
    w.maskLen = std::min<uint32_t>(maskLen, 8);
    for (uint32_t i = 0; i < w.maskLen; ++i)
        w.mask[i] = mask[i];
    w.throttleUs = static_cast<uint64_t>(secs) * 1000000u + usecs;
    // A replaced filter starts over from w: seen, last, delivered and any held frame are reset.
    for (Watcher &old : watchers_)
        if (old.key == key) {
            old = w;
            return true;
        }
    if (watchers_.size() >= kBcmMax) {
        err = "at most " + std::to_string(kBcmMax) + " filters a client";
        return false;
    }
    watchers_.push_back(w);
    return true;
}

bool BcmState::Unwatch(uint32_t key)
{
    auto gone =
        std::remove_if(watchers_.begin(), watchers_.end(), [key](const Watcher &w) { return w.key == key; });
    bool found = gone != watchers_.end();
    watchers_.erase(gone, watchers_.end());
    return found;
}

void BcmState::Clear()
{
    jobs_.clear();
    watchers_.clear();
}

void BcmState::TakeDue(uint64_t nowUs, std::vector<CanMsg> &out)
{
    for (size_t k = 0; k < jobs_.size();) {
        Job &j = jobs_[k];
        // Not due yet. A job is due once nextUs is at or before nowUs.
        if (j.nextUs > nowUs) {
            ++k;
            continue;
        }
        out.push_back(j.frame);
        if (j.once) {
            // The job now at slot k was the next one, so k is not advanced.
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        // The schedule stays on its grid; a job that fell a whole period
        // behind (the server was held up) skips the missed sends instead of
        // bursting them out.
        j.nextUs += j.periodUs;
        // Example: with a period of 10000, nextUs 100000 and now 125000, the new nextUs 110000 is
        // not after now, so it becomes 135000 and the sends at 110000 and 120000 are skipped.
        if (j.nextUs <= nowUs)
            j.nextUs = nowUs + j.periodUs;
        ++k;
    }
}

bool BcmState::Changed(const Watcher &w, const CanMsg &msg) const
{
    uint32_t len = msg.Flags & CAN_FLAG_LEN_MASK;
    // A first frame or a change of length always counts as changed. Masked bytes are compared only
    // over the bytes both frames have.
    if (!w.seen || len != w.lastLen)
        return true;
    for (uint32_t i = 0; i < w.maskLen && i < len; ++i)
        if ((msg.Data[i] & w.mask[i]) != (w.last[i] & w.mask[i]))
            return true;
    return false;
}

bool BcmState::Offer(const CanMsg &msg, uint64_t nowUs)
{
    uint32_t key = FrameKey(msg);
    for (Watcher &w : watchers_) {
        if (w.key != key)
            continue;
        // last is updated for every matching frame, delivered or not, so change is judged against
        // the previous frame on the bus.
        bool wanted = w.every || Changed(w, msg);
        w.seen = true;
        w.lastLen = msg.Flags & CAN_FLAG_LEN_MASK;
        for (uint32_t i = 0; i < 8; ++i)
            w.last[i] = msg.Data[i];
        if (!wanted)
            return false;
        // Inside the throttle window only the newest wanted frame is kept, replacing any held one.
        // Example: with a throttle of 100000 and a delivery at 0, a frame at 30000 is held and
        // leaves TakeHeld at 100000 or later.
        if (w.throttleUs != 0 && w.delivered && nowUs - w.deliveredUs < w.throttleUs) {
            w.held = true;
            w.heldMsg = msg;
            return false;
        }
        w.delivered = true;
        w.deliveredUs = nowUs;
        w.held = false;
        return true;
    }
    return false;
}

void BcmState::TakeHeld(uint64_t nowUs, std::vector<CanMsg> &out)
{
    for (Watcher &w : watchers_)
        if (w.held && nowUs - w.deliveredUs >= w.throttleUs) {
            out.push_back(w.heldMsg);
            w.held = false;
            w.deliveredUs = nowUs;
        }
}

uint64_t BcmState::NextUs() const
{
    // Jobs count by their next send and watchers only while holding a frame; with neither, the
    // result stays UINT64_MAX.
    uint64_t next = UINT64_MAX;
    for (const Job &j : jobs_)
        next = std::min(next, j.nextUs);
    for (const Watcher &w : watchers_)
        if (w.held)
            next = std::min(next, w.deliveredUs + w.throttleUs);
    return next;
}
