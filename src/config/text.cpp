/*
 * Provides string helpers on the driver heap: duplication, joining several texts, ordinal and
 * locale-independent case-blind comparison, keyword search, path joining and bounded copying.
 * StrConcat measures every argument, allocates once, then chains StrCopyEnd, whose returned end is
 * where the next piece goes. PathJoin is built on StrDup and StrConcat.
 */
#include "config/text.h"

#include <cstdarg>
#include <cstring>

#include "config/memory.h"
#include "platform/path.h"

namespace {
// toupper() depends on the process locale; names must match the same way
// whatever locale the application has set.
inline unsigned char UpperC(unsigned char c)
{
    // Only ASCII a to z are folded; bytes above 127 stay as they are.
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
bool HasSeparator(const char *name)
{
    for (; *name; ++name)
        if (PlatPathIsSeparator(*name))
            return true;
    return false;
}

}  // namespace

char *StrDup(const char *text)
{
    if (!text)
        return nullptr;
    return static_cast<char *>(MemDup(text, std::strlen(text) + 1));
}

char *StrCopyEnd(char *dest, const char *text)
{
    size_t n = std::strlen(text);
    std::memcpy(dest, text, n + 1);
    return dest + n;
}

char *StrConcat(const char *first, ...)
{
    if (!first)
        return nullptr;
    // The +1 reserves the single terminator; the later texts add only their characters.
    size_t len = std::strlen(first) + 1;
    va_list ap;
    va_start(ap, first);
    for (const char *t = va_arg(ap, const char *); t; t = va_arg(ap, const char *))
        len += std::strlen(t);
    va_end(ap);

    char *result = static_cast<char *>(MemAlloc(len));
    if (!result)
        return nullptr;
    char *end = StrCopyEnd(result, first);
    // The variable arguments are walked a second time, so va_start must run again after va_end.
    va_start(ap, first);
    for (const char *t = va_arg(ap, const char *); t; t = va_arg(ap, const char *))
        end = StrCopyEnd(end, t);
    va_end(ap);
    return result;
}

int StrCompare(const char *a, const char *b)
{
    if (!a || !b)
        return (a == b) ? 0 : -1;
    return std::strcmp(a, b);  // compares as unsigned char, as an ordinal order should
}

int StrEqualNoCase(const char *a, const char *b)
{
    if (!a || !b)
        return (a == b) ? 0 : -1;
    const auto *pa = reinterpret_cast<const unsigned char *>(a);
    const auto *pb = reinterpret_cast<const unsigned char *>(b);
    for (;; ++pa, ++pb) {
        if (UpperC(*pa) != UpperC(*pb))
            return -1;
        // Reached only when both bytes matched, so a terminator here ends both texts at once.
        if (*pa == 0)
            return 0;
    }
}

const char *StrFindNoCase(const char *text, const char *keyword)
{
    if (!text || !keyword)
        return nullptr;
    size_t klen = std::strlen(keyword);
    for (const char *start = text; *start; ++start) {
        size_t i = 0;
        // keyword is compared unchanged, which is why it must already be upper case; the start[i]
        // test stops a match at the end of text.
        while (i < klen && start[i] &&
               UpperC(static_cast<unsigned char>(start[i])) == static_cast<unsigned char>(keyword[i]))
            ++i;
        if (i == klen)
            return start + klen;
    }
    return nullptr;
}

char *PathJoin(const char *directory, const char *file)
{
    if (!file)
        return nullptr;
    if (!directory || !*directory || HasSeparator(file))
        return StrDup(file);
    size_t dlen = std::strlen(directory);
    // Example: "cfg/" and "a.ini" give "cfg/a.ini", not "cfg//a.ini".
    if (PlatPathIsSeparator(directory[dlen - 1]))
        return StrConcat(directory, file, nullptr);
    const char separator[2] = {PlatPathSeparator(), '\0'};
    return StrConcat(directory, separator, file, nullptr);
}

void StrCopyCut(char *dest, size_t size, const char *text)
{
    size_t n = text != nullptr ? std::strlen(text) : 0;
    // Example: size 8 and a 12-byte text copy 7 bytes, then the NUL goes to dest[7].
    if (n >= size)
        n = size - 1;
    if (n > 0)
        std::memcpy(dest, text, n);
    dest[n] = '\0';
}
