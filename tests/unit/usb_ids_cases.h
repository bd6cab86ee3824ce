// One table of UsbIds lists for both readers of the grammar: the driver,
// which drops a malformed list, and zepcan, which refuses it before the
// driver sees it. Each reader's test runs every case, so the two cannot
// drift apart unnoticed.
#pragma once

#include <string>
#include <vector>

struct UsbIdsCase {
    std::string text;
    bool ok;
};

// A list of `count` distinct well-formed ids.
inline std::string UsbIdsOfLength(size_t count)
{
    std::string text;
    for (size_t i = 1; i <= count; ++i)
        text += (i > 1 ? "," : "") + std::to_string(1000 + i) + ":1";
    return text;
}

// Lists that hold at least one item. A blank list is left out on purpose:
// to the driver it is "no extra ids", to zepcan an empty option value.
inline std::vector<UsbIdsCase> UsbIdsCases()
{
    return {
        {"16d0:117e", true},
        {"16D0:117E", true},
        {" 16d0:117e , 0403:ffa8 ", true},
        {"\t16d0:117e\t", true},
        {"403:1", true},
        {"1234:0", true},
        {"1:ffff", true},
        {UsbIdsOfLength(32), true},
        {UsbIdsOfLength(33), false},
        {"16d0", false},
        {"16d0:", false},
        {":117e", false},
        {"0x16d0:0x117e", false},
        {"16d00:117e", false},
        {"016d0:117e", false},
        {"16d0:117e0", false},
        {"16d0;117e", false},
        {"16d0:117e,", false},
        {"16d0:117e, ", false},
        {",16d0:117e", false},
        {"16d0:117e,,0403:ffa8", false},
        {"16d0:117e 0403:ffa8", false},
        {"16 d0:117e", false},
        {"16d0 :117e", false},
        {"16d0: 117e", false},
        {"0000:117e", false},
        {"0:117e", false},
        {"g6d0:117e", false},
        {"16d0:117e:1", false},
        {"-1:117e", false},
        {"+16d0:117e", false},
        {"16d0:117e\n", false},
    };
}
