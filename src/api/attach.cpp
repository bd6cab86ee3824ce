// Load and unload of the library. A process that loads it starts from the
// load state of every global, and unloading takes the driver down so no
// thread of ours outlives the code it runs. The platform's entry point
// (src/platform) calls these.
#include "api/callbacks.h"
#include "api/callthread.h"
#include "api/driver.h"
#include "api/frame.h"
#include "config/usermem.h"
#include "core/objlist.h"
#include "discovery/devlist.h"
#include "discovery/pnp.h"
#include "log/log.h"
#include "platform/library.h"

namespace {

// In the order the globals depend on each other: hot-plug state, call
// thread, object lists, device slots, log, device-list records, user-memory
// list; then what the exports keep themselves.
void ResetGlobals()
{
    PnpReset();
    CallThreadReset();
    ObjRootReset();
    DeviceSlotsReset();
    LogReset();
    DevListReset();
    UserMemReset();
    CallbacksReset();
    DriverReset();
}

}  // namespace

void LibraryAttach()
{
    ResetGlobals();
}

void LibraryDetach()
{
    CanDownDriver();
}

void LibraryProcessEnd()
{
    LogClose();
}
