// zepcan info: the driver's information string and the versions; with an
// adapter, what the adapter says of itself and how the driver found it to
// behave.
#include <cstdio>

#include "zepcan/adapter.h"
#include "zepcan/commands.h"
#include "zepcan/driver_text.h"
#include "zepcan/options.h"
#include "zepslcan.h"

namespace {

const char kHelp[] =
    "usage: zepcan info [-d PATH | -s SERIAL | --location ID] [options]\n"
    "Prints zepcan's version and the driver's information (Key: value lines).\n"
    "With an adapter (-d, -s or --location) it opens the adapter, asks it for\n"
    "its version (\"V\") and serial number (\"N\"), starts the bus listen-only for\n"
    "a moment (nothing is sent on the bus) and prints what the driver found:\n"
    "whether the adapter answers commands, where time stamps come from, its\n"
    "listen-only command and whether it reports the bus state on \"F\".\n";

// How long the first "F" poll may take to tell whether the adapter answers it.
constexpr uint64_t kPollVerdictMs = 1000;
constexpr uint32_t kPollStepMs = 20;

void PrintItem(const char *key, const std::string &value)
{
    std::printf("%s: %s\n", key, value.empty() ? "(no answer)" : value.c_str());
}

const char *Choice(uint32_t found, const char *one, const char *two)
{
    return found == 1 ? one : found == 2 ? two : "not known";
}

// The driver's keys under English labels; its values are shown as they are.
std::string InfoLabel(const std::string &key)
{
    static const struct {
        const char *key, *label;
    } kLabels[] = {{"Autor", "Author"}};
    for (const auto &l : kLabels)
        if (key == l.key)
            return l.label;
    return key;
}

// An address in the domains kept for examples (example.org, .com, .net)
// names no real place: it is left out rather than shown as one.
bool PlaceholderAddress(const std::string &value)
{
    for (const char *domain : {"example.org", "example.com", "example.net"}) {
        size_t at = value.find(domain);
        if (at != std::string::npos && (at == 0 || value[at - 1] == '.' || value[at - 1] == '/'))
            return true;
    }
    return false;
}

int PrintDriverInfo()
{
    const char *info = CanDrvInfo();
    if (!info)
        return RuntimeError("info", "the driver gives no information string");
    std::printf("zepcan %s\n", ZEPCAN_VERSION);
    // "Key=value;Key=value": one item a line.
    std::string text = Latin1ToUtf8(info);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (!item.empty()) {
            if (eq == std::string::npos)
                std::printf("%s\n", item.c_str());
            else if (!PlaceholderAddress(item.substr(eq + 1)))
                std::printf("%s: %s\n", InfoLabel(item.substr(0, eq)).c_str(), item.substr(eq + 1).c_str());
        }
        pos = end + 1;
    }
    return kExitOk;
}

void PrintDialect(Adapter &adapter)
{
    for (uint64_t start = NowMs(); adapter.Number("StatusPollFound") == 0 && NowMs() - start < kPollVerdictMs;)
        adapter.Idle(kPollStepMs);
    std::printf("Answers commands: %s\n", Choice(adapter.Number("AdapterAnswersFound"), "yes", "no (commands paced)"));
    std::printf("Time stamps: %s\n", Choice(adapter.Number("TimeStampSourceFound"), "adapter", "PC (adapter gives none)"));
    uint32_t listen = adapter.Number("ListenOnlyCommandFound");
    std::printf("Listen-only command: %s\n", listen == 0 && adapter.Number("AdapterAnswersFound") == 2
                                                  ? "L, then M1 and O (the adapter cannot tell which it knows)"
                                                  : Choice(listen, "L", "M1"));
    std::printf("Bus state: %s\n", Choice(adapter.Number("StatusPollFound"), "polled with F", "not reported on F"));
    PrintItem("Dialect", adapter.Text("AdapterDialect"));
}

int PrintAdapterInfo(const AdapterChoice &choice)
{
    AdapterChoice listening = choice;
    listening.listen = true;
    AdapterSetup setup;
    setup.timeStampMode = kStampsAdapter;  // so the answer to "Z1" is learned
    setup.warnSilent = false;              // the lines below tell how it behaves
    Adapter adapter;
    std::string err;
    if (!adapter.OpenLink(listening, setup, err))
        return RuntimeError("info", err);
    std::printf("Adapter: %s\n", AdapterWords(choice).c_str());
    PrintItem("Firmware/hardware version", adapter.Text("AdapterVersion"));
    PrintItem("Serial number", adapter.Text("AdapterSerial"));
    std::fflush(stdout);
    if (!adapter.StartBus(err))
        return RuntimeError("info", err);
    PrintDialect(adapter);
    adapter.Close();
    return kExitOk;
}

}  // namespace

int RunInfo(const Args &args)
{
    AdapterChoice choice;
    std::vector<OptionDef> opts;
    AddAdapterOptions(opts, choice);
    ParsedArgs parsed;
    if (int code = ParseCommand("info", args, opts, kHelp, false, parsed, &choice); code != kGoOn)
        return code;
    if (choice.linkChoices == 0)
        return PrintDriverInfo();
    return PrintAdapterInfo(choice);
}
