// Sequences of API calls on adapters inside the process: initialisation in
// both styles, devices made and destroyed, opened and closed, channels
// started and stopped, frames sent and received, options, typed variables,
// filters and FIFOs, shutdown - and the bytes the adapters send meanwhile:
// frame lines, and answers, status lines and noise between them.
// The link every open makes is a FakeAdapter (fake_adapter.h): the link
// step links this target with the transport's creation replaced by it.
//
// Input: a stream of steps, each an opcode byte and its argument bytes
// (missing bytes read as 0). Every input ends with each device closed and
// the driver shut down, so the next one starts from nothing.
//
// After every step:
//  - every call returned a value of its documented set;
//  - every device status holds valid values;
//  - a device never counts more frames taken, or refused and unanswered,
//    than frames it wrote;
//  - every FIFO holds no more frames than its size, and each receive FIFO
//    exactly the frames the model routed to it (see api_model.h): a frame
//    the adapter sent and the filters let through is received once, in order;
//  - read-only variables refuse writes.
// When a link ends (close, reopen): every frame written whole reached the
// adapter, and each was counted once as taken, refused or unanswered - in
// the device and in the read-only variables that show the counts.
// After shutdown: no device, FIFO or filter is left, and every link the
// driver made was given back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "api_model.h"
#include "discovery/devlist.h"
#include "fake_adapter.h"
#include "fuzz_check.h"
#include "slcan/codec.h"
#include "slcan/device.h"
#include "zepslcan.h"

namespace {

std::mutex gAdaptersLock;
std::vector<std::unique_ptr<FakeAdapter>> gAdapters;  // freed when an input is done
uint8_t gNextBehaviour = 0;                           // of the link the next open makes

}  // namespace

// The transport's creation, replaced at link time (--wrap): every open gets
// an adapter inside the process, whatever ComDrvType says.
extern "C" ComDrv *__wrap__Z12ComDrvCreateiP7ObjList(int32_t, ObjList *vars) {
    auto adapter = std::make_unique<FakeAdapter>();
    adapter->Drv.Ops = &kFakeAdapterOps;
    adapter->Drv.Vars = vars;
    adapter->Behaviour = gNextBehaviour;
    ComDrv *drv = &adapter->Drv;
    std::lock_guard<std::mutex> hold(gAdaptersLock);
    gAdapters.push_back(std::move(adapter));
    return drv;
}

// The hot-plug watcher's start, replaced the same way: the sequences do not
// depend on the USB devices this machine has, and an initialisation starts
// no thread that waits for them. What the start does for the device slots
// stays.
extern "C" int32_t __wrap__Z8PnpStartv() {
    DevSlotsClear();
    return 0;
}

namespace {

// The input, read from the front; 0 once it is used up.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool More() const { return pos < size; }
    uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    uint32_t Word() { return Byte() | (uint32_t(Byte()) << 8); }
};

ApiModel gModel;

// Settings every device gets: the serial transport (no USB look-up) and no
// bus-state polls, whose answers would carry frames past the decode count.
const char *const kExInit[] = {
    "CanCallThread=0;CanRxDFifoSize=16;CanTxDFifoSize=16",
    "CanCallThread=0;CanRxDFifoSize=2;CanTxDFifoSize=1",
    "CanCallThread=0",
    "CanCallThread=0;CanTxDFifoSize=64;CanRxDFifoSize=64;LogFlags=0",
};
const char *const kLegacyInit[] = {
    "CanCallThread=0;ComDrvType=0;StatusPollInterval=0;CanRxDFifoSize=32;CanTxDFifoSize=8",
    "CanCallThread=0;ComDrvType=0;StatusPollInterval=0;CanRxDFifoSize=3;CanTxDFifoSize=2",
    "CanCallThread=0;ComDrvType=0;StatusPollInterval=0",
    "CanCallThread=0;ComDrvType=0;StatusPollInterval=0;CanSpeed1=500;TxAckMode=1",
};
const char *const kDeviceOptions[] = {
    "ComDrvType=0;StatusPollInterval=0",
    "ComDrvType=0;StatusPollInterval=0;CanRxDFifoSize=4;CanTxDFifoSize=4",
    "ComDrvType=0;StatusPollInterval=0;CanRxDFifoSize=1",
    "ComDrvType=0;StatusPollInterval=0;TxAckMode=2;CanTxDFifoSize=32",
};
const char *const kOptions[] = {
    "CanSpeed1=500",      "CanSpeed1=0;CanSpeed1User=0x011C", "TxAckMode=1",  "TxAckMode=2",
    "TxWindow=1",         "TxWindow=64",                      "TxAnswerTimeout=0", "CanSpeed1=33",
    "AdapterAnswers=1",   "ListenOnlyCommand=2",              "TxSent=7",     "CanBitTimingText=s011C",
    "TxDrainTimeout=20",  "CanSpeed1=1000;TxAckMode=0",       "",             "TimeStampMode=0",
};
template <typename T, size_t N>
const T &Pick(const T (&table)[N], uint8_t at) { return table[at % N]; }

uint32_t SlotIndex(uint8_t at) { return CAN_INDEX_OF_SLOT(at % kDeviceSlots); }

// Polls without a fixed sleep; a generous bound, since other programs may
// hold the processor for long.
template <typename Pred>
bool WaitFor(Pred done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

bool InSet(int32_t r, std::initializer_list<int32_t> set) {
    for (int32_t v : set)
        if (r == v) return true;
    return false;
}

void CheckDocumentedCode(int32_t r) { FUZZ_CHECK(r >= ERR_USER_MEM_NOT_FOUND && r <= 0); }

// ---- Steps ------------------------------------------------------------------

void StepExInit(Input &in) { FUZZ_CHECK(InSet(CanExInitDriver(Pick(kExInit, in.Byte())), {0, -2, -24, -25})); }

void StepLegacyInit(Input &in) {
    FUZZ_CHECK(InSet(CanInitDriver(Pick(kLegacyInit, in.Byte())), {0, -2, -24, -25}));
}

void StepDown(Input &) {
    CanDownDriver();
    gModel.Sync();
    for (const DeviceModel &d : gModel.Devices) FUZZ_CHECK(!d.Present);
    FUZZ_CHECK(ObjRootFifos() == nullptr && ObjRootFilters() == nullptr);
    // A main loop that outlived its stop (a very slow machine) gives its
    // link back when it ends.
    FUZZ_CHECK(WaitFor([] {
        std::lock_guard<std::mutex> hold(gAdaptersLock);
        for (const auto &a : gAdapters) {
            std::lock_guard<std::mutex> link(a->Lock);
            if (!a->Destroyed) return false;
        }
        return true;
    }));
}

void StepCreate(Input &in) {
    uint32_t index = 0x12345678;
    int32_t r = CanExCreateDevice(&index, Pick(kDeviceOptions, in.Byte()));
    CheckDocumentedCode(r);
    FUZZ_CHECK(r == 0 ? DeviceSlotGet(index) != nullptr : index == CAN_INDEX_INVALID);
}

void StepDestroy(Input &in) {
    uint8_t arg = in.Byte();
    uint32_t index = SlotIndex(arg);
    if (arg & 0x80) {
        // Closed first, so that its link's counts can still be read.
        CheckDocumentedCode(CanDeviceClose(index));
        gModel.CheckLinkEnded(IndexSlot(index));
    }
    bool present = DeviceSlotGet(index) != nullptr;
    int32_t r = CanExDestroyDevice(&index);
    FUZZ_CHECK(present ? r == 0 : r < 0);
    FUZZ_CHECK(index == CAN_INDEX_INVALID || r < 0);
}

// The receive FIFO's clear runs only where the main loop takes the
// command: the FIFO then holds nothing, or all it held.
void ModelModeCommand(uint32_t index, uint16_t command) {
    auto it = gModel.Fifos.find(index);
    if ((command & CAN_CMD_RXD_FIFOS_CLEAR) && it != gModel.Fifos.end() && CanObjCount(index) == 0)
        it->second.Frames.clear();
}

// Argument bits: 0x01 TxAckMode=1 for the new link; 0x02 a mode command
// (two more bytes: mode, FIFO bits) from a second thread while the open
// closes and opens the device - calls on one device from several threads
// are allowed, and neither may wait for a command no main loop runs; 0x04
// with it: that device's commands wait without a time limit.
void StepOpen(Input &in) {
    uint32_t index = SlotIndex(in.Byte());
    gNextBehaviour = in.Byte() & 0x0F;
    uint8_t how = in.Byte();
    bool present = DeviceSlotGet(index) != nullptr;
    std::thread racer;
    std::atomic<bool> opened{false};
    int32_t raced = 0;  // the first result outside the documented set, if any
    uint16_t racedCommand = 0;
    if (how & 0x02) {
        uint8_t mode = in.Byte() % 7;
        racedCommand = in.Byte() & 0x0F;
        if (how & 0x04) CanExSetAsULong(index, "ExecuteCommandTimeout", 0);
        // Nothing to send: a start on the new link must not move its counts
        // while the old link's are checked below.
        CanTransmitClear(index);
        // Again and again until the open is done, so that one comes between
        // its close and the start of the new main loop.
        racer = std::thread([&raced, &opened, index, mode, racedCommand] {
            do {
                int32_t r = CanSetMode(index, mode, racedCommand);
                if (r < ERR_USER_MEM_NOT_FOUND || r > 0) raced = r;
            } while (!opened.load());
        });
    }
    int32_t r = CanDeviceOpen(index, how & 1 ? "TxAckMode=1" : "");
    if (racer.joinable()) {
        opened = true;
        racer.join();
        CheckDocumentedCode(raced);
        ModelModeCommand(index, racedCommand);
    }
    FUZZ_CHECK(present ? InSet(r, {0, -1, -21}) : r < 0);
    uint32_t slot = IndexSlot(index);
    gModel.CheckLinkEnded(slot);  // the open closed the link before
    SlcanDevice *dev = DeviceSlotGet(index);
    if (r != 0 || dev == nullptr) return;
    gModel.Devices[slot].Link = FakeAdapter::Of(dev->Link);
    gModel.Devices[slot].Base = CountsOf(dev);
}

void StepClose(Input &in) {
    uint32_t index = SlotIndex(in.Byte());
    CheckDocumentedCode(CanDeviceClose(index));
    gModel.CheckLinkEnded(IndexSlot(index));
}

void StepSetMode(Input &in) {
    uint32_t index = SlotIndex(in.Byte());
    uint8_t mode = in.Byte() % 7;
    uint16_t command = in.Byte() & 0x0F;
    CheckDocumentedCode(CanSetMode(index, mode, command));
    ModelModeCommand(index, command);
}

CanMsg FrameFrom(Input &in) {
    CanMsg m{};
    uint8_t kind = in.Byte();
    bool extended = kind & 1, remote = kind & 2;
    uint32_t id = in.Word() | (uint32_t(in.Byte()) << 16) | (uint32_t(in.Byte()) << 24);
    m.Id = extended ? id & 0x1FFFFFFF : id & 0x7FF;
    uint32_t len = (kind >> 2) % 9;
    m.Flags = len | (extended ? CAN_FLAG_EFF : 0) | (remote ? CAN_FLAG_RTR : 0);
    for (uint32_t i = 0; i < len && !remote; ++i) m.Data[i] = in.Byte();
    return m;
}

void StepTransmit(Input &in) {
    uint32_t index = SlotIndex(in.Byte());
    CanMsg msgs[8];
    int32_t n = in.Byte() % 9;
    for (int32_t i = 0; i < n; ++i) msgs[i] = FrameFrom(in);
    int32_t r = CanTransmit(index, msgs, n);
    FUZZ_CHECK(r >= ERR_USER_MEM_NOT_FOUND && r <= n);
}

void StepReceive(Input &in) {
    uint8_t arg = in.Byte();
    uint32_t index = SlotIndex(arg) | ((arg & 0x10) ? 1u << CAN_INDEX_CHANNEL_SHIFT : 0);
    CanMsg msgs[16];
    int32_t want = in.Byte() % 17;
    int32_t r = CanReceive(index, msgs, want);
    auto it = gModel.Fifos.find(index);
    if (it == gModel.Fifos.end()) {
        FUZZ_CHECK(r < 0);
        return;
    }
    std::deque<CanMsg> &expected = it->second.Frames;
    FUZZ_CHECK(r == static_cast<int32_t>(std::min<size_t>(want, expected.size())));
    for (int32_t i = 0; i < r; ++i) {
        const CanMsg &e = expected.front();
        FUZZ_CHECK(msgs[i].Id == e.Id && msgs[i].Flags == e.Flags && std::memcmp(msgs[i].Data, e.Data, 8) == 0);
        expected.pop_front();
    }
}

// Frame lines, with other lines between them, as the adapter of a running
// channel sends them; returns once the device has decoded them all.
void StepAdapterFrames(Input &in) {
    uint32_t slot = in.Byte() % kDeviceSlots;
    int32_t n = in.Byte() % 12;
    DeviceModel &d = gModel.Devices[slot];
    SlcanDevice *dev = DeviceSlotGet(CAN_INDEX_OF_SLOT(slot));
    CanDeviceStatus status{};
    CanGetDeviceStatus(CAN_INDEX_OF_SLOT(slot), &status);
    if (dev == nullptr || d.Link == nullptr || !d.Link->IsOpen() || status.DrvStatus != CAN_DRV_CAN_RUN) return;
    std::string bytes;
    uint32_t source = ((CAN_INDEX_OF_SLOT(slot) >> 16) & 0xFF) << CAN_FLAG_SOURCE_SHIFT;
    for (int32_t i = 0; i < n; ++i) {
        CanMsg m = FrameFrom(in);
        char line[SLCAN_FRAME_LINE_MAX];
        bytes.append(line, SlcanEncodeFrame(&m, line));
        m.Flags |= source;
        gModel.Route(slot, m);
        // Now and then a line that is no frame: an answer, a status line,
        // noise; never one that starts like a frame line.
        uint8_t extra = in.Byte();
        if (extra & 0x80) {
            static const char *const kLines[] = {"z\r", "Z\r", "\a", "F00\r", "F04\r", "V1013\r", "\r", "x7ff\r"};
            bytes += Pick(kLines, extra);
        }
    }
    uint64_t before = dev->FramesDecoded.load();
    d.Link->Send(bytes);
    FUZZ_CHECK(WaitFor([&] { return d.Link->Pending() == 0 && dev->FramesDecoded.load() >= before + n; }));
    FUZZ_CHECK(dev->FramesDecoded.load() == before + static_cast<uint64_t>(n));
}

// Bytes of any kind from the adapter of a running channel, closed by a CR:
// answers, BELs, status lines, over-long lines. A byte that would start a
// frame line becomes another letter, so the model's frames stay exact.
void StepAdapterNoise(Input &in) {
    uint32_t slot = in.Byte() % kDeviceSlots;
    size_t n = in.Byte();
    DeviceModel &d = gModel.Devices[slot];
    SlcanDevice *dev = DeviceSlotGet(CAN_INDEX_OF_SLOT(slot));
    std::string bytes;
    for (size_t i = 0; i < n && in.More(); ++i) {
        char c = static_cast<char>(in.Byte());
        bytes += (c == 't' || c == 'T' || c == 'r' || c == 'R') ? 'x' : c;
    }
    bytes += '\r';
    CanDeviceStatus status{};
    CanGetDeviceStatus(CAN_INDEX_OF_SLOT(slot), &status);
    if (dev == nullptr || d.Link == nullptr || !d.Link->IsOpen() || status.DrvStatus != CAN_DRV_CAN_RUN) return;
    uint64_t before = dev->FramesDecoded.load();
    d.Link->Send(bytes);
    FUZZ_CHECK(WaitFor([&] { return d.Link->Pending() == 0; }));
    FUZZ_CHECK(dev->FramesDecoded.load() == before);
}

void StepOptions(Input &in) {
    uint32_t index = SlotIndex(in.Byte());
    const char *text = Pick(kOptions, in.Byte());
    bool present = DeviceSlotGet(index) != nullptr;
    int32_t r = CanExSetOptions(index, text);
    FUZZ_CHECK(present ? r == 0 : r == -1);
}

struct TypedVar {
    const char *Name;
    bool ReadOnly;
};
const TypedVar kVars[] = {
    {"TxWindow", false},     {"TxAnswerTimeout", false}, {"TxDrainTimeout", false}, {"TxAckMode", false},
    {"TxSent", true},        {"TxRefused", true},        {"TxUnanswered", true},    {"LastCommandFailure", true},
    {"LinkOpenFailure", true}, {"AdapterAnswersFound", true},
};

void StepTypedVar(Input &in) {
    uint32_t index = SlotIndex(in.Byte());
    const TypedVar &var = Pick(kVars, in.Byte());
    uint32_t value = in.Byte() % 40;
    bool present = DeviceSlotGet(index) != nullptr;
    uint32_t before = 0xDEAD, after = 0xBEEF;
    FUZZ_CHECK(CanExGetAsULong(index, var.Name, &before) == (present ? 0 : -1));
    int32_t r = CanExSetAsULong(index, var.Name, value);
    FUZZ_CHECK(CanExGetAsULong(index, var.Name, &after) == (present ? 0 : -1));
    if (!present) {
        FUZZ_CHECK(r == -1);
    } else if (var.ReadOnly) {
        FUZZ_CHECK(r == ERR_ACCESS_DENIED);
    } else {
        FUZZ_CHECK(r == 0 && after == value);
    }
}

void StepFilter(Input &in) {
    uint32_t index = INDEX_FILTER | (1 + in.Byte() % 4);
    CanFilter f{};
    uint8_t flags = in.Byte();
    f.FilterFlags = ((flags & 1) ? FILTER_ENABLE : 0) | ((flags & 2) ? FILTER_PASS : 0) |
                    ((flags & 4) ? FILTER_EFF : 0) | ((flags & 8) ? FILTER_RTR : 0) |
                    (uint32_t((flags >> 4) & 3) << FILTER_MODE_SHIFT);
    f.Code = in.Word();
    f.Mask = in.Word();
    int32_t r = CanSetFilter(index, &f);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK((r == 0) == (ObjRootFilters() != nullptr));
    if (r == 0) gModel.SetFilter(index, f);
}

void StepCreateFifo(Input &in) {
    uint8_t arg = in.Byte();
    uint32_t index = SlotIndex(arg) | ((arg & 0x10) ? 1u << CAN_INDEX_CHANNEL_SHIFT : 0);
    static const uint32_t kSizes[] = {0, 1, 3, 16};
    uint32_t size = Pick(kSizes, in.Byte());
    uint8_t slots = in.Byte();
    uint32_t channels = 0;
    for (uint32_t s = 0; s < 8; ++s)
        if (slots & (1u << s)) channels |= ChannelMaskOf(CAN_INDEX_OF_SLOT(s));
    CheckDocumentedCode(CanExCreateFifo(index, size, nullptr, 0, channels));
}

void StepBindFifo(Input &in) {
    uint8_t arg = in.Byte();
    uint32_t fifo = SlotIndex(arg) | ((arg & 0x10) ? 1u << CAN_INDEX_CHANNEL_SHIFT : 0);
    uint32_t device = SlotIndex(in.Byte());
    int32_t r = CanExBindFifo(fifo, device, in.Byte() & 1);
    FUZZ_CHECK(r == 0 || r == ERR_INDEX || r == -1);
}

void StepClear(Input &in) {
    uint8_t arg = in.Byte();
    uint32_t index = SlotIndex(arg) | ((arg & 0x10) ? 1u << CAN_INDEX_CHANNEL_SHIFT : 0);
    if (arg & 0x20) {
        CanTransmitClear(index);
        return;
    }
    CanReceiveClear(index);
    auto it = gModel.Fifos.find(index);
    if (it != gModel.Fifos.end()) it->second.Frames.clear();
}

void StepStatusString(Input &in) {
    uint32_t index = SlotIndex(in.Byte());
    char *text = nullptr;
    bool present = DeviceSlotGet(index) != nullptr;
    int32_t r = CanExGetAsString(index, in.Byte() & 1 ? "AdapterVersion" : "LastCommandLine", &text);
    FUZZ_CHECK(r == (present ? 0 : -1));
    if (text != nullptr) {
        (void)std::strlen(text);
        FUZZ_CHECK(CanExDataFree(reinterpret_cast<void **>(&text)) == 0 && text == nullptr);
    }
}

using Step = void (*)(Input &);
const Step kSteps[] = {
    StepExInit,   StepLegacyInit, StepDown,      StepCreate,     StepDestroy,     StepOpen,
    StepClose,    StepSetMode,    StepTransmit,  StepReceive,    StepAdapterFrames, StepOptions,
    StepTypedVar, StepFilter,     StepCreateFifo, StepBindFifo,  StepClear,       StepStatusString,
    StepAdapterNoise,
};

// ---- Checks after every step ------------------------------------------------

void CheckDevices() {
    for (uint32_t slot = 0; slot < kDeviceSlots; ++slot) {
        uint32_t index = CAN_INDEX_OF_SLOT(slot);
        CanDeviceStatus s{};
        FUZZ_CHECK(CanGetDeviceStatus(index, &s) == 0);
        FUZZ_CHECK(s.DrvStatus >= CAN_DRV_NOT_LOAD && s.DrvStatus <= CAN_DRV_CAN_RUN);
        FUZZ_CHECK(s.CanStatus <= CAN_STATUS_UNBEKANNT && s.FifoStatus <= CAN_FIFO_STATUS_UNBEKANNT);
        SlcanDevice *dev = DeviceSlotGet(index);
        if (dev == nullptr) continue;
        FUZZ_CHECK(InSet(s.DrvStatus, {CAN_DRV_INIT, CAN_DRV_PORT_NOT_OPEN, CAN_DRV_PORT_OPEN, CAN_DRV_CAN_OPEN,
                                       CAN_DRV_CAN_RUN}));
        // While the loop runs, a refusal may be moving a frame from one
        // count to another; the sums are exact once the link has ended.
        LinkCounts c = CountsOf(dev);
        FUZZ_CHECK(c.Sent <= c.Written && c.Refused + c.Unanswered <= c.Written + c.WriteFailed);
        int32_t queued = CanTransmitGetCount(index);
        auto tx = gModel.Fifos.find(index | INDEX_TX);
        FUZZ_CHECK(queued >= 0 && (tx == gModel.Fifos.end() ? queued == 0 : uint32_t(queued) <= tx->second.Size));
    }
}

void CloseAndShutDown() {
    for (uint32_t slot = 0; slot < kDeviceSlots; ++slot) {
        if (DeviceSlotGet(CAN_INDEX_OF_SLOT(slot)) == nullptr) continue;
        CanDeviceClose(CAN_INDEX_OF_SLOT(slot));
        gModel.CheckLinkEnded(slot);
    }
    Input none{nullptr, 0};
    StepDown(none);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr int kMaxSteps = 48;
    CanDownDriver();
    gModel.Clear();
    {
        std::lock_guard<std::mutex> hold(gAdaptersLock);
        gAdapters.clear();
    }
    Input in{data, size};
    for (int steps = 0; in.More() && steps < kMaxSteps; ++steps) {
        kSteps[in.Byte() % (sizeof kSteps / sizeof kSteps[0])](in);
        gModel.Sync();
        CheckDevices();
    }
    CloseAndShutDown();
    std::lock_guard<std::mutex> hold(gAdaptersLock);
    gAdapters.clear();
    return 0;
}
