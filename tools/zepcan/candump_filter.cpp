/*
 * Parses candump-style interface arguments into a name, an adapter target and a FilterSet, and
 * tests frames against those filters. RawId folds a frame's extended and remote flags into bits 31
 * and 30, so each RawFilter compares one 32-bit value with XOR and mask. ParseInterfaceArg splits
 * the text at commas and hands each item to AddFilterItem, which sets join, sets the error mask or
 * parses a filter with ParseRawFilter. DriverPrefilter then turns a plain set into driver
 * acceptance filters that let through at least what the set passes.
 */
#include "zepcan/candump_filter.h"

#include "zepcan/options.h"

namespace {

constexpr uint32_t kStdMax = 0x7FF;
constexpr uint32_t kExtMax = 0x1FFFFFFF;

bool Matches(const RawFilter &f, uint32_t raw)
{
    // The two values agree on every bit the mask keeps. With id 0x123 and mask 0x7FF, the extended
    // raw 0x80000123 matches; with mask 0xC00007FF it does not, because bit 31 differs.
    bool equal = ((raw ^ f.id) & f.mask) == 0;
    return equal != f.inverted;
}

bool ParseHex32(const std::string &text, uint32_t &value)
{
    uint64_t v = 0;
    // The size limit keeps the digit count meaningful: only a text of exactly eight digits sets
    // the extended flag in ParseRawFilter.
    if (text.size() > 8 || !ParseHexNumber(text, 0xFFFFFFFF, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

uint32_t RawId(const CanMsg &msg)
{
    uint32_t raw = msg.Id;
    if (msg.Flags & CAN_FLAG_EFF)
        raw = (raw & kExtMax) | kRawEff;
    else
        raw &= kStdMax;
    if (msg.Flags & CAN_FLAG_RTR)
        raw |= kRawRtr;
    return raw;
}

bool FilterSet::Passes(const CanMsg &msg) const
{
    if (filters.empty())
        return true;
    const uint32_t raw = RawId(msg);
    for (const RawFilter &f : filters) {
        bool m = Matches(f, raw);
        // Without join the first match passes the frame; with join the first miss rejects it. The
        // loop falls through to join: every filter matched under join, or none did without it.
        if (join && !m)
            return false;
        if (!join && m)
            return true;
    }
    return join;
}

bool ParseRawFilter(const std::string &text, RawFilter &filter, std::string &err)
{
    // Only the first ':' or '~' splits the text, so a second one is left in the mask text.
    size_t sep = text.find_first_of(":~");
    if (sep == std::string::npos) {
        err = "a filter is written ID:MASK, ID~MASK, #ERRMASK or j";
        return false;
    }
    std::string id = text.substr(0, sep);
    filter.inverted = text[sep] == '~';
    if (id.empty() || !ParseHex32(id, filter.id) || !ParseHex32(text.substr(sep + 1), filter.mask)) {
        err = "filter identifier and mask are hexadecimal (up to 8 digits)";
        return false;
    }
    // Only the identifier's digit count decides the kind: "00000123:7FF" gives id 0x80000123.
    if (id.size() == 8)
        filter.id |= kRawEff;
    return true;
}

bool AddFilterItem(const std::string &item, FilterSet &set, std::string &err)
{
    if (item == "j" || item == "J") {
        set.join = true;
        return true;
    }
    if (!item.empty() && item[0] == '#') {
        if (!ParseHex32(item.substr(1), set.errorMask)) {
            err = "an error mask is written #HEX, such as #FFFFFFFF";
            return false;
        }
        set.errorMaskGiven = true;
        return true;
    }
    RawFilter f;
    if (!ParseRawFilter(item, f, err))
        return false;
    set.filters.push_back(f);
    return true;
}

bool ParseInterfaceArg(const std::string &text, InterfaceArg &arg, std::string &err)
{
    arg = InterfaceArg{};
    size_t comma = text.find(',');
    std::string head = text.substr(0, comma);
    // "NAME=ADAPTER": only a plain name counts, so that a path with '=' in
    // it stays a path ("./a=b").
    size_t eq = head.find('=');
    // The part before '=' must survive SafeName unchanged, so a path such as "./a=b" stays the
    // target.
    if (eq != std::string::npos && eq > 0 && SafeName(head.substr(0, eq)) == head.substr(0, eq)) {
        arg.name = head.substr(0, eq);
        head = head.substr(eq + 1);
    }
    if (head.empty()) {
        err = "\"" + text + "\" names no adapter";
        return false;
    }
    arg.target = head;
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        // Each item is the text between this comma and the next. A trailing comma yields an empty
        // item, which ParseRawFilter rejects because it has no separator.
        std::string item = text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        if (!AddFilterItem(item, arg.filters, err)) {
            err = "\"" + item + "\": " + err;
            return false;
        }
        comma = next;
    }
    return true;
}

bool DriverPrefilter(const FilterSet &set, std::vector<IdFilter> &out)
{
    out.clear();
    if (set.filters.empty() || set.join)
        return false;
    for (const RawFilter &f : set.filters) {
        // An inverted filter passes almost everything, so no acceptance filter can narrow it. The
        // partial list is cleared so the caller sees no filters.
        if (f.inverted) {
            out.clear();
            return false;
        }
        // A mask without bit 31 takes both kinds, so both a standard (false) and an extended
        // (true) entry are emitted. For example, "123:7FF" gives both. The remote bit 30 is
        // dropped by masking, so the driver lets both data and remote frames through, and Passes
        // then decides.
        const bool kindFixed = (f.mask & kRawEff) != 0;
        const bool extended = (f.id & kRawEff) != 0;
        if (!kindFixed || !extended)
            out.push_back(IdFilter{false, f.id & kStdMax, f.mask & kStdMax});
        if (!kindFixed || extended)
            out.push_back(IdFilter{true, f.id & kExtMax, f.mask & kExtMax});
    }
    return true;
}
