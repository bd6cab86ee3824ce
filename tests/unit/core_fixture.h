// Object root and device slots for the tests of FIFOs, filters and routing.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/records.h"
#include "core/objlist.h"
#include "zepslcan.h"

class CoreRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceSlotsReset();
        next_ = 0;
        ASSERT_EQ(ObjRootCreate(), 0);
    }
    void TearDown() override
    {
        ObjRootDestroy();
        DeviceSlotsReset();
    }
    // Enters a stand-in device (only its address matters) and returns its index.
    uint32_t AddDevice()
    {
        uint32_t index = RegisterDeviceSlot(reinterpret_cast<SlcanDevice *>(&devices_[next_++]));
        EXPECT_NE(index, CAN_INDEX_INVALID);
        return index;
    }

private:
    char devices_[kDeviceSlots] = {};
    int next_ = 0;
};

inline CanMsg Msg(uint32_t id, uint32_t flags = 0)
{
    CanMsg m{};
    m.Id = id;
    m.Flags = flags;
    return m;
}

inline std::vector<CanMsg> Seq(uint32_t first, int32_t n)
{
    std::vector<CanMsg> v;
    for (int32_t i = 0; i < n; ++i) v.push_back(Msg(first + uint32_t(i), 1));
    return v;
}
