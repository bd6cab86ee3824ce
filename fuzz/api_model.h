// What the API sequence target expects the driver to hold: its devices and
// their links, the FIFOs with the frames each must deliver, and the filters
// in the order the driver walks them. The structure (which devices, FIFOs and
// channel masks exist) is read back from the driver after every step; the
// frames are the model's own, so that a frame lost, doubled or reordered on
// its way from the adapter to CanReceive shows.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "api/records.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "core/route.h"
#include "fake_adapter.h"
#include "fuzz_check.h"
#include "slcan/device.h"
#include "zepslcan.h"

struct LinkCounts {
    uint64_t Written = 0, WriteFailed = 0, Sent = 0, Refused = 0, Unanswered = 0, Retried = 0;
};

inline LinkCounts CountsOf(SlcanDevice *dev) {
    LinkCounts c;
    // The answers first: each one belongs to a frame written before it.
    c.Sent = dev->Tx.Sent.load();
    c.Refused = dev->Tx.Refused.load();
    c.Unanswered = dev->Tx.Unanswered.load();
    c.Retried = dev->Tx.Retried.load();
    c.Written = dev->FramesWritten.load();
    c.WriteFailed = dev->FramesWriteFailed.load();
    return c;
}

struct DeviceModel {
    bool Present = false;
    FakeAdapter *Link = nullptr;  // the adapter of the current open, if any
    LinkCounts Base;              // the counts when that open began
};

struct FifoModel {
    uint32_t Size = 0;
    uint32_t Mask = 0;
    bool Transmit = false;
    std::deque<CanMsg> Frames;  // receive FIFOs: what CanReceive must give, in order
};

// The FIFO indexes a sequence can make: each slot's receive FIFO on
// channels 0 and 1 and its transmit FIFO.
inline std::vector<uint32_t> FifoCandidates() {
    std::vector<uint32_t> out;
    for (uint32_t slot = 0; slot < kDeviceSlots; ++slot) {
        out.push_back(CAN_INDEX_OF_SLOT(slot));
        out.push_back(CAN_INDEX_OF_SLOT(slot) | (1u << CAN_INDEX_CHANNEL_SHIFT));
        out.push_back(CAN_INDEX_OF_SLOT(slot) | INDEX_TX);
    }
    return out;
}

struct ApiModel {
    DeviceModel Devices[kDeviceSlots];
    std::map<uint32_t, FifoModel> Fifos;
    std::vector<std::pair<uint32_t, CanFilter>> Filters;  // in the driver's walk order

    void Clear() {
        for (DeviceModel &d : Devices) d = DeviceModel{};
        Fifos.clear();
        Filters.clear();
    }

    // A link's frames, once its main loop has ended: every frame taken from
    // the FIFO was counted once as taken, refused or unanswered; a frame
    // line beyond its first (one written again after a full adapter queue)
    // is counted as retried.
    void CheckLinkEnded(uint32_t slot) {
        DeviceModel &d = Devices[slot];
        SlcanDevice *dev = DeviceSlotGet(CAN_INDEX_OF_SLOT(slot));
        if (d.Link == nullptr || dev == nullptr) return;
        {
            std::lock_guard<std::mutex> hold(dev->LoopLock);
            if (dev->LoopActive) return;  // a loop that outlived its stop settles on its own
        }
        LinkCounts now = CountsOf(dev);
        uint64_t written = now.Written - d.Base.Written;
        uint64_t failed = now.WriteFailed - d.Base.WriteFailed;
        uint64_t answered = (now.Sent - d.Base.Sent) + (now.Refused - d.Base.Refused) +
                            (now.Unanswered - d.Base.Unanswered) + (now.Retried - d.Base.Retried);
        FUZZ_CHECK(answered == written + failed);
        const std::pair<const char *, uint64_t> shown[] = {
            {"TxSent", now.Sent}, {"TxRefused", now.Refused}, {"TxUnanswered", now.Unanswered}};
        for (const auto &count : shown) {
            uint32_t value = 0;
            FUZZ_CHECK(CanExGetAsULong(CAN_INDEX_OF_SLOT(slot), count.first, &value) == 0);
            FUZZ_CHECK(value == static_cast<uint32_t>(count.second));
        }
        std::lock_guard<std::mutex> hold(d.Link->Lock);
        FUZZ_CHECK(written == d.Link->FrameLines);
        d.Link = nullptr;
    }

    void SyncDevices() {
        for (uint32_t slot = 0; slot < kDeviceSlots; ++slot) {
            bool present = DeviceSlotGet(CAN_INDEX_OF_SLOT(slot)) != nullptr;
            if (present != Devices[slot].Present) Devices[slot] = DeviceModel{};
            Devices[slot].Present = present;
        }
    }

    void SyncFifo(uint32_t index) {
        ObjList *list = ObjRootFifos();
        const CanFifo *fifo = nullptr;
        uint32_t size = 0, mask = 0;
        if (list != nullptr) {
            ObjListGuard hold(list);
            ObjNode *node = ObjFindByIndexHeld(list, index);
            if (node != nullptr && node->Kind == OBJ_KIND_FIFO) {
                fifo = reinterpret_cast<const CanFifo *>(node);
                size = fifo->Size;
                mask = fifo->ChannelMask.load();
            }
        }
        auto it = Fifos.find(index);
        if (fifo == nullptr) {
            if (it != Fifos.end()) Fifos.erase(it);
            FUZZ_CHECK(CanObjCount(index) < 0);
            return;
        }
        int32_t count = CanObjCount(index);
        FUZZ_CHECK(count >= 0 && static_cast<uint32_t>(count) <= size);
        if (it == Fifos.end() || it->second.Size != size) {
            // A new FIFO (or one made anew in the place of another) is empty.
            FUZZ_CHECK((index & INDEX_TX) != 0 || count == 0);
            it = Fifos.insert_or_assign(index, FifoModel{}).first;
        }
        it->second.Size = size;
        it->second.Mask = mask;
        it->second.Transmit = (index & INDEX_TX) != 0;
        if (!it->second.Transmit) FUZZ_CHECK(static_cast<size_t>(count) == it->second.Frames.size());
    }

    void Sync() {
        SyncDevices();
        static const std::vector<uint32_t> candidates = FifoCandidates();
        for (uint32_t index : candidates) SyncFifo(index);
        if (ObjRootFilters() == nullptr) Filters.clear();
    }

    // Where a frame from the device in slot goes: the filters in their
    // order (one without FILTER_PASS keeps it), then every receive FIFO of
    // the device's channel that has room.
    void Route(uint32_t slot, const CanMsg &msg) {
        for (const auto &entry : Filters)
            if (Matches(entry.second, msg) && !(entry.second.FilterFlags & FILTER_PASS)) return;
        uint32_t bit = ChannelMaskOf(CAN_INDEX_OF_SLOT(slot));
        for (auto &entry : Fifos) {
            FifoModel &f = entry.second;
            if (!f.Transmit && (f.Mask & bit) && f.Frames.size() < f.Size) f.Frames.push_back(msg);
        }
    }

    void SetFilter(uint32_t index, const CanFilter &filter) {
        for (auto &entry : Filters)
            if (entry.first == index) {
                entry.second = filter;
                return;
            }
        Filters.emplace_back(index, filter);
    }

    // The identifier filter as the header describes it.
    static bool Matches(const CanFilter &f, const CanMsg &m) {
        if (!(f.FilterFlags & FILTER_ENABLE)) return false;
        if ((f.FilterFlags & (FILTER_EFF | FILTER_RTR)) != (m.Flags & (CAN_FLAG_EFF | CAN_FLAG_RTR))) return false;
        switch (f.FilterFlags & FILTER_MODE_BITS) {
        case FILTER_MODE_MASK: return ((m.Id ^ f.Code) & f.Mask) == 0;
        case FILTER_MODE_RANGE: return f.Code <= m.Id && m.Id <= f.Mask;
        case FILTER_MODE_SINGLE: return m.Id == f.Code;
        default: return false;
        }
    }
};
