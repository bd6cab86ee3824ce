// Typed, named configuration variables. A variable list is an object list
// whose nodes are VarEntry records; it is filled from a definition table and
// then changed by option strings and the typed setters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/objlist.h"

enum class VarType : int32_t {
    Byte = 1,
    UByte = 2,
    Word = 3,
    UWord = 4,
    Long = 5,
    ULong = 6,
    ByteList = 7,
    UByteList = 8,
    WordList = 9,
    UWordList = 10,
    LongList = 11,
    ULongList = 12,
    ByteRanges = 13,
    UByteRanges = 14,
    WordRanges = 15,
    UWordRanges = 16,
    LongRanges = 17,
    ULongRanges = 18,
    Block = 0x80,
    String = 0x81,
    Pointer = 0x82,
};

// Masks presented by the callers; a mask is granted when it shares a bit
// with the variable's access flags.
constexpr uint32_t VAR_MASK_APP = 0xFF01;    // application calls, CanSetOptions
constexpr uint32_t VAR_MASK_OPEN = 0xFF02;   // CanDeviceOpen parameter list
constexpr uint32_t VAR_MASK_DRIVER = 0xFF04; // initialisation and the driver itself
// Access flag of a variable that shows what the driver found out (an
// adapter's answers, what it learned of the adapter): every caller may read
// it, only the driver's own typed setters (VAR_MASK_DRIVER) write it, and
// option strings never do. It lies outside the 16 bits a mask presents, so
// no mask test ever grants or refuses anything because of it.
constexpr uint32_t VAR_ACCESS_READ_ONLY = 0x10000;

// Codes 1-6 hold the value itself in the low-order bytes of `num`; every
// other code keeps a pointer (storage, owned text or opaque pointer).
union VarValue {
    uint32_t num;
    void *ptr;
};

struct VarEntry {
    ObjNode Node;
    VarValue value;
    VarType type;
    int32_t count;     // elements or pairs held (lists, range lists)
    int32_t capacity;  // elements or pairs (lists, range lists); bytes (Block)
    uint32_t access;
    // Numeric values allowed, as unsigned 32-bit numbers; maxValue 0: any.
    uint32_t minValue;
    uint32_t maxValue;
};

struct VarDef {
    const char *name;  // null ends the table
    VarType type;
    int32_t capacity;
    uint32_t access;
    const void *def;   // value of the type's width, block or text; null for none
    // Limits of a numeric variable whose value sizes an allocation; a value
    // outside them is refused and the variable keeps what it held.
    uint32_t minValue = 0;
    uint32_t maxValue = 0;  // 0: no limit
};

inline VarEntry *VarFromNode(ObjNode *node) { return reinterpret_cast<VarEntry *>(node); }

bool VarIsNumeric(VarType type);         // Byte ... ULong
bool VarIsList(VarType type);            // ByteList ... ULongList
bool VarIsRanges(VarType type);          // ByteRanges ... ULongRanges
bool VarIsSignedKind(VarType type);      // Byte, Word, Long and their lists and ranges
// Bytes of one value, or of one pair for range lists; 0 for Block, String, Pointer.
size_t VarElementWidth(VarType type);

// Number of rows processed.
int32_t VarListAddDefs(ObjList *list, const VarDef *defs);
// Caller holds the list lock.
VarEntry *VarCreate(const char *name, VarType type, int32_t capacity, ObjList *list);
// 1 changed, 0 equal or no typed store for the type, -1 type mismatch.
// Neither locks nor notifies.
int32_t VarSetTyped(VarEntry *var, VarType type, const void *value);
// Stores `len` bytes of `data` as the block, zero-filling the rest of its
// capacity (only the first capacity bytes are used). 1 changed, 0 equal,
// -1 not a Block.
int32_t VarSetBlock(VarEntry *var, const void *data, size_t len);
void VarRelease(ObjNode *node);

// 0 when value lies within the variable's limits, else ERR_VAR_BELOW_MIN or
// ERR_VAR_ABOVE_MAX.
int32_t VarCheckLimits(const VarEntry *var, uint32_t value);

// Setters: 0 done (also when equal), -1 no such variable or another kind,
// -17 mask refused, -15/-16 below or above the variable's limits (the value
// is kept). Change hooks run after the lock is released.
int32_t VarSetAsByte(const char *name, int8_t value, uint32_t mask, ObjList *list);
int32_t VarSetAsUByte(const char *name, uint8_t value, uint32_t mask, ObjList *list);
int32_t VarSetAsWord(const char *name, int16_t value, uint32_t mask, ObjList *list);
int32_t VarSetAsUWord(const char *name, uint16_t value, uint32_t mask, ObjList *list);
int32_t VarSetAsLong(const char *name, int32_t value, uint32_t mask, ObjList *list);
int32_t VarSetAsULong(const char *name, uint32_t value, uint32_t mask, ObjList *list);
int32_t VarSetAsString(const char *name, const char *value, uint32_t mask, ObjList *list);
int32_t VarSetAsPointer(const char *name, void *value, uint32_t mask, ObjList *list);

// Getters: 0 or null when there is no such variable, the mask is refused or
// the variable is of another kind.
int8_t VarGetAsByte(const char *name, uint32_t mask, ObjList *list);
uint8_t VarGetAsUByte(const char *name, uint32_t mask, ObjList *list);
int16_t VarGetAsWord(const char *name, uint32_t mask, ObjList *list);
uint16_t VarGetAsUWord(const char *name, uint32_t mask, ObjList *list);
int32_t VarGetAsLong(const char *name, uint32_t mask, ObjList *list);
uint32_t VarGetAsULong(const char *name, uint32_t mask, ObjList *list);
// Borrowed: valid until the variable changes or its list is destroyed.
const char *VarGetAsString(const char *name, uint32_t mask, ObjList *list);
// New copy from MemAlloc, owned by the caller.
char *VarGetAsStringCopy(const char *name, uint32_t mask, ObjList *list);
void *VarGetAsPointer(const char *name, uint32_t mask, ObjList *list);
