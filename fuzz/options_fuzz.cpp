// Option strings of any shape applied to a variable list. The first byte
// picks the list: one of the driver's five definition tables (the two
// driver tables and the device table on a locked list, the transport tables
// on an unlocked one, as the driver keeps them), or a list that holds a
// variable of every type. After every input:
//  - nothing was read or written outside its buffers (the sanitizers);
//  - the text is unchanged;
//  - lists and range lists never count beyond their capacity, and a range
//    list holds zeros behind its last pair;
//  - an 8- or 16-bit variable keeps its value within its width;
//  - a change hook runs exactly when a value changed;
//  - applying the same string again leaves every value as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <string>
#include <vector>

#include "config/options.h"
#include "config/vardefs.h"
#include "config/varlist.h"
#include "core/event.h"
#include "fuzz_check.h"

namespace {

const uint32_t kLong = 5;
const uint8_t kBlock[6] = {1, 2, 3, 4, 5, 6};

const VarDef kEveryType[] = {
    {"b", VarType::Byte, 0, 0xFFFF, nullptr},
    {"ub", VarType::UByte, 0, 0xFFFF, nullptr},
    {"w", VarType::Word, 0, 0xFFFF, nullptr},
    {"uw", VarType::UWord, 0, 0xFFFF, nullptr},
    {"l", VarType::Long, 0, 0xFFFF, &kLong},
    {"ul", VarType::ULong, 0, 0xFFFF, &kLong},
    {"bl", VarType::ByteList, 3, 0xFFFF, nullptr},
    {"ubl", VarType::UByteList, 1, 0xFFFF, nullptr},
    {"wl", VarType::WordList, 2, 0xFFFF, nullptr},
    {"uwl", VarType::UWordList, 4, 0xFFFF, nullptr},
    {"ll", VarType::LongList, 0, 0xFFFF, nullptr},
    {"ull", VarType::ULongList, 5, 0xFFFF, nullptr},
    {"br", VarType::ByteRanges, 1, 0xFFFF, nullptr},
    {"ubr", VarType::UByteRanges, 2, 0xFFFF, nullptr},
    {"wr", VarType::WordRanges, 0, 0xFFFF, nullptr},
    {"uwr", VarType::UWordRanges, 3, 0xFFFF, nullptr},
    {"lr", VarType::LongRanges, 2, 0xFFFF, nullptr},
    {"ulr", VarType::ULongRanges, 1, 0xFFFF, nullptr},
    {"blk", VarType::Block, 6, 0xFFFF, kBlock},
    {"blk0", VarType::Block, 0, 0xFFFF, nullptr},
    {"s", VarType::String, 0, 0xFFFF, "text"},
    {"p", VarType::Pointer, 0, 0xFFFF, nullptr},
    {nullptr, VarType::Byte, 0, 0, nullptr},
};

struct Table {
    const VarDef *defs;
    bool locked;  // the list has a lock holder
};

const Table kTables[] = {
    {DriverVarDefs, true}, {ExDriverVarDefs, true}, {DeviceVarDefs, true},
    {UsbVarDefs, false},   {SerialVarDefs, false},  {kEveryType, true},
};
constexpr size_t kTableCount = sizeof kTables / sizeof kTables[0];

// Everything a variable holds, as bytes, into out (whose memory is reused:
// building these texts anew for every input cost more than the parsing).
void ValueInto(VarEntry *var, std::string &out) {
    out.append(reinterpret_cast<const char *>(&var->count), sizeof var->count);
    if (VarIsNumeric(var->type)) {
        out.append(reinterpret_cast<const char *>(&var->value.num), sizeof var->value.num);
    } else if (var->type == VarType::String) {
        if (var->value.ptr) {
            out += '+';
            out += static_cast<const char *>(var->value.ptr);
        } else {
            out += '-';
        }
    } else if (var->value.ptr && var->capacity > 0) {
        size_t width = var->type == VarType::Block ? 1 : VarElementWidth(var->type);
        out.append(static_cast<const char *>(var->value.ptr), width * static_cast<size_t>(var->capacity));
    }
}

const std::string &ValueOf(VarEntry *var) {
    static std::string scratch;
    scratch.clear();
    ValueInto(var, scratch);
    return scratch;
}

// The kinds whose changes run hooks.
bool Hooked(VarType type) {
    return VarIsNumeric(type) || type == VarType::String || type == VarType::Block;
}

// The value each variable had when its hook last ran (or when it was loaded).
std::unordered_map<ObjNode *, std::string> gSeen;

void Hook(ObjNode *node, void *) {
    const std::string &now = ValueOf(VarFromNode(node));
    std::string &seen = gSeen[node];
    FUZZ_CHECK(now != seen);
    seen = now;
    // Hooks run without the lock and may read the list again.
    VarGetAsULong("ul", 0xFFFF, node->List);
}

void Load(ObjList *list, const VarDef *defs) {
    VarListAddDefs(list, defs);
    for (ObjNode *node = list->First; node; node = node->Next) gSeen[node] = ValueOf(VarFromNode(node));
}

ObjList *ListOf(size_t which) {
    static EventObj *holder = EventCreate();
    static ObjList *lists[kTableCount] = {};
    if (!lists[which]) {
        lists[which] = ObjListCreate("fuzz", kTables[which].locked ? holder : nullptr);
        FUZZ_CHECK(lists[which] != nullptr);
        Load(lists[which], kTables[which].defs);
        for (ObjNode *node = lists[which]->First; node; node = node->Next)
            ObjAddChangeHook(node, Hook, nullptr);
    }
    return lists[which];
}

void Snapshot(ObjList *list, std::string &out) {
    out.clear();
    for (ObjNode *node = list->First; node; node = node->Next) {
        ValueInto(VarFromNode(node), out);
        out += '|';
    }
}

void CheckVariables(ObjList *list) {
    for (ObjNode *node = list->First; node; node = node->Next) {
        VarEntry *var = VarFromNode(node);
        FUZZ_CHECK(var->count >= 0 && var->count <= var->capacity);
        // A change that ran no hook would show here.
        if (Hooked(var->type)) FUZZ_CHECK(ValueOf(var) == gSeen[node]);
        size_t width = VarElementWidth(var->type);
        if (VarIsNumeric(var->type) && width < 4) FUZZ_CHECK((var->value.num >> (8 * width)) == 0);
        if (var->type == VarType::String && var->value.ptr)
            (void)std::strlen(static_cast<const char *>(var->value.ptr));
        if (VarIsRanges(var->type) && var->value.ptr) {
            const auto *bytes = static_cast<const uint8_t *>(var->value.ptr);
            for (size_t i = width * static_cast<size_t>(var->count); i < width * static_cast<size_t>(var->capacity); ++i)
                FUZZ_CHECK(bytes[i] == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t which = data[0] % kTableCount;
    ObjList *list = ListOf(which);

    static std::string text, before;
    text.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    before = text;
    FUZZ_CHECK(VarApplyOptions(text.c_str(), 0xFF01, list) == 0);
    FUZZ_CHECK(text == before);
    CheckVariables(list);

    static std::string first, again;
    Snapshot(list, first);
    VarApplyOptions(text.c_str(), 0xFF04, list);
    Snapshot(list, again);
    FUZZ_CHECK(again == first);
    CheckVariables(list);

    // Every few inputs start over from the defaults, as a reload does.
    if (size % 7 == 0) Load(list, kTables[which].defs);
    return 0;
}
