// A frame record built in one expression, for tables of cases.
#pragma once

#include <cstdint>
#include <vector>

#include "zepslcan.h"

// Flags are taken as given (length, EFF, RTR), so a case can pair any length
// with any number of data bytes; bytes beyond the eighth are dropped.
inline CanMsg Frame(uint32_t id, uint32_t flags, std::vector<uint8_t> data = {})
{
    CanMsg m{};
    m.Id = id;
    m.Flags = flags;
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        m.Data[i] = data[i];
    return m;
}
