// An SLCAN adapter inside the process, behind the transport table: what
// the driver writes is answered at once, in the same write, the way a quick
// adapter answers before the next read. Its reads, writes and counts are
// under one lock, since the device's main thread and the fuzz thread both
// reach it.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "core/event.h"
#include "slcan/comdrv.h"

// How the adapter answers.
constexpr uint8_t FAKE_REFUSE_COMMANDS = 0x01;  // BEL to every command line
constexpr uint8_t FAKE_SILENT_FRAMES = 0x02;    // no answer to frame lines
constexpr uint8_t FAKE_REFUSE_FRAMES = 0x04;    // BEL to frame lines
constexpr uint8_t FAKE_FAIL_WRITES = 0x08;      // the link breaks at the first frame line

struct FakeAdapter {
    ComDrv Drv{};  // first, so that the transport record leads back here
    std::mutex Lock;
    uint8_t Behaviour = 0;
    bool Open = false;
    bool Destroyed = false;       // the driver let go of it
    bool WriteFailed = false;
    EventObj *Wake = nullptr;     // the device's main event while open
    std::string ToDriver;         // bytes not yet read by the driver
    std::string Partial;          // an unfinished line from the driver
    uint64_t FrameLines = 0;      // whole frame lines the driver wrote

    static FakeAdapter *Of(ComDrv *drv) { return reinterpret_cast<FakeAdapter *>(drv); }

    // Bytes as the adapter sends them unasked (frames, noise).
    void Send(const std::string &bytes) {
        std::lock_guard<std::mutex> hold(Lock);
        ToDriver += bytes;
        WakeDriver();
    }

    size_t Pending() {
        std::lock_guard<std::mutex> hold(Lock);
        return ToDriver.size();
    }

    // What the arrival wake-up of a real port sets on the main event.
    static constexpr uint32_t kArrivalBit = 0x4;

    void WakeDriver() {
        if (Wake != nullptr && !ToDriver.empty()) EventSet(Wake, kArrivalBit);
    }

    void Answer(const std::string &line) {
        char kind = line.empty() ? '\r' : line[0];
        bool frame = kind == 't' || kind == 'T' || kind == 'r' || kind == 'R';
        if (frame) {
            ++FrameLines;
            if (Behaviour & FAKE_REFUSE_FRAMES) ToDriver += '\a';
            else if (!(Behaviour & FAKE_SILENT_FRAMES)) ToDriver += (kind == 't' || kind == 'r') ? "z\r" : "Z\r";
        } else if (Behaviour & FAKE_REFUSE_COMMANDS) {
            ToDriver += '\a';
        } else if (kind == 'V') {
            ToDriver += "V1013\r";
        } else if (kind == 'N') {
            ToDriver += "NA0F3\r";
        } else if (kind == 'F') {
            ToDriver += "F00\r";
        } else {
            ToDriver += '\r';
        }
    }

    int32_t Write(const void *buf, uint32_t len) {
        std::lock_guard<std::mutex> hold(Lock);
        if (!Open) return -1;
        const char *text = static_cast<const char *>(buf);
        // Commands still pass a failing link, so the channel can start.
        if ((Behaviour & FAKE_FAIL_WRITES) && std::strpbrk(std::string(text, len).c_str(), "tTrR") != nullptr) {
            WriteFailed = true;
            return -1;
        }
        for (uint32_t i = 0; i < len; ++i) {
            if (text[i] != '\r') {
                Partial += text[i];
                continue;
            }
            Answer(Partial);
            Partial.clear();
        }
        WakeDriver();
        return static_cast<int32_t>(len);
    }

    int32_t Read(void *buf, uint32_t len) {
        std::lock_guard<std::mutex> hold(Lock);
        if (!Open) return -1;
        size_t n = len < ToDriver.size() ? len : ToDriver.size();
        std::memcpy(buf, ToDriver.data(), n);
        ToDriver.erase(0, n);
        return static_cast<int32_t>(n);
    }

    int32_t RxCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Open ? static_cast<int32_t>(ToDriver.size()) : -1;
    }

    int32_t OpenLink(EventObj *wake) {
        std::lock_guard<std::mutex> hold(Lock);
        Open = true;
        Wake = wake;
        return 1;
    }

    void CloseLink() {
        std::lock_guard<std::mutex> hold(Lock);
        Open = false;
        Wake = nullptr;
    }

    bool IsOpen() {
        std::lock_guard<std::mutex> hold(Lock);
        return Open;
    }

    void Purge() {
        std::lock_guard<std::mutex> hold(Lock);
        ToDriver.clear();
    }
};

namespace fake_ops {
inline ComDrv *Create(ObjList *) { return nullptr; }
inline void Destroy(ComDrv **drv) {
    // The harness owns the record and frees it when the input is done; the
    // driver only stops using it.
    FakeAdapter *a = FakeAdapter::Of(*drv);
    a->CloseLink();
    std::lock_guard<std::mutex> hold(a->Lock);
    a->Destroyed = true;
    *drv = nullptr;
}
inline int32_t Open(ComDrv *drv, EventObj *wake, uint32_t) { return FakeAdapter::Of(drv)->OpenLink(wake); }
inline void Close(ComDrv *drv) { FakeAdapter::Of(drv)->CloseLink(); }
inline int32_t IsOpen(ComDrv *drv) { return FakeAdapter::Of(drv)->IsOpen() ? 1 : 0; }
inline void Purge(ComDrv *drv) { FakeAdapter::Of(drv)->Purge(); }
inline int32_t RxCount(ComDrv *drv) { return FakeAdapter::Of(drv)->RxCount(); }
inline int32_t Read(ComDrv *drv, void *buf, uint32_t len) { return FakeAdapter::Of(drv)->Read(buf, len); }
inline int32_t Write(ComDrv *drv, const void *buf, uint32_t len) { return FakeAdapter::Of(drv)->Write(buf, len); }
inline int32_t Modem(ComDrv *) { return 0; }
inline int32_t Line(ComDrv *, int32_t) { return 0; }
}  // namespace fake_ops

inline const ComDrvOps kFakeAdapterOps = {
    fake_ops::Create, fake_ops::Destroy, fake_ops::Open,  fake_ops::Close, fake_ops::IsOpen, fake_ops::Purge,
    fake_ops::RxCount, fake_ops::Read,   fake_ops::Write, fake_ops::Modem, fake_ops::Line,   fake_ops::Line};
