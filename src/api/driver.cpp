// Driver lifecycle exports: initialisation in both styles, shutdown, option
// strings for a device, and the hardware information text.
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "api/callthread.h"
#include "api/devices.h"
#include "api/driver.h"
#include "api/frame.h"
#include "config/memory.h"
#include "config/options.h"
#include "config/text.h"
#include "config/usermem.h"
#include "config/vardefs.h"
#include "config/varlist.h"
#include "core/fifo.h"
#include "core/objlist.h"
#include "core/route.h"
#include "core/thread.h"
#include "discovery/devlist.h"
#include "discovery/pnp.h"
#include "discovery/usb_adapters.h"
#include "platform/path.h"
#include "slcan/device.h"

namespace {

constexpr uint32_t kAccessSetOptions = VAR_MASK_APP;
constexpr uint32_t kAccessInit = VAR_MASK_DRIVER;
constexpr size_t kExeDirMax = 4096;

// The executable's directory, with its trailing separator: where log files
// named without a directory go. Set by initialisation, dropped at shutdown.
char *gExeDir = nullptr;

// What initialisation reads back from the driver's variables.
struct DriverOptions {
    uint32_t RxFifoSize;
    uint32_t TxFifoSize;
    uint8_t RxDMode;
    uint32_t RxDBufferSize;
    uint8_t CallThread;
    uint32_t CallThreadPriority;
    uint32_t MinEventSleepTime;
};

DriverOptions ReadDriverOptions(ObjList *vars)
{
    DriverOptions o{};
    o.RxFifoSize = VarGetAsULong("CanRxDFifoSize", kAccessInit, vars);
    o.TxFifoSize = VarGetAsULong("CanTxDFifoSize", kAccessInit, vars);
    o.RxDMode = VarGetAsUByte("CanRxDMode", kAccessInit, vars);
    o.RxDBufferSize = VarGetAsULong("CanRxDBufferSize", kAccessInit, vars);
    o.CallThread = VarGetAsUByte("CanCallThread", kAccessInit, vars);
    o.CallThreadPriority = VarGetAsULong("CallThreadPriority", kAccessInit, vars);
    o.MinEventSleepTime = VarGetAsULong("MinEventSleepTime", kAccessInit, vars);
    return o;
}

// Hands the device list its USB ids and the detail choice. A malformed
// UsbIds is an unusable option value like any other: it is logged and
// dropped (the variable reads back empty, so a caller can tell), the
// built-in ids stay, and the initialisation does not fail for it.
void ApplyDeviceListOptions(ObjList *vars)
{
    char *text = VarGetAsStringCopy("UsbIds", kAccessInit, vars);
    UsbIdTable ids{};
    if (!UsbIdsParse(text, &ids)) {
        LogWrite(LOG_ERROR | LOG_MESSAGE, 0, "FEHLER: UsbIds ung\xFCltig, nur die eingebauten USB-Kennungen gelten: %s",
                 text != nullptr ? text : "");
        VarSetAsString("UsbIds", "", kAccessInit, vars);
    }
    MemFree(text);
    DevListSetOptions(&ids, VarGetAsUByte("DevListDetails", kAccessInit, vars) != 0);
}

// Reports of the driver's own option string: it is applied before the log
// file it names is open, so they wait for it (initialisation runs alone).
bool gHoldReports = false;
std::vector<std::string> gHeldReports;
// The legacy device takes the same string as the driver, whose report of
// the same item has been made already.
bool gQuietReports = false;

// An option value outside its variable's limits is taken as the limit or
// skipped; the log says which.
void LogRefusedOption(const char *name, const char *value, uint32_t minValue, uint32_t maxValue,
                      VarLimitOutcome outcome)
{
    if (gQuietReports)
        return;
    const char *text = value != nullptr ? value : "";
    char line[256];
    if (outcome == VarLimitOutcome::Clamped)
        std::snprintf(line, sizeof line, "FEHLER: %s=%.64s liegt \xFC" "ber %u, auf %u begrenzt", name, text,
                      maxValue, maxValue);
    else
        std::snprintf(line, sizeof line, "FEHLER: %s=%.64s liegt au\xDF" "erhalb von %u bis %u, nicht \xFC" "bernommen",
                      name, text, minValue, maxValue);
    if (gHoldReports)
        gHeldReports.emplace_back(line);
    else
        LogWrite(LOG_ERROR | LOG_MESSAGE, 0, "%s", line);
}

void ReleaseHeldReports()
{
    gHoldReports = false;
    for (const std::string &line : gHeldReports)
        LogWrite(LOG_ERROR | LOG_MESSAGE, 0, "%s", line.c_str());
    gHeldReports.clear();
}

int32_t RowCount(const VarDef *defs)
{
    int32_t n = 0;
    while (defs[n].name != nullptr)
        ++n;
    return n;
}

// The steps both styles share, up to the entry trace: directory, device list
// and hot-plug watcher, object root, the style's variable table, the log rule
// and the option string. 0, -24 or -25; *options receives what was read.
int32_t DriverSetUp(const char *name, const VarDef *defs, const char *text, DriverOptions *options)
{
    if (text == nullptr)
        text = "";
    char dir[kExeDirMax];
    if (PlatExeDir(dir, sizeof dir) < 0)
        return ERR_NO_MEMORY;
    char *copy = StrDup(dir);
    if (copy == nullptr)
        return ERR_NO_MEMORY;
    MemFree(gExeDir);
    gExeDir = copy;
    if (PnpStart() != 0 || ObjRootCreate() != 0)
        return ERR_NO_RESOURCES;
    ObjList *vars = ObjRootDriverVars();
    if (VarListAddDefs(vars, defs) != RowCount(defs))
        return ERR_NO_RESOURCES;
    LogInitLock();
    VarSetRefusalReport(LogRefusedOption);
    LogOpenIfDebug(text, gExeDir);
    gHoldReports = true;
    VarApplyOptions(text, kAccessInit, vars);
    *options = ReadDriverOptions(vars);
    char *logFile = VarGetAsStringCopy("LogFile", kAccessInit, vars);
    LogOpenIfConfigured(gExeDir, logFile, VarGetAsULong("LogFlags", kAccessInit, vars));
    MemFree(logFile);
    ReleaseHeldReports();
    ApplyDeviceListOptions(vars);
    ApiEnterOptions(name, text);
    return 0;
}

// The device comes before anything that runs is touched: a device that
// cannot be created (all slots taken, no memory) leaves the call thread and
// its callbacks, the devices and the log as they were.
int32_t LegacyInit(const char *text)
{
    static const char *const kName = "CanInitDriver";
    DriverOptions o{};
    int32_t r = DriverSetUp(kName, DriverVarDefs, text, &o);
    if (r < 0)
        return r;
    SlcanDevice *device = SlcanCreate();
    if (device == nullptr)
        return ERR_NO_RESOURCES;
    DrvThread *thread = nullptr;
    if (o.CallThread != 0)
        thread = CallThreadCreate(CallStyle::Legacy, static_cast<int32_t>(o.CallThreadPriority),
                                  o.MinEventSleepTime);
    else
        CallThreadStop();  // an earlier initialisation's thread does not run on
    gQuietReports = true;
    VarApplyOptions(text, kAccessInit, device->Vars);
    gQuietReports = false;
    if (o.RxDMode != 0 && o.RxDBufferSize != 0)
        r = SlcanSetRxDBuffer(device, o.RxDBufferSize);
    const uint32_t index = device->Index;
    // A size of 0 makes no FIFO of that kind: CanReceive or CanTransmit on
    // the device then answer -1. The device's own size options name the
    // FIFOs it owns, as for a device of the extended style: a destroy takes
    // them along, so a later device in the slot gets FIFOs of its own.
    const bool rxFifo = FifoCreateForChannels(index, o.RxFifoSize, ChannelMaskOf(index)) != nullptr;
    if (rxFifo)
        VarSetAsULong("CanRxDFifoSize", o.RxFifoSize, kAccessInit, device->Vars);
    if (FifoCreateForChannels(index | INDEX_TX, o.TxFifoSize, 0) != nullptr)
        VarSetAsULong("CanTxDFifoSize", o.TxFifoSize, kAccessInit, device->Vars);
    if (thread != nullptr) {
        CallThreadStart(thread, device);
        PnpBindEvent(thread, CALL_EV_PNP);
        DeviceBindCallThread(device, rxFifo);
    }
    return ApiExit(kName, r);
}

// The shared receive buffer is had before the running thread stops: one that
// cannot be allocated fails the call (-25) and leaves the thread, its buffer
// and its callbacks as they were.
int32_t ExtendedInit(const char *text)
{
    static const char *const kName = "CanExInitDriver";
    DriverOptions o{};
    int32_t r = DriverSetUp(kName, ExDriverVarDefs, text, &o);
    if (r < 0)
        return r;
    CanMsg *buffer = nullptr;
    if (o.RxDMode != 0 && o.RxDBufferSize != 0) {
        buffer = static_cast<CanMsg *>(MemCalloc(o.RxDBufferSize, sizeof(CanMsg)));
        if (buffer == nullptr)
            return ApiExit(kName, ERR_NO_RESOURCES);
    }
    // An earlier initialisation's thread ends before its buffer changes.
    CallThreadStop();
    CallThreadAdoptRxBuffer(buffer, o.RxDBufferSize);
    if (o.CallThread != 0) {
        DrvThread *thread = CallThreadCreate(CallStyle::Extended, static_cast<int32_t>(o.CallThreadPriority),
                                             o.MinEventSleepTime);
        if (thread != nullptr)
            PnpBindEvent(thread, CALL_EV_PNP);
    }
    return ApiExit(kName, r);
}

// "FEHLER [CanDownDriver]: ..." for a block the application never returned.
void ReportUnreturned(const UserMemRec *rec, void *)
{
    LogWrite(LOG_API | LOG_ERROR, 0, "FEHLER [CanDownDriver]: User-Speicher nicht freigegeben (Call:%s Adr:0x%08" PRIXPTR ")",
             ApiText(rec->call), reinterpret_cast<uintptr_t>(rec->addr));
}

// Every device, the call thread, the hot-plug watcher and the object root go,
// in the order that leaves no thread signalling or reading freed memory. The
// log closes after all of them (below), so their lines still reach the file.
void DriverDownWork()
{
    for (int slot = 0; slot < kDeviceSlots; ++slot) {
        DeviceRef device(CAN_INDEX_OF_SLOT(slot));
        if (device)
            SlcanSetStatusEvent(device.get(), nullptr, 0);
    }
    PnpStop();
    // Callbacks end here; the thread's event object stays until nothing can
    // signal it any more.
    CallThreadStop();
    for (int slot = 0; slot < kDeviceSlots; ++slot) {
        DeviceRef device(CAN_INDEX_OF_SLOT(slot));
        DeviceRelease(device.get());
    }
    ObjRootDestroy();
    CallThreadRelease();
    UserMemReleaseAll(ReportUnreturned, nullptr);
}

// Both option calls trace under the one name "CanSetOptions".
int32_t SetOptionsFrame(uint32_t index, const char *options) noexcept
{
    return ApiExit("CanSetOptions", ApiTry([&] {
        ApiEnterOptions("CanSetOptions", options);
        return ApiOnDevice(index, [&](SlcanDevice *device) {
            int32_t r = VarApplyOptions(options, kAccessSetOptions, device->Vars);
            return r < 0 ? r : 0;
        });
    }));
}

}  // namespace

// Initialisation and shutdown hold the driver alone (DriverChange): other
// exports wait for them, and they for each other. From inside a callback,
// when another thread's lifecycle call is stopping the call thread, they do
// nothing: an initialisation answers -5.
ZEP_API int32_t ZEP_CALL CanInitDriver(const char *options)
{
    return ApiCatch([&] {
        DriverChange change;
        return change ? LegacyInit(options) : ERR_GENERAL;
    });
}

ZEP_API int32_t ZEP_CALL CanExInitDriver(const char *options)
{
    return ApiCatch([&] {
        DriverChange change;
        return change ? ExtendedInit(options) : ERR_GENERAL;
    });
}

ZEP_API void ZEP_CALL CanDownDriver(void)
{
    ApiCatch([] {
        DriverChange change;
        if (!change)
            return ERR_GENERAL;
        DriverDownWork();
        LogShutdown();
        MemFree(gExeDir);
        gExeDir = nullptr;
        return 0;
    });
}

void DriverReset()
{
    gExeDir = nullptr;
}

ZEP_API int32_t ZEP_CALL CanSetOptions(const char *options)
{
    return SetOptionsFrame(0, options);
}

ZEP_API int32_t ZEP_CALL CanExSetOptions(uint32_t index, const char *options)
{
    return SetOptionsFrame(index, options);
}

ZEP_API const char *ZEP_CALL CanDrvHwInfo(uint32_t index)
{
    static const char *const kName = "CanDrvHwInfo";
    return ApiGuard<const char *>(nullptr, [&]() -> const char * {
        ApiEnterIndex(kName, index);
        DeviceRef device(index);
        if (!device) {
            ApiExit(kName, ERR_DRV_NOT_INIT);
            return nullptr;
        }
        // The adapter device keeps no such text: a pointer into the device
        // would change with the next open and dangle once the device is
        // destroyed, under a caller on another thread. What the adapter
        // said of itself is in the variables AdapterVersion and
        // AdapterSerial.
        LogWrite(LOG_API, LOG_BEGIN, "%s", "Hardware Info Variablen:");
        LogOptionList(LOG_API, LOG_END, nullptr);
        ApiExit(kName, 0);
        return nullptr;
    });
}
