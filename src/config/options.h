// Option strings: "name=value" items separated by ";" that assign the
// variables of one list. Unknown names and unusable values are skipped.
#pragma once

#include <cstdint>

#include "config/varlist.h"

// Next token at *cursor, ended by one of `separators`. *sepIndex becomes k
// for the k-th separator character, 0 when the text ended the token, -1 when
// no token is left (the result is then null and the cursor unmoved).
// Writes terminators into the text. A double-quoted token may contain
// separators; the quotes themselves are dropped.
char *OptTokenize(char **cursor, const char *separators, int32_t *sepIndex);

// Reads a 32-bit number from at most `len` bytes of `text` (or up to its
// terminator): decimal, 0x hexadecimal or 0 octal, with sign; out-of-range
// values are clamped. The result carries the bits of the signed or unsigned
// reading.
uint32_t OptReadNumber(const char *text, size_t len, bool isSigned);

// What became of a number outside its variable's limits: one above the
// largest is taken as the largest, one below the least is refused (the
// variable keeps what it held).
enum class VarLimitOutcome { Refused, Clamped };
// Told of every such value, so that it leaves a trace. Called without any
// list lock held. Null: nobody is told.
using VarRefusalReport = void (*)(const char *name, const char *value, uint32_t minValue, uint32_t maxValue,
                                  VarLimitOutcome outcome);
void VarSetRefusalReport(VarRefusalReport report);

// Always 0; the text is not changed. The mask is not evaluated.
int32_t VarApplyOptions(const char *text, uint32_t mask, ObjList *list);
// 0; ERR_VAR_NOT_FOUND; ERR_VAR_TOO_LONG when a list value holds more values
// than the variable's capacity; ERR_VAR_BELOW_MIN when a number lies below
// the variable's least value (nothing stored). A number above its largest
// value stores that value (0). The refusal report is told of both. `value`
// may be null (an item without "=").
int32_t VarSetFromText(const char *name, const char *value, uint32_t mask, ObjList *list);
// Number of pairs; -1 malformed; ERR_VAR_TOO_LONG beyond the capacity.
// Caller holds the list lock.
int32_t VarParseRanges(VarEntry *var, const char *text);
