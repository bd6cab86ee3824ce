// Load and unload of the library. A process that loads it starts from the
// load state of every global, and unloading takes the driver down so no
// thread of ours outlives the code it runs.
#include "api/callbacks.h"
#include "api/frame.h"

namespace {

// In the order the globals depend on each other: device list and hot-plug
// state, call thread, object lists, device slots, log, user-memory list.
void ResetGlobals()
{
    CallbacksReset();
    DeviceSlotsReset();
    LogReset();
}

__attribute__((constructor)) void LibraryAttach()
{
    ResetGlobals();
}

__attribute__((destructor)) void LibraryDetach()
{
    CanDownDriver();
}

}  // namespace
