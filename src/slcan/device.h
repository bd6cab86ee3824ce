// The adapter device: one SLCAN adapter with its variables, its transport,
// its main thread and command mailbox, its line and time-stamp state and its
// status with the notification bound to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "slcan/codec.h"
#include "slcan/dialect.h"
#include "slcan/mailbox.h"
#include "slcan/receive.h"
#include "slcan/txpath.h"
#include "zepslcan.h"

struct ComDrv;
struct DrvThread;
struct EventObj;
struct ObjList;
struct ObjNode;

// How the adapter on the link behaves, as the driver learned it at open and
// start (or as the device variables that force a choice say). Written by the
// main thread only.
struct SlcanAdapterTraits {
    // The adapter answers command lines with CR or BEL. One that answers
    // nothing gets its commands paced, silence taken as acceptance.
    bool AnswersCommands = true;
    // The adapter answers frame lines with z/Z (taken) or BEL (refused).
    // One that does not gets its frames paced at the bus rate.
    bool AcksFrames = false;
    // Bit rate of the running bus in bit/s (0 while unknown), for pacing.
    uint32_t BusBitRate = 0;
    // The running channel only listens: a refused frame is refused for good.
    bool ListenOnly = false;
};

struct SlcanDevice {
    uint32_t Index = CAN_INDEX_INVALID;
    ObjList *LinkVars = nullptr;  // the transport's variables; no lock holder
    ObjList *Vars = nullptr;      // the device's variables; lock holder MainThread
    SlcanMailbox Cmd;             // the one-slot command mailbox
    SlcanAdapterTraits Traits;    // the main thread's own
    SlcanDialect Dialect;         // what was learned of the adapter; the main thread's own
    DrvThread *MainThread = nullptr;
    ComDrv *Link = nullptr;       // from an open to the next close
    // Longest wait of one loop turn; a turn also comes with every command,
    // every queued frame and every byte from the adapter.
    uint32_t LoopWaitMs = 500;
    // Longest wait for the answer to a command line (not for an adapter
    // taken for silent). Tests whose simulated adapter, a thread of their
    // process, must answer on a loaded machine raise it before the open.
    uint32_t ReplyWaitMs = SLCAN_REPLY_WAIT_MS;
    std::atomic<uint64_t> LoopTurns{0};  // diagnostics: turns of the main loop
    // Diagnostics: frame lines decoded from the adapter (each one routed),
    // and frame lines written whole to it. What the adapter sent beyond the
    // first, or what the FIFOs received beyond the second, never reached the
    // device or the adapter.
    std::atomic<uint64_t> FramesDecoded{0};
    std::atomic<uint64_t> FramesWritten{0};
    // Diagnostics: frames taken from the transmit FIFO whose write failed
    // (counted as unanswered, never as written).
    std::atomic<uint64_t> FramesWriteFailed{0};
    CanMsg *RxDBuffer = nullptr;  // the call thread's receive buffer (legacy style)
    uint32_t RxDBufferSize = 0;

    // Line, reply and time-stamp state (Reply, Lines, Ts, TsMode), used by
    // the main thread only, except TsMode, which the TimeStampMode hook sets.
    // Its answer hook tells Tx of the answers to frame lines.
    SlcanRx Rx{};
    uint8_t RxBuf[SLCAN_LINE_MAX] = {};
    // The last receive step left bytes in the transport: the arrival wake-up
    // watches only for new bytes, so the loop must come back for these
    // without waiting.
    bool RxMore = false;
    // The transmit side: window, pacing, answers and their counts.
    SlcanTx Tx;

    // Written by the main thread (and by open/close while it is not running),
    // always under StatusLock so that readers on other threads get a whole
    // record. LastStatus is the main thread's own.
    std::mutex StatusLock;
    CanDeviceStatus Status{};
    CanDeviceStatus LastStatus{};
    std::atomic<int32_t> StatusChanged{0};

    // Status notification; the lock keeps an unbind from racing a signal.
    std::mutex StatusEventLock;
    EventObj *StatusEvent = nullptr;
    uint32_t StatusEventBits = 0;

    // Lifetime: the record stays until the last of its owners lets it go -
    // the creator, a main loop that has not yet ended, and every call or
    // callback that holds it (SlcanRetain).
    std::atomic<int32_t> Refs{1};
    // Open, close and destroy of one device run one at a time; a destroy
    // claims the device first (Gone), and an open that comes after finds it
    // gone instead of starting a loop nobody would stop.
    std::recursive_mutex ControlLock;
    std::atomic<bool> Gone{false};
    std::mutex LoopLock;
    bool LoopActive = false;    // a main loop runs on this record
    bool LinkOrphaned = false;  // the loop outlived its stop; it frees Link itself
    ObjNode *TsModeVar = nullptr;
};

// Device status values (DrvStatus).
constexpr int32_t DRV_INIT = CAN_DRV_INIT;
constexpr int32_t DRV_PORT_NOT_OPEN = CAN_DRV_PORT_NOT_OPEN;
constexpr int32_t DRV_PORT_OPEN = CAN_DRV_PORT_OPEN;
constexpr int32_t DRV_CAN_OPEN = CAN_DRV_CAN_OPEN;
constexpr int32_t DRV_CAN_RUN = CAN_DRV_CAN_RUN;

// The new device is in a slot, holding the creator's reference (the one a
// destroy drops). With callerHold the caller gets a second one, taken before
// any other thread can find the device, and drops it with SlcanRelease.
SlcanDevice *SlcanCreate(bool callerHold = false);
// Closes the device and drops the creator's reference; the record goes with
// the last reference.
void SlcanDestroy(SlcanDevice **device);
// A further reference for a call or callback that uses the device.
inline void SlcanRetain(SlcanDevice *device)
{
    device->Refs.fetch_add(1, std::memory_order_relaxed);
}
// Drops a reference; the last one frees the device (its main thread must
// have ended or be ending on its own).
void SlcanRelease(SlcanDevice *device);
// Marks the device as being destroyed: true for the first caller only.
bool SlcanClaimDestroy(SlcanDevice *device);
bool SlcanIsGone(const SlcanDevice *device);
// 0; -21 (transport not opened); -1 (main thread not started, or the device
// is being destroyed).
int32_t SlcanOpen(SlcanDevice *device);
void SlcanClose(SlcanDevice *device);
// 1 when the adapter's serial number came from the device list, else 0.
int32_t SlcanMapParams(SlcanDevice *device);
// 0; -2 for a null record. Info2 is left as the caller set it.
int32_t SlcanGetDeviceInfo(SlcanDevice *device, CanDevInfo *info);
// Binds (or with a null event unbinds) the object told about status changes.
// Returns only when no signal to a previous binding is in flight.
void SlcanSetStatusEvent(SlcanDevice *device, EventObj *event, uint32_t bits);
// Periodic transmission is not supported by these adapters: accepted, ignored.
int32_t SlcanTransmitSet(SlcanDevice *device, uint32_t index, uint16_t command, uint32_t time);
// Change hook of TimeStampMode (user value: the device).
void SlcanTsModeHook(ObjNode *variable, void *device);

// The main loop's last step: it lets go of the record (and of a transport
// its close left to it).
void SlcanLoopEnded(SlcanDevice *device);

// A consistent copy of the device status for readers on other threads.
void SlcanGetStatus(SlcanDevice *device, CanDeviceStatus *status);
void SlcanSetDrvStatus(SlcanDevice *device, int32_t value);
// Reads and clears the status-changed flag (the call thread's step).
int32_t SlcanTakeStatusChanged(SlcanDevice *device);
// The legacy call thread's receive buffer: replaces any old buffer with one of
// `frames` frames (0 frees it). 0, or -25 when it cannot be allocated (the
// device then has none).
int32_t SlcanSetRxDBuffer(SlcanDevice *device, uint32_t frames);
