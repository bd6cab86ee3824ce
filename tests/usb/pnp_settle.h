// Waiting for the plug-and-play thread to catch up, without fixed sleeps.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/memory.h"
#include "discovery/devlist.h"
#include "usb/usb_testbed.h"

// The OpenIndex the list shows for the adapter with this serial number;
// 0xDEAD when it is not listed.
inline uint32_t ListedOpenIndex(const std::string &serial)
{
    CanDevListEntry *array = nullptr;
    int32_t n = DevListGet(&array, 0);
    uint32_t index = 0xDEADu;
    for (int32_t i = 0; i < n; ++i)
        if (serial == array[i].SerialNumber)
            index = array[i].OpenIndex;
    MemFree(array);
    return index;
}

// Opens and closes slot 15 on the listed adapter `serial` (silently) and
// waits until the plug-and-play thread has shown both: everything it was
// sent before has been handled then, and it has gone round its loop.
inline void SettlePnp(const char *serial)
{
    DevSlotUpdate(CAN_INDEX_OF_SLOT(15), serial, DEV_OPEN_USB, 1);
    ASSERT_TRUE(WaitUntil([&] { return ListedOpenIndex(serial) == CAN_INDEX_OF_SLOT(15); }));
    DevSlotUpdate(CAN_INDEX_OF_SLOT(15), nullptr, 0, 1);
    ASSERT_TRUE(WaitUntil([&] { return ListedOpenIndex(serial) == DEV_NOT_OPEN; }));
}
