// Option strings of any shape against a list that holds a variable of every
// type: nothing may be read or written outside its buffers, lists and range
// lists never count beyond their capacity, and the text is left unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/options.h"
#include "config/varlist.h"
#include "core/event.h"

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

ObjList *EveryTypeList() {
    static EventObj *holder = EventCreate();
    static ObjList *list = [] {
        ObjList *made = ObjListCreate("fuzz", holder);
        VarListAddDefs(made, kEveryType);
        return made;
    }();
    return list;
}

void Hook(ObjNode *node, void *) {
    // Hooks run without the lock and may read the list again.
    VarGetAsULong("ul", 0xFFFF, node->List);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ObjList *list = EveryTypeList();
    for (ObjNode *node = list->First; node; node = node->Next) ObjAddChangeHook(node, Hook, nullptr);

    std::string text(reinterpret_cast<const char *>(data), size);
    std::string before = text;
    VarApplyOptions(text.c_str(), 0xFF01, list);
    if (text != before) __builtin_trap();

    for (ObjNode *node = list->First; node; node = node->Next) {
        VarEntry *var = VarFromNode(node);
        if (var->count < 0 || var->count > var->capacity) __builtin_trap();
        if (var->type == VarType::String && var->value.ptr)
            (void)std::strlen(static_cast<const char *>(var->value.ptr));
    }
    // Every few inputs start over from the defaults, as a reload does.
    if (size % 7 == 0) VarListAddDefs(list, kEveryType);
    return 0;
}
