// Variable records, creation from definition tables and the typed accessors.
#include "config/varlist.h"

#include <cstring>

#include "config/memory.h"
#include "config/text.h"
#include "zepslcan.h"

namespace {

// Names VarRelease as the release hook of every variable node VarCreate makes.
const ObjClass kVarClass = {VarRelease};

// The accessor families; an accessor touches only variables of its own kind,
// so a number is never written over a pointer or read out of one.
enum class Kind { Numeric, Text, Pointer };

// List and range types match no kind, so every typed setter and getter refuses them.
bool KindMatches(VarType type, Kind kind) {
    switch (kind) {
    case Kind::Numeric: return VarIsNumeric(type);
    case Kind::Text: return type == VarType::String;
    case Kind::Pointer: return type == VarType::Pointer;
    }
    return false;
}

// Codes 1 to 18 and 0x80 to 0x82; any other, such as 0 or 19, makes VarCreate fail.
bool IsKnownType(VarType type) {
    int32_t code = static_cast<int32_t>(type);
    return (code >= 1 && code <= 18) || type == VarType::Block || type == VarType::String ||
           type == VarType::Pointer;
}

// Codes 7 through String (0x81) cover lists, ranges, Block and String, whose pointers this module
// allocated; a Pointer value belongs to the caller.
bool OwnsStorage(VarType type) {
    int32_t code = static_cast<int32_t>(type);
    return code >= 7 && code <= static_cast<int32_t>(VarType::String);
}

VarEntry *FindVarHeld(ObjList *list, const char *name) {
    ObjNode *node = ObjFindByNameHeld(list, name);
    return node && node->Kind == OBJ_KIND_VAR ? VarFromNode(node) : nullptr;
}

// Width 1 gives 0xFF, 2 gives 0xFFFF; the branch for 4 and up avoids shifting 1u by 32 bits, which
// C++ leaves undefined.
uint32_t LowMask(size_t width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// Replaces the low-order `width` bytes of the value slot; true when that
// changed them.
bool StoreLow(VarEntry *var, uint32_t value, size_t width) {
    uint32_t mask = LowMask(width);
    // Example: num 0x12345678, value 0xAB, width 1 gives 0x123456AB; the upper three bytes
    // survive.
    uint32_t next = (var->value.num & ~mask) | (value & mask);
    if (next == var->value.num) return false;
    var->value.num = next;
    return true;
}

// A failed copy leaves the variable without text; that is still a change.
bool StoreText(VarEntry *var, const char *text) {
    auto *old = static_cast<char *>(var->value.ptr);
    if (StrCompare(old, text) == 0) return false;
    // The copy is made before the old text is freed, so text may point inside the old string.
    var->value.ptr = StrDup(text);
    MemFree(old);
    return true;
}

// Lookup, access test and store under one hold of the list lock; the change
// hooks run after it is released so that they may use the list themselves.
template <typename Store>
int32_t SetVar(const char *name, uint32_t mask, ObjList *list, Kind kind, Store store) {
    if (!list) return 0;
    VarEntry *var;
    bool changed;
    {
        // One hold keeps the variable from changing or vanishing between the access tests and the
        // store.
        ObjListGuard hold(list);
        var = FindVarHeld(list, name);
        if (!var) return -1;
        // Granted when the mask shares a bit with the flags: VAR_MASK_APP (0xFF01) against flags
        // 0x0002 shares none and is refused.
        if ((mask & var->access) == 0) return ERR_ACCESS_DENIED;
        // Read-only variables take only a mask exactly equal to VAR_MASK_DRIVER; VAR_MASK_APP |
        // VAR_MASK_DRIVER is still refused.
        if ((var->access & VAR_ACCESS_READ_ONLY) && mask != VAR_MASK_DRIVER) return ERR_ACCESS_DENIED;
        if (!KindMatches(var->type, kind)) return -1;
        int32_t stored = store(var);  // < 0 refused, 0 equal, 1 changed
        if (stored < 0) return stored;
        changed = stored > 0;
    }
    if (changed) ObjNotifyChanged(&var->Node);
    return 0;
}

template <typename T, typename Read>
T GetVar(const char *name, uint32_t mask, ObjList *list, Kind kind, Read read) {
    if (!list) return T{};
    ObjListGuard hold(list);
    VarEntry *var = FindVarHeld(list, name);
    // Any refusal yields T{}, which the caller cannot tell from a stored zero or null; read-only
    // variables pass here since only the mask is tested.
    if (!var || (mask & var->access) == 0 || !KindMatches(var->type, kind)) return T{};
    return read(var);
}

// The limits apply to the whole value the store would leave, also when a
// narrower setter replaces only its low-order bytes.
template <typename T>
int32_t SetNumber(const char *name, T value, uint32_t mask, ObjList *list) {
    return SetVar(name, mask, list, Kind::Numeric, [value](VarEntry *var) -> int32_t {
        uint32_t low = LowMask(sizeof(T));
        // Example: a variable holding 0x00001234, set through VarSetAsUByte(0x56), is checked as
        // 0x00001256; if refused it keeps 0x00001234.
        int32_t allowed = VarCheckLimits(var, (var->value.num & ~low) | (static_cast<uint32_t>(value) & low));
        if (allowed < 0) return allowed;
        // The setter's width, not the variable's type, decides how many bytes change;
        // VarSetAsByte(-1) converts to 0xFFFFFFFF, masked to 0xFF.
        return StoreLow(var, static_cast<uint32_t>(value), sizeof(T)) ? 1 : 0;
    });
}

template <typename T>
T GetNumber(const char *name, uint32_t mask, ObjList *list) {
    return GetVar<T>(name, mask, list, Kind::Numeric, [](VarEntry *var) {
        // A ULong variable holding 0x000001FF reads as 0xFF through VarGetAsUByte and as -1
        // through VarGetAsByte.
        return static_cast<T>(var->value.num & LowMask(sizeof(T)));
    });
}

}  // namespace

bool VarIsNumeric(VarType type) {
    int32_t code = static_cast<int32_t>(type);
    return code >= 1 && code <= 6;
}

bool VarIsList(VarType type) {
    int32_t code = static_cast<int32_t>(type);
    return code >= 7 && code <= 12;
}

bool VarIsRanges(VarType type) {
    int32_t code = static_cast<int32_t>(type);
    return code >= 13 && code <= 18;
}

bool VarIsSignedKind(VarType type) {
    int32_t code = static_cast<int32_t>(type);
    // (code - 1) % 6 is the position within a group of six, and even positions are signed:
    // WordRanges (15) gives 2, signed; UWordRanges (16) gives 3, unsigned.
    return code >= 1 && code <= 18 && ((code - 1) % 6) % 2 == 0;
}

size_t VarElementWidth(VarType type) {
    // Range entries give the width of a pair, such as 4 for WordRanges; codes above 18 give 0.
    static const uint8_t kWidths[19] = {0, 1, 1, 2, 2, 4, 4, 1, 1, 2, 2, 4, 4, 2, 2, 4, 4, 8, 8};
    int32_t code = static_cast<int32_t>(type);
    return code >= 0 && code <= 18 ? kWidths[code] : 0;
}

int32_t VarListAddDefs(ObjList *list, const VarDef *defs) {
    if (!list || !defs) return 0;
    ObjListGuard hold(list);
    int32_t rows = 0;
    for (const VarDef *row = defs; row->name; ++row) {
        // An existing variable is reused: the row overwrites its access flags and limits but not
        // its type or capacity.
        VarEntry *var = FindVarHeld(list, row->name);
        if (!var) var = VarCreate(row->name, row->type, row->capacity, list);
        if (!var) break;
        var->access = row->access;
        var->minValue = row->minValue;
        // Defaults go through VarSetTyped, which checks no limits and runs no change hooks.
        var->maxValue = row->maxValue;
        // A variable made earlier with another type keeps its value: the
        // typed store refuses the mismatch.
        if (row->def && !VarIsList(row->type)) VarSetTyped(var, row->type, row->def);
        ++rows;
    }
    return rows;
}

VarEntry *VarCreate(const char *name, VarType type, int32_t capacity, ObjList *list) {
    if (!list || !IsKnownType(type)) return nullptr;
    // Lists, range lists and Block get storage; a negative capacity is refused.
    bool stored = VarIsList(type) || VarIsRanges(type) || type == VarType::Block;
    if (stored && capacity < 0) return nullptr;
    ObjNode *node = ObjCreate(list, OBJ_KIND_VAR, 0, name, &kVarClass, sizeof(VarEntry));
    if (!node) return nullptr;
    VarEntry *var = VarFromNode(node);
    var->type = type;
    if (stored) {
        // Block capacity counts bytes, the others count elements or pairs: WordRanges capacity 10
        // gets 10 pairs of 4 bytes.
        size_t width = type == VarType::Block ? 1 : VarElementWidth(type);
        if (capacity > 0) {
            var->value.ptr = MemCalloc(static_cast<size_t>(capacity), width);
            if (!var->value.ptr) {
                ObjDeleteHeld(node);
                return nullptr;
            }
        }
        var->capacity = capacity;
    }
    return var;
}

int32_t VarCheckLimits(const VarEntry *var, uint32_t value) {
    // maxValue 0 switches off both limits, minValue included.
    if (var->maxValue == 0) return 0;
    // Comparisons are unsigned: with limits 1 to 64, a Long of -1 arrives as 0xFFFFFFFF and is
    // refused as above the maximum.
    if (value < var->minValue) return ERR_VAR_BELOW_MIN;
    return value > var->maxValue ? ERR_VAR_ABOVE_MAX : 0;
}

int32_t VarSetTyped(VarEntry *var, VarType type, const void *value) {
    if (!var) return 0;
    // The type must match exactly: a UByte default given to a Byte variable returns -1.
    if (type != var->type) return -1;
    if (VarIsNumeric(type)) {
        if (!value) return 0;
        size_t width = VarElementWidth(type);
        uint32_t number = 0;
        // Exactly width bytes are read, so a one-byte default is not read past its end.
        std::memcpy(&number, value, width);
        return StoreLow(var, number, width) ? 1 : 0;
    }
    if (type == VarType::Block)
        return value ? VarSetBlock(var, value, static_cast<size_t>(var->capacity)) : 0;
    if (type == VarType::String) return StoreText(var, static_cast<const char *>(value)) ? 1 : 0;
    return 0;
}

int32_t VarSetBlock(VarEntry *var, const void *data, size_t len) {
    if (!var) return 0;
    if (var->type != VarType::Block) return -1;
    auto *block = static_cast<uint8_t *>(var->value.ptr);
    if (!block) return 0;
    size_t cap = static_cast<size_t>(var->capacity);
    // n is min(len, capacity), or 0 for null data, which clears the block; capacity 8 and len 3
    // copy 3 bytes and zero the other 5.
    size_t n = !data ? 0 : len < cap ? len : cap;
    auto *src = static_cast<const uint8_t *>(data);
    bool same = (n == 0 || std::memcmp(block, src, n) == 0);
    // Equal only when the first n bytes match and every byte after them is already zero.
    for (size_t i = n; same && i < cap; ++i) same = block[i] == 0;
    if (same) return 0;
    // The block keeps its storage: writing in place cannot fail, so the
    // variable never loses its block to an allocation failure.
    if (n) std::memcpy(block, src, n);
    std::memset(block + n, 0, cap - n);
    return 1;
}

void VarRelease(ObjNode *node) {
    if (!node) return;
    VarEntry *var = VarFromNode(node);
    if (OwnsStorage(var->type) && var->value.ptr) {
        MemFree(var->value.ptr);
        var->value.ptr = nullptr;
    }
}

int32_t VarSetAsByte(const char *name, int8_t value, uint32_t mask, ObjList *list) {
    return SetNumber(name, value, mask, list);
}
int32_t VarSetAsUByte(const char *name, uint8_t value, uint32_t mask, ObjList *list) {
    return SetNumber(name, value, mask, list);
}
int32_t VarSetAsWord(const char *name, int16_t value, uint32_t mask, ObjList *list) {
    return SetNumber(name, value, mask, list);
}
int32_t VarSetAsUWord(const char *name, uint16_t value, uint32_t mask, ObjList *list) {
    return SetNumber(name, value, mask, list);
}
int32_t VarSetAsLong(const char *name, int32_t value, uint32_t mask, ObjList *list) {
    return SetNumber(name, value, mask, list);
}
int32_t VarSetAsULong(const char *name, uint32_t value, uint32_t mask, ObjList *list) {
    return SetNumber(name, value, mask, list);
}

int32_t VarSetAsString(const char *name, const char *value, uint32_t mask, ObjList *list) {
    return SetVar(name, mask, list, Kind::Text,
                  [value](VarEntry *var) { return StoreText(var, value); });
}

int32_t VarSetAsPointer(const char *name, void *value, uint32_t mask, ObjList *list) {
    return SetVar(name, mask, list, Kind::Pointer, [value](VarEntry *var) {
        if (var->value.ptr == value) return false;
        var->value.ptr = value;
        return true;
    });
}

int8_t VarGetAsByte(const char *name, uint32_t mask, ObjList *list) {
    return static_cast<int8_t>(GetNumber<uint8_t>(name, mask, list));
}
uint8_t VarGetAsUByte(const char *name, uint32_t mask, ObjList *list) {
    return GetNumber<uint8_t>(name, mask, list);
}
int16_t VarGetAsWord(const char *name, uint32_t mask, ObjList *list) {
    return static_cast<int16_t>(GetNumber<uint16_t>(name, mask, list));
}
uint16_t VarGetAsUWord(const char *name, uint32_t mask, ObjList *list) {
    return GetNumber<uint16_t>(name, mask, list);
}
int32_t VarGetAsLong(const char *name, uint32_t mask, ObjList *list) {
    return static_cast<int32_t>(GetNumber<uint32_t>(name, mask, list));
}
uint32_t VarGetAsULong(const char *name, uint32_t mask, ObjList *list) {
    return GetNumber<uint32_t>(name, mask, list);
}

const char *VarGetAsString(const char *name, uint32_t mask, ObjList *list) {
    return GetVar<const char *>(name, mask, list, Kind::Text, [](VarEntry *var) {
        return static_cast<const char *>(var->value.ptr);
    });
}

char *VarGetAsStringCopy(const char *name, uint32_t mask, ObjList *list) {
    return GetVar<char *>(name, mask, list, Kind::Text, [](VarEntry *var) {
        return StrDup(static_cast<const char *>(var->value.ptr));
    });
}

void *VarGetAsPointer(const char *name, uint32_t mask, ObjList *list) {
    return GetVar<void *>(name, mask, list, Kind::Pointer,
                          [](VarEntry *var) { return var->value.ptr; });
}
