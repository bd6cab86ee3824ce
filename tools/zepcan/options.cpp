/*
 * Parses a subcommand's arguments against a table of OptionDef entries. Each entry's callback
 * checks a value and stores it into caller-owned variables that it captures by reference.
 * ParseArgs splits each argument into a name and a value, finds the entry by long or short name,
 * and stops at the first callback that fails. The adapter options fill one AdapterChoice, and
 * CheckAdapterChoice then checks combinations that no single callback can see. AdapterName,
 * AdapterWords and LogOptions turn the result into text, and the captured variables must outlive
 * the table.
 */
#include "zepcan/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <string>

#include "zepcan/frame_text.h"
#include "zepslcan.h"

namespace {

// Linear search where the first matching entry wins; entries with a null long name are skipped, so
// short-only options are never found by "--".
const OptionDef *FindLong(const std::vector<OptionDef> &opts, const std::string &name)
{
    for (const OptionDef &s : opts)
        if (s.longName && name == s.longName)
            return &s;
    return nullptr;
}

// Linear search where the first entry with this character wins.
const OptionDef *FindShort(const std::vector<OptionDef> &opts, char c)
{
    for (const OptionDef &s : opts)
        if (s.shortName == c)
            return &s;
    return nullptr;
}

// An entry with both names is reported by its long spelling, e.g. "--location" rather than a short
// letter.
std::string Spelled(const OptionDef &s)
{
    if (s.longName)
        return std::string("--") + s.longName;
    return std::string("-") + s.shortName;
}

bool Apply(const OptionDef &s, const std::string &value, std::string &err)
{
    std::string why;
    if (s.apply(value, why))
        return true;
    // For example, a failing --btr with value "zz" reads "--btr zz: bus timing is ...", and a flag
    // (empty value) reads "--listen: a listen-only adapter sends nothing".
    err = Spelled(s) + (value.empty() ? "" : " " + value) + ": " + why;
    return false;
}

bool ChooseLink(AdapterChoice &c, AdapterChoice::Link link)
{
    // The last choice given sets link, and linkChoices counts all of them so that
    // CheckAdapterChoice can refuse a second one; it always returns true so that callbacks can
    // return its result.
    c.link = link;
    ++c.linkChoices;
    return true;
}

}  // namespace

namespace {

// Must appear verbatim inside kAdapterHelp, because AdapterHelp finds and erases it by its text.
const char kListenHelp[] = "  --listen           listen only: never acknowledge or send on the bus\n";

const char kAdapterHelp[] =
    "adapter (one; dump takes several; default: the first USB adapter):\n"
    "  -d PATH            serial tty of the adapter (/dev/ttyACM0, a pty)\n"
    "  -s SERIAL          USB adapter with this serial number\n"
    "  --location ID      USB adapter at this location id (hex, as zepcan list shows it)\n"
    "  --usb-ids LIST     more USB adapter ids, VVVV:PPPP[,VVVV:PPPP...] in hex\n"
    "  --link-baud BAUD   baud rate of the adapter's serial link (default 57600)\n"
    "CAN bus:\n"
    "  -b KBIT            bit rate: 10 20 50 100 125 250 500 800 1000 (default 125)\n"
    "  --btr HEX          bus timing registers instead of -b (as the adapter's \"s\" command)\n"
    "  --btr-text CMD     the adapter's own bit-timing command, sent as it is\n"
    "                     (e.g. s0014372F for an adapter that takes 8 digits)\n"
    "  --listen           listen only: never acknowledge or send on the bus\n"
    "  --log FILE         write the driver's trace log to FILE\n";

}  // namespace

std::string AdapterHelp(bool withListen)
{
    std::string text = kAdapterHelp;
    if (!withListen)
        text.erase(text.find(kListenHelp), sizeof kListenHelp - 1);
    return text;
}

bool ParseArgs(const std::vector<std::string> &args, const std::vector<OptionDef> &opts, ParsedArgs &out,
               std::string &err)
{
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone "-" and anything not starting with '-' are positional, as is every argument after
        // "--".
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnd = true;
            continue;
        }
        // Checked before the table, so no table entry can claim -h or --help.
        if (a == "-h" || a == "--help") {
            out.help = true;
            continue;
        }
        const OptionDef *def = nullptr;
        std::string value;
        bool haveValue = false;
        if (a[1] == '-') {
            std::string name = a.substr(2);
            size_t eq = name.find('=');
            // "--btr=031C" gives name "btr" and value "031C"; "--log=" counts as given with an
            // empty value, which the callback then judges.
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                haveValue = true;
            }
            def = FindLong(opts, name);
            if (!def) {
                err = "unknown option --" + name;
                return false;
            }
            if (haveValue && !def->takesValue) {
                err = "--" + name + " takes no value";
                return false;
            }
        } else {
            def = FindShort(opts, a[1]);
            if (!def) {
                err = std::string("unknown option -") + a[1];
                return false;
            }
            // The rest of the argument is the value, e.g. "-b500" gives "500"; flags cannot be
            // bundled, so "-xy" for a flag -x is an error.
            if (a.size() > 2) {
                if (!def->takesValue) {
                    err = std::string("-") + a[1] + " takes no value";
                    return false;
                }
                value = a.substr(2);
                haveValue = true;
            }
        }
        // The next argument is taken whatever it looks like, so "-d -s" sets the tty to "-s".
        if (def->takesValue && !haveValue) {
            if (i + 1 >= args.size()) {
                err = Spelled(*def) + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (!Apply(*def, value, err))
            return false;
    }
    return true;
}

bool ParseDecimal(const std::string &text, uint64_t max, uint64_t &value)
{
    // Nineteen digits at most keep value * 10 from overflowing 64 bits, since 9999999999999999999
    // is below 2^64; signs, blanks and an empty text are refused.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= max;
}

bool ParseHexNumber(const std::string &text, uint64_t max, uint64_t &value)
{
    std::string digits = text;
    // "0x" alone has size 2, so it is not stripped and then fails on 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Sixteen hex digits fill 64 bits exactly, so the shift never loses bits; leading zeros count
    // toward the limit.
    if (digits.empty() || digits.size() > 16)
        return false;
    value = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        value = value << 4 | static_cast<uint64_t>(v);
    }
    return value <= max;
}

bool ParseMillis(const std::string &text, double &ms)
{
    // strtod alone would skip leading blanks and accept a sign or words such as "inf"; the first
    // character must be a digit or a point.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return false;
    char *end = nullptr;
    errno = 0;
    ms = std::strtod(text.c_str(), &end);
    // *end must be the terminator so that trailing text fails; the range is 0 to one hour in
    // milliseconds.
    return errno == 0 && *end == '\0' && ms >= 0 && ms <= 3600e3;
}

bool BitTimingTextValid(const std::string &text)
{
    constexpr size_t kMax = 32;  // what the driver takes
    if (text.empty() || text.size() > kMax)
        return false;
    // Only 0x21 to 0x7E pass: printable ASCII without the blank; reading as unsigned char makes
    // bytes of 0x80 and above fail too.
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

bool IsKnownBitRate(uint64_t kbit)
{
    // The same list as the -b help line and its error message.
    for (uint64_t k : {10, 20, 50, 100, 125, 250, 500, 800, 1000})
        if (kbit == k)
            return true;
    return false;
}

OptionDef CountOption(uint64_t &count)
{
    return {nullptr, 'n', true, [&count](const std::string &v, std::string &err) {
                // ParseDecimal writes count as it reads, so after a refusal count holds what was
                // read; "0" parses but fails the count > 0 test.
                if (ParseDecimal(v, UINT64_MAX / 2, count) && count > 0)
                    return true;
                err = "COUNT is a positive number";
                return false;
            }};
}

OptionDef LogFileOption(std::string &file)
{
    return {"log", 0, true, [&file](const std::string &v, std::string &err) {
                // Stored before the check, so an empty value leaves file empty.
                file = v;
                if (!v.empty())
                    return true;
                err = "needs a file name";
                return false;
            }};
}

namespace {

// The syntax the driver takes for UsbIds: VVVV:PPPP items in hex, separated
// by commas, blanks around an item, vendor not 0, at most 32 of them. The
// driver drops a malformed list without failing, so the tool checks it first
// and says so.
size_t HexDigits(const std::string &text, size_t pos, unsigned long *value)
{
    size_t end = pos;
    // Reads at most five digits so that the caller can tell a too-long field from a four-digit
    // one; strtoul on five hex digits cannot overflow. It returns the digit count and sets value
    // to 0 when none was read.
    while (end < text.size() && end - pos < 5 && std::isxdigit(static_cast<unsigned char>(text[end])))
        ++end;
    *value = end > pos ? std::strtoul(text.substr(pos, end - pos).c_str(), nullptr, 16) : 0;
    return end - pos;
}

bool UsbIdItemWellFormed(const std::string &item)
{
    // Blanks and tabs at both ends are trimmed, and an all-blank item fails; " 16d0:117e " becomes
    // "16d0:117e", with v = 4, id[4] = ':', p = 4 and 4 + 1 + 4 = 9 = size.
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    if (first == std::string::npos)
        return false;
    std::string id = item.substr(first, last - first + 1);
    unsigned long vendor = 0, product = 0;
    size_t v = HexDigits(id, 0, &vendor);
    // v >= id.size() is tested before id[v] is read.
    if (v < 1 || v > 4 || v >= id.size() || id[v] != ':')
        return false;
    size_t p = HexDigits(id, v + 1, &product);
    // The item must end right after the product digits; a product of 0 is allowed, a vendor of 0
    // is not.
    return p >= 1 && p <= 4 && v + 1 + p == id.size() && vendor != 0;
}

bool UsbIdsWellFormed(const std::string &ids)
{
    constexpr size_t kItemsMax = 32;
    size_t count = 0;
    for (size_t start = 0;;) {
        // Every comma starts a new item, so an empty list, ",," or a trailing comma yields an
        // empty item and fails; count grows only after an item is well formed, so a 33rd item
        // fails.
        size_t comma = ids.find(',', start);
        if (!UsbIdItemWellFormed(ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start)) ||
            ++count > kItemsMax)
            return false;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

}  // namespace

OptionDef UsbIdsOption(std::string &ids)
{
    return {"usb-ids", 0, true, [&ids](const std::string &v, std::string &err) {
                if (!UsbIdsWellFormed(v)) {
                    err = "not a list of VVVV:PPPP ids in hex (e.g. 16d0:117e,0403:ffa8)";
                    return false;
                }
                // Assigned only after the whole list is valid, and a repeated --usb-ids replaces
                // the earlier list.
                ids = v;
                return true;
            }};
}

std::string UsbIdsDriverOption(const std::string &ids)
{
    // The leading ';' lets it be appended to other driver options, e.g. "16d0:117e" becomes
    // ";UsbIds=16d0:117e".
    return ids.empty() ? "" : ";UsbIds=" + ids;
}

namespace {

bool SetTty(AdapterChoice &c, const std::string &v, std::string &err)
{
    if (v.empty()) {
        err = "needs a tty path";
        return false;
    }
    c.tty = v;
    return true;
}

bool SetSerial(AdapterChoice &c, const std::string &v, std::string &err)
{
    // Only the length is checked, 1 to 15 characters, not the characters themselves.
    if (v.empty() || v.size() > 15) {
        err = "a USB serial number has 1 to 15 characters";
        return false;
    }
    c.serial = v;
    return true;
}

bool SetLocation(AdapterChoice &c, const std::string &v, std::string &err)
{
    uint64_t n = 0;
    // Accepts "0x" and up to 32 bits; zero is refused.
    if (!ParseHexNumber(v, 0xFFFFFFFF, n) || n == 0) {
        err = "a location id is a non-zero hexadecimal number such as 123";
        return false;
    }
    c.location = static_cast<uint32_t>(n);
    return true;
}

bool SetLink(AdapterChoice &c, AdapterChoice::Link link, const std::string &v, std::string &err)
{
    switch (link) {
    case AdapterChoice::Link::Tty:
        return SetTty(c, v, err);
    case AdapterChoice::Link::UsbSerial:
        return SetSerial(c, v, err);
    case AdapterChoice::Link::UsbLocation:
        return SetLocation(c, v, err);
    // FirstUsb takes no text and is always accepted.
    case AdapterChoice::Link::FirstUsb:
        break;
    }
    return true;
}

OptionDef PortOption(const char *longName, char shortName, AdapterChoice &c, AdapterChoice::Link link)
{
    return {longName, shortName, true, [&c, link](const std::string &v, std::string &err) {
                // Every value is recorded in ports first, even one that then fails; with
                // manyAdapters it is not checked here but later, one port at a time, through
                // ChoiceForPort, and ChooseLink still counts it.
                c.ports.push_back({link, v});
                if (!c.manyAdapters && !SetLink(c, link, v, err))
                    return false;
                return ChooseLink(c, link);
            }};
}

}  // namespace

bool ChoiceForPort(const AdapterChoice &all, AdapterChoice::Link link, const std::string &text, AdapterChoice &one,
                   std::string &err)
{
    // Copies every other setting (bit rate, log, usbIds, listen) and narrows the copy to the one
    // port; linkChoices 1 lets the copy pass CheckAdapterChoice.
    one = all;
    one.ports.clear();
    one.linkChoices = 1;
    one.link = link;
    return SetLink(one, link, text, err);
}

void AddAdapterOptions(std::vector<OptionDef> &opts, AdapterChoice &c, AdapterOptionsFor use)
{
    // Options are pushed in an order in which no two names collide, so lookup order does not
    // matter.
    opts.push_back(UsbIdsOption(c.usbIds));
    opts.push_back(PortOption(nullptr, 'd', c, AdapterChoice::Link::Tty));
    opts.push_back(PortOption(nullptr, 's', c, AdapterChoice::Link::UsbSerial));
    opts.push_back(PortOption("location", 0, c, AdapterChoice::Link::UsbLocation));
    opts.push_back({"link-baud", 0, true, [&c](const std::string &v, std::string &err) {
                         uint64_t n = 0;
                         // Zero is refused because a linkBaud of 0 stands for the driver's
                         // default.
                         if (!ParseDecimal(v, 0xFFFFFFFF, n) || n == 0) {
                             err = "a baud rate is a positive decimal number";
                             return false;
                         }
                         c.linkBaud = static_cast<uint32_t>(n);
                         return true;
                     }});
    opts.push_back({nullptr, 'b', true, [&c](const std::string &v, std::string &err) {
                         uint64_t n = 0;
                         // The upper bound 1000 comes first, then membership in the known list; 0
                         // can never be stored, so kbit 0 means -b was not given.
                         if (!ParseDecimal(v, 1000, n) || !IsKnownBitRate(n)) {
                             err = "the bit rate is one of 10 20 50 100 125 250 500 800 1000 (kbit/s); "
                                   "others through --btr";
                             return false;
                         }
                         c.kbit = static_cast<uint16_t>(n);
                         return true;
                     }});
    opts.push_back({"btr", 0, true, [&c](const std::string &v, std::string &err) {
                         uint64_t n = 0;
                         if (!ParseHexNumber(v, 0xFFFFFFFF, n)) {
                             err = "bus timing is a hexadecimal number such as 031C";
                             return false;
                         }
                         c.btr = static_cast<uint32_t>(n);
                         // A separate flag because ParseHexNumber accepts 0, so btr 0 cannot mark
                         // "not given".
                         c.btrGiven = true;
                         return true;
                     }});
    opts.push_back({"btr-text", 0, true, [&c](const std::string &v, std::string &err) {
                         if (!BitTimingTextValid(v)) {
                             err = "the bit-timing command is 1 to 32 printable characters without blanks, "
                                   "such as s031C";
                             return false;
                         }
                         c.btrText = v;
                         return true;
                     }});
    // For a sending command --listen is still parsed, so that the user gets a reason, but its
    // callback always fails, and the trailing true hides it from the help.
    if (use == AdapterOptionsFor::Sending)
        opts.push_back({"listen", 0, false,
                        [](const std::string &, std::string &err) {
                            err = "a listen-only adapter sends nothing";
                            return false;
                        },
                        true});
    else
        opts.push_back({"listen", 0, false, [&c](const std::string &, std::string &) {
                             c.listen = true;
                             return true;
                         }});
    opts.push_back(LogFileOption(c.logFile));
}

bool CheckAdapterChoice(const AdapterChoice &c, std::string &err)
{
    if (c.linkChoices > 1 && !c.manyAdapters) {
        err = "choose the adapter once: -d, -s or --location";
        return false;
    }
    // Each bool counts 1; -b 250 together with --btr 031C gives 1 + 1 + 0 = 2 and is refused.
    if ((c.kbit != 0) + c.btrGiven + !c.btrText.empty() > 1) {
        err = "give the bit rate once: with -b, --btr or --btr-text";
        return false;
    }
    if (!c.logFile.empty()) {
        // The driver reads the name from an option string: a double quote or
        // trailing blanks cannot be carried there.
        const std::string &f = c.logFile;
        // An all-blank name gives npos from find_last_not_of, which never equals size() - 1, so it
        // is refused too.
        if (f.find('"') != std::string::npos || f.find_last_not_of(" \t\r\n\v\f") != f.size() - 1) {
            err = "--log: the file name may not contain '\"' or end in blanks";
            return false;
        }
    }
    return true;
}

std::string AdapterName(const AdapterChoice &c)
{
    switch (c.link) {
    case AdapterChoice::Link::Tty:
        return NameForPath(c.tty);
    case AdapterChoice::Link::UsbSerial:
        return SafeName(c.serial);
    case AdapterChoice::Link::UsbLocation: {
        char buf[24];
        // Upper-case hex without "0x", e.g. location 0x14200000 gives "usb-14200000"; 24 bytes
        // hold "usb-" plus eight digits.
        std::snprintf(buf, sizeof buf, "usb-%X", static_cast<unsigned>(c.location));
        return buf;
    }
    case AdapterChoice::Link::FirstUsb:
        break;
    }
    // FirstUsb falls through to the fixed name.
    return "usb0";
}

std::string AdapterWords(const AdapterChoice &c)
{
    switch (c.link) {
    case AdapterChoice::Link::Tty:
        return c.tty;
    case AdapterChoice::Link::UsbSerial:
        return "the USB adapter with serial number " + c.serial;
    case AdapterChoice::Link::UsbLocation: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "the USB adapter at location %X", static_cast<unsigned>(c.location));
        return buf;
    }
    case AdapterChoice::Link::FirstUsb:
        break;
    }
    return "the first USB adapter";
}

std::string LogOptions(const std::string &path)
{
    // "trace.log" becomes "./trace.log", while "logs/trace.log" and absolute paths stay as they
    // are.
    std::string p = path.find('/') == std::string::npos ? "./" + path : path;
    // The name is quoted in the option string, which is why CheckAdapterChoice refuses a '"' in
    // it.
    return "LogFile=\"" + p + "\";LogFlags=0x3F";
}
