/*
 * Table-driven checks of the config library's string, path and memory helpers: case-insensitive
 * comparison and search, ordinary comparison, path joining, concatenation, copying, duplication
 * and zeroed allocation. Every helper result that is a new block is wrapped in OwnedText, whose
 * deleter calls MemFree, so each case releases its memory even when an assertion leaves the test
 * early. Null inputs sit beside real ones in each table, because each helper has its own null
 * rule.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/memory.h"
#include "config/text.h"
#include "platform/path.h"

namespace {

// Releases through MemFree, the release these tests pair with every helper that returns a new
// block.
struct MemDeleter {
    void operator()(void *p) const { MemFree(p); }
};
using OwnedText = std::unique_ptr<char, MemDeleter>;

// The expected value is the exact return, 0 or -1, never a sign of order: a length mismatch in
// either direction and null against non-null all give -1.
struct EqualCase {
    const char *a;
    const char *b;
    int expected;
};

TEST(StrEqualNoCase, Table)
{
    // Two nulls count as equal, but null against the empty string does not, so the null rule is
    // separate from the content comparison.
    const EqualCase cases[] = {
        {"LogFile", "LOGFILE", 0},
        {"abc", "abcd", -1},
        {"abcd", "abc", -1},
        {nullptr, nullptr, 0},
        {nullptr, "", -1},
        {"", nullptr, -1},
        {"", "", 0},
        {"a1_Z", "A1_z", 0},
        // Only ASCII letters fold: a Latin-1 umlaut is not a case of anything.
        {"\xFC", "\xDC", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StrEqualNoCase(c.a, c.b), c.expected)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

// Same null rules as StrEqualNoCase, but otherwise only the sign is checked; "ab" sorts before
// "abc" because a string that is a prefix of another sorts first.
TEST(StrCompare, NullRulesAndOrder)
{
    EXPECT_EQ(StrCompare(nullptr, nullptr), 0);
    EXPECT_EQ(StrCompare(nullptr, ""), -1);
    EXPECT_EQ(StrCompare("", nullptr), -1);
    EXPECT_LT(StrCompare("a", "b"), 0);
    EXPECT_GT(StrCompare("b", "a"), 0);
    EXPECT_LT(StrCompare("ab", "abc"), 0);
    EXPECT_EQ(StrCompare("same", "same"), 0);
    // Bytes compare unsigned: a Latin-1 byte sorts after ASCII.
    EXPECT_GT(StrCompare("\xFC", "z"), 0);
}

// The offset points just past the match, not at its start: in "LogFile=Debug.log" the keyword
// spans bytes 8 to 12 and the expected pointer is text + 13. "xDDEBUG" checks that a false start
// on the first D still finds the match ending at 7.
struct FindCase {
    const char *text;
    const char *keyword;
    int offset;  // -1: not found
};

TEST(StrFindNoCase, Table)
{
    const FindCase cases[] = {
        {"x=1;debug", "DEBUG", 9},
        {"LogFile=Debug.log", "DEBUG", 13},
        {"xDDEBUG", "DEBUG", 7},
        {"DEBU", "DEBUG", -1},
        {"", "DEBUG", -1},
        {"LogFlags=16", "DEBUG", -1},
        {"dEbUg;LogFlags=1", "DEBUG", 5},
    };
    for (const auto &c : cases) {
        const char *r = StrFindNoCase(c.text, c.keyword);
        if (c.offset < 0)
            EXPECT_EQ(r, nullptr) << c.text;
        else
            EXPECT_EQ(r, c.text + c.offset) << c.text;
    }
    EXPECT_EQ(StrFindNoCase(nullptr, "DEBUG"), nullptr);
}

struct JoinCase {
    const char *dir;
    const char *file;
    const char *expected;  // null: null result
};

// An absolute file, or a relative one with its own directory part such as "logs/x.log", comes back
// unchanged and the directory is dropped. A null directory gives the file alone, a null file gives
// null, and "/" is not doubled.
TEST(PathJoin, Table)
{
    const JoinCase cases[] = {
        {"/opt/drv/", "x.log", "/opt/drv/x.log"},
        {"/opt/drv", "/var/log/x.log", "/var/log/x.log"},
        {"/opt/drv", "logs/x.log", "logs/x.log"},
        {nullptr, "x.log", "x.log"},
        {nullptr, nullptr, nullptr},
        {"/opt/drv", nullptr, nullptr},
        {"/", "x.log", "/x.log"},
    };
    for (const auto &c : cases) {
        OwnedText r(PathJoin(c.dir, c.file));
        // A null expectation means the join itself must fail, so the string comparison is skipped.
        if (!c.expected) {
            EXPECT_EQ(r.get(), nullptr);
            continue;
        }
        ASSERT_NE(r.get(), nullptr) << c.expected;
        EXPECT_STREQ(r.get(), c.expected);
    }
    // A directory without a trailing separator gets the platform's own.
    OwnedText joined(PathJoin("/opt/drv", "x.log"));
    ASSERT_NE(joined.get(), nullptr);
    EXPECT_EQ(std::string(joined.get()), std::string("/opt/drv") + PlatPathSeparator() + "x.log");
}

// The argument list ends at the first nullptr, so a null first argument is an empty list and
// yields null, while empty strings still yield an allocated "".
TEST(StrConcat, JoinsUpToClosingNull)
{
    OwnedText abc(StrConcat("a", "b", "c", nullptr));
    ASSERT_TRUE(abc);
    EXPECT_STREQ(abc.get(), "abc");
    OwnedText a(StrConcat("a", nullptr));
    ASSERT_TRUE(a);
    EXPECT_STREQ(a.get(), "a");
    EXPECT_EQ(StrConcat(nullptr, "b", nullptr), nullptr);
    OwnedText empty(StrConcat("", "", nullptr));
    ASSERT_TRUE(empty);
    EXPECT_STREQ(empty.get(), "");
}

// The returned pointer is the copied terminator, so calls chain: "ab" ends at buf + 2, and "cd"
// written from there overwrites that terminator to give "abcd" ending at buf + 4.
TEST(StrCopyEnd, ReturnsCopiedTerminator)
{
    char buf[16];
    char *end = StrCopyEnd(buf, "ab");
    EXPECT_EQ(end, buf + 2);
    EXPECT_EQ(*end, '\0');
    end = StrCopyEnd(end, "cd");
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(end, buf + 4);
}

TEST(StrDupMemDup, CopiesAndNullRules)
{
    EXPECT_EQ(StrDup(nullptr), nullptr);
    EXPECT_EQ(MemDup(nullptr, 4), nullptr);
    const char src[] = "gro\xDF";
    OwnedText copy(StrDup(src));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), src);
    // Comparing sizeof src bytes, 5 here, checks the terminator and the non-ASCII byte were copied
    // too.
    EXPECT_EQ(std::memcmp(copy.get(), src, sizeof src), 0);
    // The leading zero byte makes MemDup copy by length rather than stop at a terminator.
    const unsigned char bytes[3] = {0, 0xFF, 7};
    std::unique_ptr<void, MemDeleter> dup(MemDup(bytes, sizeof bytes));
    ASSERT_TRUE(dup);
    EXPECT_EQ(std::memcmp(dup.get(), bytes, sizeof bytes), 0);
}

TEST(MemCalloc, ZeroFilledAndOverflowRefused)
{
    std::unique_ptr<unsigned char, MemDeleter> block(static_cast<unsigned char *>(MemCalloc(8, 4)));
    ASSERT_TRUE(block);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(block.get()[i], 0);
    // SIZE_MAX / 2 times 4 overflows size_t, so the call must return null instead of allocating a
    // wrapped-around size.
    EXPECT_EQ(MemCalloc(SIZE_MAX / 2, 4), nullptr);
    MemFree(nullptr);  // ignored
}

}  // namespace
