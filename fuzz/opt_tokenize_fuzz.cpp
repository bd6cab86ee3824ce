// The pieces under the option strings, each on text of any shape: the
// tokenizer, the range-list parser and the number reading.
//
// Input: [selector] [separators, when the selector asks for own ones] [text]
//   selector bits 0-1: separator set "=;", ",", "-," or own (then bits 2-3
//   give 1 to 4 separator characters, taken from the next bytes);
//   selector bits 4-7: which range-list variable parses the text.
//
// Checked:
//  - every token lies inside the text, its characters are the text's own
//    (no terminator written inside it), it has no trailing blanks, and one
//    that holds a separator was opened by a quote;
//  - the cursor only moves forward, stays inside the text, and stops behind
//    the separator that the index names; no token leaves it where it was;
//  - a range list never counts more pairs than it holds, reports what it
//    counted, and keeps zeros behind its last pair;
//  - a number read from a text of known length reads nothing beyond it and
//    gives what the same text with a terminator gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "config/options.h"
#include "config/varlist.h"
#include "core/event.h"
#include "fuzz_check.h"
#include "zepslcan.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void CheckTokens(const std::string &text, const char *seps) {
    size_t n = text.size();
    std::unique_ptr<char[]> buf(new char[n + 1]);
    std::memcpy(buf.get(), text.c_str(), n + 1);
    const char *original = text.c_str();
    char *cursor = buf.get();
    for (size_t turns = 0;; ++turns) {
        FUZZ_CHECK(turns <= n + 1);
        char *before = cursor;
        int32_t index = 99;
        char *token = OptTokenize(&cursor, seps, &index);
        if (index == -1) {
            FUZZ_CHECK(token == nullptr && cursor == before);
            return;
        }
        FUZZ_CHECK(token != nullptr);
        FUZZ_CHECK(index >= 0 && static_cast<size_t>(index) <= std::strlen(seps));
        FUZZ_CHECK(cursor > before && cursor <= buf.get() + n);
        if (index > 0) FUZZ_CHECK(original[cursor - 1 - buf.get()] == seps[index - 1]);
        FUZZ_CHECK(token >= before && token <= buf.get() + n);
        size_t len = std::strlen(token);
        FUZZ_CHECK(token + len <= buf.get() + n);
        size_t at = static_cast<size_t>(token - buf.get());
        FUZZ_CHECK(std::memcmp(token, original + at, len) == 0);
        if (len > 0) FUZZ_CHECK(!IsBlank(token[len - 1]));
        if (std::strpbrk(token, seps)) FUZZ_CHECK(at > 0 && original[at - 1] == '"');
    }
}

struct RangeVar {
    const char *name;
    VarType type;
    int32_t capacity;
};

const RangeVar kRangeVars[] = {
    {"br", VarType::ByteRanges, 2},    {"ubr", VarType::UByteRanges, 3}, {"wr", VarType::WordRanges, 0},
    {"uwr", VarType::UWordRanges, 1},  {"lr", VarType::LongRanges, 4},   {"ulr", VarType::ULongRanges, 8},
    {"ulr1", VarType::ULongRanges, 1}, {"lr2", VarType::LongRanges, 2},
};
constexpr size_t kRangeVarCount = sizeof kRangeVars / sizeof kRangeVars[0];

VarEntry *RangeVariable(size_t which) {
    static EventObj *holder = EventCreate();
    static ObjList *list = [] {
        ObjList *made = ObjListCreate("ranges", holder);
        FUZZ_CHECK(made != nullptr);
        ObjListGuard hold(made);
        for (const RangeVar &v : kRangeVars) FUZZ_CHECK(VarCreate(v.name, v.type, v.capacity, made) != nullptr);
        return made;
    }();
    return VarFromNode(ObjFindByName(list, kRangeVars[which].name));
}

void CheckRanges(const std::string &text, size_t which) {
    VarEntry *var = RangeVariable(which);
    int32_t r;
    {
        ObjListGuard hold(var->Node.List);
        r = VarParseRanges(var, text.c_str());
    }
    FUZZ_CHECK(r == -1 || r == ERR_VAR_TOO_LONG || (r >= 0 && r <= var->capacity));
    FUZZ_CHECK(var->count >= 0 && var->count <= var->capacity);
    if (r >= 0) FUZZ_CHECK(r == var->count);
    if (r == ERR_VAR_TOO_LONG) FUZZ_CHECK(var->count == var->capacity);
    size_t width = VarElementWidth(var->type);
    const auto *bytes = static_cast<const uint8_t *>(var->value.ptr);
    for (size_t i = width * static_cast<size_t>(var->count); bytes && i < width * static_cast<size_t>(var->capacity); ++i)
        FUZZ_CHECK(bytes[i] == 0);
}

void CheckNumber(const uint8_t *data, size_t size) {
    // Exactly the text's bytes, without a terminator behind them.
    std::unique_ptr<char[]> bare(new char[size ? size : 1]);
    if (size) std::memcpy(bare.get(), data, size);
    std::string terminated(reinterpret_cast<const char *>(data), size);
    for (bool isSigned : {false, true}) {
        uint32_t bounded = OptReadNumber(bare.get(), size, isSigned);
        FUZZ_CHECK(bounded == OptReadNumber(terminated.c_str(), SIZE_MAX, isSigned));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t selector = data[0];
    ++data;
    --size;
    static const char *const kSets[] = {"=;", ",", "-,"};
    std::string seps;
    if ((selector & 3) < 3) {
        seps = kSets[selector & 3];
    } else {
        size_t k = ((selector >> 2) & 3) + 1;
        for (; k > 0 && size > 0; --k, ++data, --size)
            if (*data != 0) seps += static_cast<char>(*data);
        if (seps.empty()) seps = ";";
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the parsers see text up to its first NUL

    CheckTokens(text, seps.c_str());
    CheckRanges(text, (selector >> 4) % kRangeVarCount);
    CheckNumber(data, size);
    return 0;
}
