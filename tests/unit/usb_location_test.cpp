#include <gtest/gtest.h>

#include "platform/usb.h"

namespace {

TEST(PlatUsbLocationId, BusDigitsThenOnePerPort)
{
    struct Case {
        uint32_t bus;
        const char *ports;
        uint32_t expected;
    };
    const Case cases[] = {
        {1, "2.3", 0x123},  {1, "2", 0x12},       {3, "1.4.2", 0x3142},
        {18, "1", 0x121},   {1, "", 0},           {1, nullptr, 0},
        {1, "2..3", 0},     {1, "2.", 0},         {1, "x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlatUsbLocationId(c.bus, c.ports), c.expected) << c.bus << " " << (c.ports ? c.ports : "null");
}

}  // namespace
