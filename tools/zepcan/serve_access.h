// Who may connect to zepcan serve, and where it listens: addresses, the
// allow-list of --allow and the --listen argument. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// An IPv4 or IPv6 address; IPv4 ones are kept in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), as a dual-stack socket reports them.
struct NetAddress {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
};

bool ParseNetAddress(const std::string &text, NetAddress &out);
std::string NetAddressText(const NetAddress &addr);
bool IsLoopback(const NetAddress &addr);
bool IsUnspecified(const NetAddress &addr);  // 0.0.0.0 or ::

// One entry of an allow-list: an address and the number of leading bits that count.
struct NetRange {
    NetAddress base;
    unsigned prefix = 0;  // of the 128 bits (IPv4 entries: 96 + their prefix)
};

// "10.0.0.0/8,192.168.1.7,::1,fd00::/8": comma-separated addresses with an
// optional prefix length. False with err for a malformed entry.
bool ParseAllowList(const std::string &text, std::vector<NetRange> &out, std::string &err);
bool RangeContains(const NetRange &range, const NetAddress &addr);
// Loopback clients are always let in; others only when a range holds them.
bool ClientAllowed(const std::vector<NetRange> &allow, const NetAddress &addr);

// --listen ADDR[:PORT], [IPV6]:PORT, or :PORT (loopback).
struct ListenAddress {
    NetAddress addr;
    uint16_t port = 0;
};
constexpr uint16_t kDefaultServePort = 29536;
bool ParseListenAddress(const std::string &text, ListenAddress &out, std::string &err);
ListenAddress DefaultListenAddress();
