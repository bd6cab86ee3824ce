// The hot-plug monitor's window, for tests that hand it the system's
// messages themselves (Wine sends no USB arrivals).
#pragma once

#include "platform/usb.h"
#include "platform/windows/win.h"

HWND WinUsbMonitorWindow(PlatUsbMonitor *monitor);
