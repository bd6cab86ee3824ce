/*
 * Parses and prints IPv4 and IPv6 addresses and decides which clients may connect and where the
 * server listens. Both families end up in one 16-byte form, with IPv4 held as ::ffff:a.b.c.d, so
 * allow-list ranges and client addresses compare byte by byte whatever the family. ParseAllowList
 * turns --allow text into ranges that ClientAllowed checks after letting loopback through.
 * ParseListenAddress starts from DefaultListenAddress and overrides only the parts the text gives.
 */
#include "zepcan/serve_access.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

bool ParseV4(const std::string &text, NetAddress &out)
{
    uint8_t parts[4];
    size_t pos = 0;
    for (int k = 0; k < 4; ++k) {
        size_t start = pos;
        unsigned v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
        if (pos == start || v > 255 || (pos - start > 1 && text[start] == '0'))
            return false;
        parts[k] = static_cast<uint8_t>(v);
        if (k < 3) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
    }
    if (pos != text.size())
        return false;
    out = NetAddress{};
    out.v4 = true;
    out.bytes[10] = out.bytes[11] = 0xFF;
    for (int k = 0; k < 4; ++k)
        out.bytes[12 + k] = parts[k];
    return true;
}

// Groups of up to four hex digits; "::" once for a run of zero groups.
bool ParseGroups(const std::string &text, std::vector<uint16_t> &groups)
{
    // Empty text yields no groups, so that either side of "::" may be empty, as in "::1" or
    // "fd00::".
    if (text.empty())
        return true;
    size_t pos = 0;
    for (;;) {
        size_t start = pos;
        unsigned v = 0;
        while (pos < text.size() && pos - start < 4 && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
            char c = text[pos++];
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        // A trailing ':' or a fifth hex digit ends here or at the ':' check, so both are refused.
        if (pos == start)
            return false;
        groups.push_back(static_cast<uint16_t>(v));
        if (pos == text.size())
            return true;
        if (text[pos] != ':')
            return false;
        ++pos;
    }
}

bool ParseV6(const std::string &text, NetAddress &out)
{
    std::vector<uint16_t> head, tail;
    size_t gap = text.find("::");
    if (gap == std::string::npos) {
        if (!ParseGroups(text, head) || head.size() != 8)
            return false;
    } else {
        // A second "::", including the overlap in ":::", is refused, and at most seven explicit
        // groups leave "::" at least one zero group.
        if (text.find("::", gap + 1) != std::string::npos || !ParseGroups(text.substr(0, gap), head) ||
            !ParseGroups(text.substr(gap + 2), tail) || head.size() + tail.size() > 7)
            return false;
    }
    out = NetAddress{};
    for (size_t k = 0; k < head.size(); ++k) {
        out.bytes[2 * k] = static_cast<uint8_t>(head[k] >> 8);
        out.bytes[2 * k + 1] = static_cast<uint8_t>(head[k]);
    }
    // Tail groups fill the end: "fd00::1" puts fd00 in group 0 and 1 in group 7.
    for (size_t k = 0; k < tail.size(); ++k) {
        size_t at = 8 - tail.size() + k;
        out.bytes[2 * at] = static_cast<uint8_t>(tail[k] >> 8);
        out.bytes[2 * at + 1] = static_cast<uint8_t>(tail[k]);
    }
    bool mapped = true;
    for (int k = 0; k < 10; ++k)
        mapped = mapped && out.bytes[k] == 0;
    out.v4 = mapped && out.bytes[10] == 0xFF && out.bytes[11] == 0xFF;
    return true;
}

}  // namespace

bool ParseNetAddress(const std::string &text, NetAddress &out)
{
    // Any colon selects IPv6 parsing.
    if (text.find(':') == std::string::npos)
        return ParseV4(text, out);
    return ParseV6(text, out);
}

std::string NetAddressText(const NetAddress &a)
{
    char buf[64];
    if (a.v4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
        return buf;
    }
    // Every group is printed without "::" compression: ::1 comes out as 0:0:0:0:0:0:0:1.
    std::string out;
    for (int k = 0; k < 8; ++k) {
        std::snprintf(buf, sizeof buf, k == 0 ? "%x" : ":%x", a.bytes[2 * k] << 8 | a.bytes[2 * k + 1]);
        out += buf;
    }
    return out;
}

bool IsLoopback(const NetAddress &a)
{
    // Any 127.x.x.x counts for IPv4; for IPv6 only ::1 does.
    if (a.v4)
        return a.bytes[12] == 127;
    for (int k = 0; k < 15; ++k)
        if (a.bytes[k] != 0)
            return false;
    return a.bytes[15] == 1;
}

bool IsUnspecified(const NetAddress &a)
{
    // An IPv4 address is checked only in its last four bytes, as its mapped prefix is never zero.
    for (int k = a.v4 ? 12 : 0; k < 16; ++k)
        if (a.bytes[k] != 0)
            return false;
    return true;
}

bool ParseAllowList(const std::string &text, std::vector<NetRange> &out, std::string &err)
{
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // An empty item, as from a trailing comma or empty text, fails as an address.
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        NetRange r;
        size_t slash = item.find('/');
        std::string addr = item.substr(0, slash);
        bool ok = ParseNetAddress(addr, r.base);
        unsigned width = r.base.v4 ? 32 : 128;
        r.prefix = width;
        if (ok && slash != std::string::npos) {
            std::string bits = item.substr(slash + 1);
            unsigned n = 0;
            ok = !bits.empty() && bits.size() <= 3;
            for (char c : bits) {
                ok = ok && c >= '0' && c <= '9';
                n = n * 10 + static_cast<unsigned>(c - '0');
            }
            ok = ok && n <= width;
            r.prefix = n;
        }
        if (!ok) {
            err = "\"" + item + "\" is not an address or ADDRESS/BITS (10.0.0.0/8, 192.168.1.7, fd00::/8)";
            return false;
        }
        if (r.base.v4)
            r.prefix += 96;
        out.push_back(r);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

bool RangeContains(const NetRange &range, const NetAddress &addr)
{
    unsigned bits = range.prefix;
    // Whole bytes are compared first, then the leading bits of the last one: prefix 116 (IPv4 /20)
    // checks 14 bytes and the top four bits of byte 14. Prefix 0 matches every address.
    for (size_t k = 0; k < 16 && bits > 0; ++k) {
        unsigned take = bits >= 8 ? 8 : bits;
        uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
        if ((range.base.bytes[k] & mask) != (addr.bytes[k] & mask))
            return false;
        bits -= take;
    }
    return true;
}

bool ClientAllowed(const std::vector<NetRange> &allow, const NetAddress &addr)
{
    if (IsLoopback(addr))
        return true;
    for (const NetRange &r : allow)
        if (RangeContains(r, addr))
            return true;
    return false;
}

bool ParseListenAddress(const std::string &text, ListenAddress &out, std::string &err)
{
    out = DefaultListenAddress();
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // "[::1]" keeps the default port, "[::1]:80" sets it, and anything other than ':' after
        // ']' is refused.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            err = "an IPv6 address with a port is written [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size())
            port = text.substr(close + 2);
        if (close + 1 < text.size() && port.empty()) {
            err = "missing port after ':'";
            return false;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) {
            err = "missing port after ':'";
            return false;
        }
    }
    // An empty host, as in ":8080" or "[]:80", keeps the loopback address.
    if (!host.empty() && !ParseNetAddress(host, out.addr)) {
        err = "\"" + host + "\" is not an IPv4 or IPv6 address";
        return false;
    }
    if (!port.empty()) {
        unsigned n = 0;
        // More than five digits or a value over 65535, such as 65536, is refused; 0 is accepted.
        bool ok = port.size() <= 5;
        for (char c : port) {
            ok = ok && c >= '0' && c <= '9';
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (!ok || n > 65535) {
            err = "the port is 0 to 65535 (0: any free port)";
            return false;
        }
        out.port = static_cast<uint16_t>(n);
    }
    return true;
}

ListenAddress DefaultListenAddress()
{
    ListenAddress a;
    ParseV4("127.0.0.1", a.addr);
    a.port = kDefaultServePort;
    return a;
}
