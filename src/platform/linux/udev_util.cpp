/*
 * Parses numeric sysfs attributes, folds UTF-8 text to Latin-1, orders names with embedded numbers
 * by value, and copies strings into fixed buffers; each helper works on its arguments alone and
 * keeps no state.
 */
#include "platform/linux/udev_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool UdevAttrNumber(udev_device *dev, const char *name, int base, uint32_t *value)
{
    const char *text = udev_device_get_sysattr_value(dev, name);
    if (text == nullptr)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    if (end == text || errno != 0 || v > UINT32_MAX)
        return false;
    // Only spaces and newlines may follow the digits, so "0403\n" parses but "12ab" does not.
    while (*end == ' ' || *end == '\n')
        ++end;
    if (*end != '\0')
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

std::string Utf8ToLatin1(const char *text)
{
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s != 0) {
        unsigned char c = s[0];
        // F0–F7 take three continuation bytes, E0–EF two, C2–DF one; bytes below C2 are copied
        // unchanged.
        int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
        if (c < 0x80 || extra == 0) {
            out.push_back(static_cast<char>(c));
            ++s;
            continue;
        }
        // The mask keeps the lead byte's payload bits (0x1F, 0x0F or 0x07); example: C3 A9 gives
        // 0xE9.
        uint32_t cp = c & (0x3F >> extra);
        int i = 1;
        for (; i <= extra && (s[i] & 0xC0) == 0x80; ++i)
            cp = (cp << 6) | (s[i] & 0x3F);
        if (i <= extra) {  // broken sequence: keep the lead byte as it is
            out.push_back(static_cast<char>(c));
            ++s;
            continue;
        }
        // A code point above 0xFF becomes one '?' for the whole sequence.
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        s += extra + 1;
    }
    return out;
}

bool NaturalLess(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = a[i] >= '0' && a[i] <= '9';
        bool db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9')
                ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9')
                ++ej;
            // Compare by value: skip leading zeros, then length, then digits.
            size_t si = i, sj = j;
            // Stops one short of the run's end, so "007" compares as "7" and "000" keeps one '0'.
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0)
                return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // When one side runs out, the shorter remainder sorts first; equal strings give false.
    return a.size() - i < b.size() - j;
}

void CopyCut(char *dest, size_t size, const std::string &text)
{
    if (size == 0)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}
