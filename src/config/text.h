#pragma once

#include <cstddef>
// Text helpers with fixed rules for absent (null) texts. Every text returned
// is a new block from MemAlloc owned by the caller.

char *StrDup(const char *text);
// Copies text with its terminator to dest; returns the copied terminator, where
// the next text is to be appended.
char *StrCopyEnd(char *dest, const char *text);
// Copies text into dest, cut so that it ends with a NUL within size bytes
// (size > 0); a null text gives "".
void StrCopyCut(char *dest, size_t size, const char *text);
// first followed by every further text up to the closing null entry.
char *StrConcat(const char *first, ...) __attribute__((sentinel));
// Ordinal byte comparison; both null 0, exactly one null -1.
int StrCompare(const char *a, const char *b);
// 0 when equal ignoring case ("C" locale), else -1; no ordering.
int StrEqualNoCase(const char *a, const char *b);
// keyword must be upper case; returns the position just behind the first
// occurrence in text, or null.
const char *StrFindNoCase(const char *text, const char *keyword);
// file alone when it has a path separator of its own ('/'; on Windows also
// '\\') or there is no directory; otherwise directory + separator + file (no
// doubled separator). Null when file is null.
char *PathJoin(const char *directory, const char *file);
