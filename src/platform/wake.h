// Wake sources: something a wait on an event object can watch beside the
// event's own signalling handle. A transport hands one out so that bytes
// arriving from the adapter wake the device thread.
#pragma once

struct PlatWakeSource;  // opaque; created by the platform layer
