// The application's callbacks. Application threads store them while the call
// thread reads them, each time it is about to call one, so they are atomics.
#pragma once

#include "zepslcan.h"

CanPnPEventCallback CallbackPnp();
CanStatusEventCallback CallbackStatus();
CanRxEventCallback CallbackRx();
// Load state: no callbacks.
void CallbacksReset();
