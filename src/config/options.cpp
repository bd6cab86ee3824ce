// Option string parsing. Tokens are located without touching the text, so
// list and range values are read straight out of the caller's value text;
// only OptTokenize writes terminators, into the copy VarApplyOptions makes.
#include "config/options.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "config/memory.h"
#include "config/text.h"
#include "zepslcan.h"

namespace {

std::atomic<VarRefusalReport> gRefusalReport{nullptr};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of text, looking at no more than max bytes.
size_t TextLength(const char *text, size_t max) {
    size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

// Where a token lies and where OptTokenize writes its terminators.
struct OptSpan {
    const char *begin;
    const char *end;         // behind the last character kept (trailing blanks dropped)
    const char *closeQuote;  // closing quote, or null
    const char *sep;         // separator that ended the token, or null
    const char *next;        // cursor for the next token
    int32_t index;
};

bool OptScan(const char *cursor, const char *seps, OptSpan *span) {
    if (!cursor || !seps || !*seps) return false;
    const char *p = cursor;
    while (*p == ' ') ++p;
    if (!*p) return false;

    const char *firstSep = p + std::strcspn(p, seps);
    auto *openQuote = static_cast<const char *>(std::memchr(p, '"', firstSep - p));
    const char *searchFrom = p;
    span->begin = p;
    span->closeQuote = nullptr;
    if (openQuote) {
        span->begin = openQuote + 1;
        span->closeQuote = std::strchr(span->begin, '"');
        searchFrom = span->closeQuote ? span->closeQuote + 1 : openQuote;
    }
    const char *s = searchFrom + std::strcspn(searchFrom, seps);
    if (*s) {
        span->sep = s;
        span->index = static_cast<int32_t>(std::strchr(seps, *s) - seps) + 1;
        span->next = s + 1;
    } else {
        // Text behind a closing quote without a separator becomes the next token.
        span->sep = nullptr;
        span->index = 0;
        span->next = span->closeQuote ? span->closeQuote + 1 : s;
    }
    const char *end = span->closeQuote ? span->closeQuote : s;
    while (end > span->begin && IsBlank(end[-1])) --end;
    span->end = end;
    return true;
}

void PutLow(uint8_t *dst, uint32_t value, size_t width) {
    uint8_t b8 = static_cast<uint8_t>(value);
    uint16_t b16 = static_cast<uint16_t>(value);
    switch (width) {
    case 1: std::memcpy(dst, &b8, 1); break;
    case 2: std::memcpy(dst, &b16, 2); break;
    default: std::memcpy(dst, &value, 4); break;
    }
}

uint32_t ReadSpan(const OptSpan &span, bool isSigned) {
    return OptReadNumber(span.begin, static_cast<size_t>(span.end - span.begin), isSigned);
}

// Values are stored from the first element on; an empty text leaves the
// list as it was.
int32_t SetListFromText(VarEntry *var, const char *text) {
    size_t width = VarElementWidth(var->type);
    bool isSigned = VarIsSignedKind(var->type);
    auto *storage = static_cast<uint8_t *>(var->value.ptr);
    int32_t n = 0;
    OptSpan span;
    for (const char *cursor = text; OptScan(cursor, ",", &span); cursor = span.next) {
        if (n >= var->capacity || !storage) {
            var->count = n;
            return ERR_VAR_TOO_LONG;
        }
        PutLow(storage + static_cast<size_t>(n) * width, ReadSpan(span, isSigned), width);
        var->count = ++n;
    }
    return 0;
}

// *clamped is set when a number above the variable's limit was stored as
// the limit.
int32_t StoreValueText(VarEntry *var, const char *value, int32_t *changed, bool *clamped) {
    VarType type = var->type;
    if (VarIsNumeric(type)) {
        uint32_t number = OptReadNumber(value, SIZE_MAX, VarIsSignedKind(type));
        size_t width = VarElementWidth(type);
        int32_t allowed = VarCheckLimits(var, width >= 4 ? number : number & ((1u << (8 * width)) - 1));
        if (allowed == ERR_VAR_ABOVE_MAX) {
            // Asking for more than the limit asks for as much as there is.
            number = var->maxValue;
            *clamped = true;
        } else if (allowed < 0) {
            return allowed;
        }
        uint8_t typed[4];
        PutLow(typed, number, width);
        *changed = VarSetTyped(var, type, typed);
    } else if (type == VarType::Block) {
        // Only the text's own bytes are read; the rest of the block is zeroed.
        size_t len = TextLength(value, static_cast<size_t>(var->capacity));
        *changed = VarSetBlock(var, value, len);
    } else if (VarIsList(type)) {
        return SetListFromText(var, value);
    } else if (VarIsRanges(type)) {
        VarParseRanges(var, value);  // pairs stored before a fault stay; nothing to report
    }
    return 0;
}

}  // namespace

char *OptTokenize(char **cursor, const char *separators, int32_t *sepIndex) {
    OptSpan span;
    if (!cursor || !OptScan(*cursor, separators, &span)) {
        if (sepIndex) *sepIndex = -1;
        return nullptr;
    }
    // The span points into *cursor's own writable text.
    auto at = [](const char *p) { return const_cast<char *>(p); };
    if (span.closeQuote) *at(span.closeQuote) = '\0';
    if (span.sep) *at(span.sep) = '\0';
    *at(span.end) = '\0';
    *cursor = at(span.next);
    if (sepIndex) *sepIndex = span.index;
    return at(span.begin);
}

uint32_t OptReadNumber(const char *text, size_t len, bool isSigned) {
    if (!text) return 0;
    const char *p = text;
    const char *end = text + TextLength(text, len);
    while (p < end && IsBlank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint32_t base = 10;
    if (p < end && *p == '0') {
        base = 8;
        if (end - p >= 2 && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        }
    }
    // Saturates just above the unsigned range, which is all the clamping needs.
    constexpr uint64_t kCap = 0x100000000ull;
    uint64_t magnitude = 0;
    for (; p < end; ++p) {
        uint32_t digit;
        char c = *p;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        if (digit >= base) break;
        magnitude = magnitude * base + digit;
        if (magnitude > kCap) magnitude = kCap;
    }
    if (isSigned) {
        if (negative)
            return magnitude >= 0x80000000ull ? 0x80000000u
                                              : static_cast<uint32_t>(-static_cast<int64_t>(magnitude));
        return magnitude > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<uint32_t>(magnitude);
    }
    uint32_t value = magnitude > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

int32_t VarApplyOptions(const char *text, uint32_t mask, ObjList *list) {
    if (!text) return 0;
    char *copy = StrDup(text);
    if (!copy) return 0;
    char *cursor = copy;
    const char *pending = nullptr;
    for (;;) {
        int32_t index;
        char *token = OptTokenize(&cursor, "=;", &index);
        if (index < 0) break;
        if (index == 1) {
            pending = token;  // a name that never got a value is dropped
            continue;
        }
        if (pending)
            VarSetFromText(pending, token, mask, list);
        else
            VarSetFromText(token, nullptr, mask, list);
        pending = nullptr;
    }
    MemFree(copy);
    return 0;
}

int32_t VarSetFromText(const char *name, const char *value, uint32_t /*mask*/, ObjList *list) {
    VarEntry *var;
    int32_t result = 0;
    int32_t changed = 0;
    bool clamped = false;
    uint32_t minValue, maxValue;
    {
        ObjListGuard hold(list);
        ObjNode *node = ObjFindByNameHeld(list, name);
        if (!node || node->Kind != OBJ_KIND_VAR) return ERR_VAR_NOT_FOUND;
        var = VarFromNode(node);
        minValue = var->minValue;
        maxValue = var->maxValue;
        // What the driver found out is not a setting.
        if (var->access & VAR_ACCESS_READ_ONLY) return ERR_ACCESS_DENIED;
        // Without a value text only a text variable has something to take:
        // it then holds no text.
        if (var->type == VarType::String)
            changed = VarSetTyped(var, var->type, value);
        else if (value)
            result = StoreValueText(var, value, &changed, &clamped);
    }
    if (changed > 0) ObjNotifyChanged(&var->Node);
    VarRefusalReport report = gRefusalReport.load(std::memory_order_acquire);
    if (report != nullptr && (clamped || result == ERR_VAR_BELOW_MIN))
        report(name, value, minValue, maxValue, clamped ? VarLimitOutcome::Clamped : VarLimitOutcome::Refused);
    return result;
}

void VarSetRefusalReport(VarRefusalReport report) { gRefusalReport.store(report, std::memory_order_release); }

int32_t VarParseRanges(VarEntry *var, const char *text) {
    if (!var || !VarIsRanges(var->type)) return -1;
    size_t pairWidth = VarElementWidth(var->type);
    size_t boundWidth = pairWidth / 2;
    bool isSigned = VarIsSignedKind(var->type);
    auto *storage = static_cast<uint8_t *>(var->value.ptr);
    if (storage) std::memset(storage, 0, static_cast<size_t>(var->capacity) * pairWidth);
    var->count = 0;
    if (!text) return -1;

    bool lowerPending = false;
    uint32_t lower = 0;
    OptSpan span;
    for (const char *cursor = text; *cursor; cursor = span.next) {
        if (!OptScan(cursor, "-,", &span)) return -1;
        while (span.begin < span.end && *span.begin == ' ') ++span.begin;
        if (span.begin == span.end) break;
        if (span.index == 1) {
            if (lowerPending) return -1;
            lower = ReadSpan(span, isSigned);
            lowerPending = true;
            continue;
        }
        if (!lowerPending) return -1;
        uint32_t upper = ReadSpan(span, isSigned);
        if (var->count >= var->capacity || !storage) return ERR_VAR_TOO_LONG;
        uint8_t *pair = storage + static_cast<size_t>(var->count) * pairWidth;
        PutLow(pair, lower, boundWidth);
        PutLow(pair + boundWidth, upper, boundWidth);
        var->count += 1;
        lowerPending = false;
    }
    return lowerPending ? -1 : var->count;
}
