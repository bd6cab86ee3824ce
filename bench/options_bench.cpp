// Cost of applying an option string, as CanInitDriver and CanExCreateDevice
// do it: the driver list takes the names it holds, then the device list.
#include <benchmark/benchmark.h>

#include "config/options.h"
#include "config/vardefs.h"
#include "core/event.h"

namespace {

const char kDeviceOptions[] =
    "ComDrvType=0;DeviceName=/dev/ttyACM0;CanSpeed1=500;TimeStampMode=1;MainThreadPriority=3";

struct Lists {
    EventObj *holder = EventCreate();
    ObjList *driver = ObjListCreate("", holder);
    ObjList *device = ObjListCreate("", holder);
    Lists() {
        VarListAddDefs(driver, DriverVarDefs);
        VarListAddDefs(device, DeviceVarDefs);
    }
    ~Lists() {
        ObjListDestroy(&device);
        ObjListDestroy(&driver);
        EventDestroy(&holder);
    }
};

void BM_ApplyDeviceOptions(benchmark::State &state) {
    Lists lists;
    for (auto _ : state) benchmark::DoNotOptimize(VarApplyOptions(kDeviceOptions, 0xFF04, lists.device));
}
BENCHMARK(BM_ApplyDeviceOptions);

void BM_ApplyDriverAndDeviceOptions(benchmark::State &state) {
    Lists lists;
    for (auto _ : state) {
        VarApplyOptions(kDeviceOptions, 0xFF04, lists.driver);
        VarApplyOptions(kDeviceOptions, 0xFF04, lists.device);
    }
}
BENCHMARK(BM_ApplyDriverAndDeviceOptions);

// Every item changes its variable: the stores and text copies are paid each time.
void BM_ApplyChangingOptions(benchmark::State &state) {
    Lists lists;
    const char *texts[2] = {kDeviceOptions,
                            "ComDrvType=1;DeviceName=/dev/ttyUSB0;CanSpeed1=250;TimeStampMode=0;"
                            "MainThreadPriority=2"};
    size_t i = 0;
    for (auto _ : state) VarApplyOptions(texts[i++ & 1], 0xFF04, lists.device);
}
BENCHMARK(BM_ApplyChangingOptions);

}  // namespace
