#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/usb.h"

namespace {

struct LocationCase {
    uint32_t bus;
    const char *ports;
    uint32_t expected;
};

// Paths that fit the short form keep the value callers may have stored:
// the bus digit, then one digit per port. Every other path gets the long
// form 0x8BBCCCCC, or 0 when it fits neither.
const LocationCase kLocationCases[] = {
    // short form
    {1, "2.3", 0x123},
    {1, "2", 0x12},
    {3, "1.4.2", 0x3142},
    {15, "15", 0xFF},
    {15, "15.15.15.15.15.15", 0xFFFFFFF},  // six ports: the deepest path there is
    // long form: a bus beyond one digit
    {16, "1", 0x81010000},
    {18, "1", 0x81210000},  // was 0x121, the same as bus 1, ports 2.1
    {18, "2.3", 0x81223000},
    {255, "1.2.3.4.5", 0x8FF12345},
    // long form: a port beyond one digit, written 0 and two digits
    {1, "16", 0x80101000},
    {1, "20.3", 0x80101430},
    {1, "17", 0x80101100},    // was 0x11, the same as bus 1, port 1
    {1, "2.16", 0x80120100},  // was 0x120: port 16 lost its high digit
    {2, "255", 0x8020FF00},
    {20, "16.2.3", 0x81401023},
    // neither form: seven ports, more than five digits of ports, bus or port beyond 255
    {1, "1.1.1.1.1.1.1", 0},
    {1, "16.17", 0},
    {256, "1", 0},
    {1, "256", 0},
    {1, "16.17.2", 0},
    {40, "1.2.3.4.5.6", 0},
    // malformed
    {1, "", 0},
    {1, nullptr, 0},
    {1, "2..3", 0},
    {1, "2.", 0},
    {1, "x", 0},
    {0, "1", 0},
    {1, "0", 0},
    {1, "2.0", 0},
};

TEST(PlatUsbLocationId, ShortFormWhereItFitsLongFormElsewhere)
{
    for (const LocationCase &c : kLocationCases)
        EXPECT_EQ(PlatUsbLocationId(c.bus, c.ports), c.expected)
            << "bus " << c.bus << " ports " << (c.ports ? c.ports : "null");
}

// Every path of a crowded machine gets its own id: buses 1 to 40, root ports
// 1 to 40, one hub level below with ports 1 to 15.
TEST(PlatUsbLocationId, NoTwoPathsShareAnId)
{
    std::set<uint32_t> seen;
    size_t paths = 0;
    for (uint32_t bus = 1; bus <= 40; ++bus) {
        for (uint32_t root = 1; root <= 40; ++root) {
            for (uint32_t hub = 0; hub <= 15; ++hub) {
                std::string ports = std::to_string(root);
                if (hub != 0)
                    ports += "." + std::to_string(hub);
                uint32_t id = PlatUsbLocationId(bus, ports.c_str());
                ASSERT_NE(id, 0u) << bus << "-" << ports;
                ASSERT_TRUE(seen.insert(id).second) << "bus " << bus << " ports " << ports << " id 0x"
                                                    << std::hex << id;
                ++paths;
            }
        }
    }
    EXPECT_EQ(seen.size(), paths);
}

}  // namespace
