// What zepcan serve keeps for each client without touching a socket: the
// bounded queue of text waiting to be sent to it, and its BCM jobs (cyclic
// sends, receive filters). Times are monotonic microseconds given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zepcan/serve_proto.h"
#include "zepslcan.h"

// Text for one client. Frames beyond the limit are dropped and counted, so a
// client that reads slowly loses its own frames and stalls nobody; once room
// is back, the loss is told to it in the stream where it happened (an error
// frame of the overflow class and a text element with the count). Answers to
// the client's own commands are never dropped: the server stops reading a
// client whose answers pile up.
class OutQueue {
public:
    explicit OutQueue(size_t limitBytes = 1 << 20) : limit_(limitBytes) {}
    void SetLimit(size_t limitBytes) { limit_ = limitBytes; }
    // False when it was dropped.
    bool PushFrame(const std::string &element, uint32_t sec, uint32_t usec);
    void PushAnswer(const std::string &element) { text_ += element; }
    // The drop notice, when frames were dropped and there is room again.
    void NoteRoom(uint32_t sec, uint32_t usec);

    const char *Data() const { return text_.data() + head_; }
    size_t Size() const { return text_.size() - head_; }
    bool Empty() const { return Size() == 0; }
    void Consume(size_t n);
    uint64_t Dropped() const { return dropped_; }

private:
    std::string text_;
    size_t head_ = 0;
    size_t limit_;
    uint64_t dropped_ = 0;
    uint64_t told_ = 0;  // drops already told to the client
};

// What one client may ask of the BCM: so many jobs and filters, and no
// cyclic send faster than this.
constexpr size_t kBcmMax = 256;
constexpr uint64_t kBcmMinPeriodUs = 1000;

// The BCM side of one client.
class BcmState {
public:
    // add: a job sending frame every secs.usecs, the first time now; 0 0
    // sends it once. A job for the same identifier is replaced. False with
    // err for a period below kBcmMinPeriodUs or a job beyond kBcmMax.
    bool Add(const CanMsg &frame, uint32_t secs, uint32_t usecs, uint64_t nowUs, std::string &err);
    // New contents for the job of that identifier, its timer kept. False: no such job.
    bool Update(const CanMsg &frame);
    bool Delete(uint32_t key);
    // filter (maskLen 0: every frame) and subscribe (every frame, throttled).
    // False with err beyond kBcmMax filters.
    bool Watch(uint32_t key, const uint8_t *mask, uint32_t maskLen, bool every, uint32_t secs, uint32_t usecs,
               std::string &err);
    bool Unwatch(uint32_t key);
    void Clear();

    // The frames of the jobs due at nowUs, each once; the jobs move on.
    void TakeDue(uint64_t nowUs, std::vector<CanMsg> &out);
    // A frame of the bus: true when it is to be delivered now; a throttled
    // one is kept and comes out of TakeHeld when its time has come.
    bool Offer(const CanMsg &msg, uint64_t nowUs);
    void TakeHeld(uint64_t nowUs, std::vector<CanMsg> &out);
    // The next time TakeDue or TakeHeld has something; UINT64_MAX if never.
    uint64_t NextUs() const;
    size_t Jobs() const { return jobs_.size(); }

private:
    struct Job {
        CanMsg frame;
        uint64_t periodUs;
        uint64_t nextUs;
        bool once;
    };
    struct Watcher {
        uint32_t key;
        bool every;
        uint8_t mask[8];
        uint32_t maskLen;
        uint64_t throttleUs;
        bool seen = false;
        uint8_t last[8] = {};
        uint32_t lastLen = 0;
        uint64_t deliveredUs = 0;
        bool delivered = false;
        bool held = false;
        CanMsg heldMsg{};
    };
    bool Changed(const Watcher &w, const CanMsg &msg) const;
    std::vector<Job> jobs_;
    std::vector<Watcher> watchers_;
};
