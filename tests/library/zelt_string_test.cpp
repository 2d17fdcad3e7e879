// Storage rules, copies, editing and formatting of CZELTString.
#include "ZELTContainers.h"
#include "ZELTString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>
#include <unistd.h>

namespace
{
// Pins down how CZELTString owns and sizes its buffer, copies, edits and formats. Most checks go
// through ExpectText, which compares the text and also verifies length, terminator and capacity
// after each operation. Capacity counts the terminator, and growth is to the exact size needed, so
// the expected numbers are text length plus one unless an earlier, larger buffer was kept. Several
// tests chain steps on one string, where each step relies on the text and capacity left by the one
// before. Erasing, substitution and case changes run from tables.
const size_t npos = CZELTString::npos;

// Text, terminator and capacity invariant; the exact capacity when given.
void ExpectText(const CZELTString& s, const char* text, size_t capacity = 0)
{
    // Zero can mean "not given" because even an empty string has capacity 1.
    if (capacity)
    {
        EXPECT_EQ(s.capacity(), capacity) << text;
    }
    // strlen stops at a zero byte, so this helper does not suit strings with embedded zeros.
    EXPECT_EQ(s.length(), strlen(text));
    EXPECT_STREQ(s.c_str(), text);
    EXPECT_GE(s.capacity(), s.length() + 1);
    EXPECT_EQ(s.c_str()[s.length()], '\0');
}

// ---- construction and capacity --------------------------------------------

TEST(StringStorage, EmptyStrings)
{
    static_assert(std::has_virtual_destructor<CZELTString>::value, "destroyable through a pointer");
    const CZELTString def;
    const CZELTString fromNull(static_cast<const char*>(nullptr));
    CZELTString assigned("xyz");
    // Kept out of the loop below, which demands capacity 1: assigning keeps a buffer that is large
    // enough, and this one was made for "xyz".
    assigned.assign(static_cast<const char*>(nullptr));
    for (const CZELTString* s : {&def, &fromNull})
    {
        EXPECT_EQ(s->length(), 0u);
        EXPECT_EQ(s->size(), 0u);
        EXPECT_EQ(s->capacity(), 1u);
        EXPECT_TRUE(s->empty());
        // Fatal on failure, because the next line reads through the pointer.
        ASSERT_NE(s->c_str(), nullptr);
        EXPECT_EQ(s->c_str()[0], '\0');
        EXPECT_EQ(s->c_str(), s->data());
    }
    ExpectText(assigned, "");
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(def.max_size(), 2147483647u);
}

TEST(StringStorage, Constructors)
{
    ExpectText(CZELTString("hello"), "hello");
    ExpectText(CZELTString("hello", 3), "hel");
    ExpectText(CZELTString(3, 'z'), "zzz");
    ExpectText(CZELTString('q'), "q");
    // Position, then count: three characters from index 1.
    ExpectText(CZELTString(CZELTString("hello"), 1, 3), "ell");
    ExpectText(CZELTString(CZELTString("hello"), 2), "llo");
    ExpectText(CZELTString(0, 'z'), "");
    // An explicit count copies embedded zero bytes.
    const CZELTString embedded("a\0b", 3);
    // Checked by hand because ExpectText would measure only the "a".
    EXPECT_EQ(embedded.length(), 3u);
    EXPECT_EQ(embedded[2], 'b');
    // The copy takes the stored length, not the length up to the first zero byte.
    EXPECT_EQ(CZELTString(embedded).length(), 3u);
    // Every constructor allocates exactly what it needs.
    EXPECT_EQ(CZELTString("hello").capacity(), 6u);
    EXPECT_EQ(CZELTString(4, 'x').capacity(), 5u);
    EXPECT_EQ(CZELTString('x').capacity(), 2u);
}

TEST(StringStorage, AssignReusesBufferUntilItIsTooSmall)
{
    CZELTString s(9, 'x');
    // The later numbers depend on this start: nine characters and a terminator.
    ASSERT_EQ(s.capacity(), 10u);
    s.assign("abc");
    ExpectText(s, "abc", 10);
    s.assign("0123456789");
    // Ten characters need 11 bytes, one more than the buffer has.
    ExpectText(s, "0123456789", 11);
    s = "ab";
    // A shorter text does not shrink the buffer.
    EXPECT_EQ(s.capacity(), 11u);

    // assign(n, ch) reallocates only when n reaches the capacity.
    CZELTString t("abc");
    ASSERT_EQ(t.capacity(), 4u);
    // Three characters and the terminator just fill capacity 4. Four would leave no room for the
    // terminator, so the next call grows to 5.
    t.assign(3, 'x');
    ExpectText(t, "xxx", 4);
    t.assign(4, 'y');
    ExpectText(t, "yyyy", 5);
    t = 'c';
    ExpectText(t, "c", 5);
}

// Growth leaves no spare room: 3 + 2 + 1 = 6, then 5 + 3 + 1 = 9. Code that appends piece by piece
// should therefore reserve first.
TEST(StringStorage, AppendGrowsToExactSize)
{
    CZELTString s("abc");
    ASSERT_EQ(s.capacity(), 4u);
    s.append("de");
    ExpectText(s, "abcde", 6);
    s.append(3, '!');
    ExpectText(s, "abcde!!!", 9);

    CZELTString roomy(9, 'x');
    // Shortens the text but keeps capacity 10, so the append has room to spare.
    roomy.assign("ab");
    roomy.append("cd");
    EXPECT_EQ(roomy.capacity(), 10u); // fits: no reallocation
    ExpectText(roomy, "abcd");
}

TEST(StringStorage, ReserveAndClear)
{
    CZELTString s("abcd");
    ASSERT_EQ(s.capacity(), 5u);
    // The argument excludes the terminator: 4 + 1 = 5 already fits, while reserve(5) needs 6.
    s.reserve(4);
    EXPECT_EQ(s.capacity(), 5u);
    s.reserve(5);
    EXPECT_EQ(s.capacity(), 6u);
    ExpectText(s, "abcd");
    s.reserve(20);
    EXPECT_EQ(s.capacity(), 21u);
    ExpectText(s, "abcd");
    // npos + 1 wraps to 0, so the size needs a check before allocation. The string must survive
    // the failure unchanged.
    EXPECT_THROW(s.reserve(npos), std::bad_alloc);
    ExpectText(s, "abcd");

    ExpectText(s.clear(), "");
    // clear gives the buffer up, from capacity 21 down to 1, whereas erase and resize keep it.
    EXPECT_EQ(s.capacity(), 1u);
}

TEST(StringStorage, AppendForms)
{
    CZELTString s("ab");
    // Appending null text adds nothing, through append and += alike.
    s.append(static_cast<const char*>(nullptr));
    s += static_cast<const char*>(nullptr);
    ExpectText(s, "ab");
    s += "cd";
    s += CZELTString("ef");
    s += 'g';
    s.push_back('h');
    ExpectText(s, "abcdefgh");
    s.append("xyz", 2);
    ExpectText(s, "abcdefghxy");

    CZELTString t;
    const CZELTString src("01234");
    t.append(src, 1, 2);
    ExpectText(t, "12");
    // npos as the count takes the rest of the source, here "34".
    t.append(src, 3, npos);
    ExpectText(t, "1234");
    t.append(src, 5, 3); // at the end: nothing
    t.append(src, 6, 3); // past the end: nothing
    ExpectText(t, "1234");
    // Only the 4 at index 4 is left, so the count of 100 is cut to 1.
    t.append(src, 4, 100);
    ExpectText(t, "12344");
}

TEST(StringStorage, ConcatenationOperators)
{
    const CZELTString a("ab");
    const CZELTString b("cd");
    ExpectText(a + b, "abcd");
    ExpectText(a + "x", "abx");
    ExpectText("x" + a, "xab");
    ExpectText('x' + a, "xab");
    ExpectText(a + 'x', "abx");
    ExpectText(a + static_cast<const char*>(nullptr), "ab");
    // The operators build new strings and leave their operands alone.
    ExpectText(a, "ab");
}

// ---- deep copies and aliasing ----------------------------------------------

TEST(StringCopies, CopiesNeverShareABuffer)
{
    CZELTString original("hello");
    CZELTString copy(original);
    CZELTString assigned;
    assigned = original;
    CZELTString part = original.substr(1, 3);
    // Even adding nothing must produce a separate buffer.
    CZELTString sum = original + "";
    // Writing through each string would show up in the original if a buffer were shared; the last
    // check of the test looks for that.
    for (CZELTString* s : {&copy, &assigned, &sum})
    {
        EXPECT_NE(s->c_str(), original.c_str());
        (*s)[0] = 'J';
        EXPECT_STREQ(s->c_str(), "Jello");
    }
    part[0] = 'E';
    ExpectText(part, "Ell");
    ExpectText(original, "hello");
}

TEST(StringCopies, SelfAssignmentAndSelfAppend)
{
    CZELTString s("abcdef");
    // Self-assignment must keep both the text and this address.
    const char* before = s.c_str();
    CZELTString& same = s;
    s = same;
    s.assign(same);
    ExpectText(s, "abcdef");
    EXPECT_EQ(s.c_str(), before);

    // Source and destination overlap in one buffer, so the characters must be moved as overlapping
    // memory.
    s.assign(s.c_str() + 2, 3); // a part of itself
    ExpectText(s, "cde");
    s.assign(same, 1, npos);
    ExpectText(s, "de");

    CZELTString t("abc");
    t.append(t); // needs a new buffer: the old one must live through the copy
    ExpectText(t, "abcabc");
    // The source points into t's own buffer. "abcabc" has capacity 7 and the result needs 9, so
    // the buffer is replaced while it is still being read from.
    t.append(t.c_str() + 1, 2);
    ExpectText(t, "abcabcbc");
    t.append(t, 6, npos);
    ExpectText(t, "abcabcbcbc");
}

// The buffers change owner without copying: each address moves to the other string, and its
// capacity goes with it.
TEST(StringCopies, SwapExchangesEverything)
{
    CZELTString a("short");
    CZELTString b(20, 'x');
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    a.swap(b);
    EXPECT_EQ(a.c_str(), pb);
    EXPECT_EQ(b.c_str(), pa);
    EXPECT_EQ(a.capacity(), 21u);
    EXPECT_EQ(b.capacity(), 6u);
    ExpectText(b, "short");
}

TEST(StringCopies, WorksAsContainerElement)
{
    CZELTArray<CZELTString> array;
    array.Append(CZELTString("one"));
    array.Append(CZELTString("two"));
    CZELTArray<CZELTString> copy(array);
    // Writes to the copied array only; the first array must still read "one".
    copy[0] += "!";
    EXPECT_STREQ(array[0].c_str(), "one");
    EXPECT_STREQ(copy[0].c_str(), "one!");
    EXPECT_NE(array[1].c_str(), copy[1].c_str());

    CZELTMap<CZELTString, int> map;
    map[CZELTString("a")] = 1;
    map[CZELTString("b")] = 2;
    // This key is a new temporary, so it can match only by content. The count stays 2 and the
    // value is replaced.
    map[CZELTString("a")] = 3;
    EXPECT_EQ(map.GetCount(), 2u);
    EXPECT_EQ(map[CZELTString("a")], 3);
}

// ---- substrings ------------------------------------------------------------

TEST(StringSubstrings, SubstrLeftRightCopy)
{
    const CZELTString s("abcdef");
    ExpectText(s.substr(2), "cdef");
    ExpectText(s.substr(2, 2), "cd");
    ExpectText(s.substr(6), "");
    ExpectText(s.substr(10, 2), ""); // past the end: clamped
    ExpectText(s.left(2), "ab");
    ExpectText(s.left(6), "abcdef");
    ExpectText(s.left(100), "abcdef");
    ExpectText(s.right(2), "ef");
    ExpectText(s.right(0), "");
    ExpectText(s.right(100), "abcdef");

    char buffer[8];
    // The filler shows exactly which bytes copy writes.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(s.copy(buffer, 3, 1), 3u);
    // The explicit size is needed because the buffer holds no terminator.
    EXPECT_EQ(std::string(buffer, 8), "bcd#####"); // no terminating zero
    memset(buffer, '#', sizeof buffer);
    // From index 4 only e and f remain, so the return value does not tell how many bytes are
    // valid.
    EXPECT_EQ(s.copy(buffer, 5, 4), 5u); // returns n even when fewer are copied
    EXPECT_EQ(std::string(buffer, 8), "ef######");
    EXPECT_EQ(s.copy(buffer, 5, 100), 5u); // past the end: nothing copied
    // The buffer was not refilled, so the result of the previous call must still be there.
    EXPECT_EQ(std::string(buffer, 8), "ef######");
}

// ---- editing ---------------------------------------------------------------

struct EraseCase
{
    const char* text;
    size_t pos;
    // npos, or a count past the end, erases the rest.
    size_t n;
    const char* expected;
};

// Examples: pos 1 and n 2 drop b and c from "abcdef"; pos 6 equals the length and drops nothing.
const EraseCase kEraseCases[] = {
    {"abcdef", 1, 2, "adef"},   {"abcdef", 2, npos, "ab"}, {"abcdef", 2, 4, "ab"},
    {"abcdef", 2, 100, "ab"},   {"abcdef", 0, 0, "abcdef"}, {"abcdef", 0, 5, "f"},
    {"abcdef", 6, 1, "abcdef"}, {"abcdef", 0, npos, ""},   {"abc", 10, 1, "abc"}, // past the end: clamped
};

class EraseTable : public ::testing::TestWithParam<EraseCase>
{
};

TEST_P(EraseTable, ErasesAndKeepsCapacity)
{
    const EraseCase& c = GetParam();
    CZELTString s(c.text);
    // Read before erasing, which must not reallocate.
    const size_t capacity = s.capacity();
    ExpectText(s.erase(c.pos, c.n), c.expected);
    EXPECT_EQ(s.capacity(), capacity);
}

INSTANTIATE_TEST_SUITE_P(Strings, EraseTable, ::testing::ValuesIn(kEraseCases));

TEST(StringEditing, Resize)
{
    CZELTString s("abcdef");
    s.resize(3);
    // Shrinking keeps the original capacity of 6 + 1.
    ExpectText(s, "abc", 7);
    s.resize(5, '-');
    ExpectText(s, "abc--", 7);
    s.resize(8, '+');
    // Eight characters need 9 bytes. Only the three new places get the plus sign; the earlier
    // dashes stay.
    ExpectText(s, "abc--+++", 9);
}

struct SubstituteCase
{
    const char* text;
    const char* find;
    const char* replace;
    bool all;
    const char* expected;
};

// Matches are taken left to right without overlap: "aaaa" holds "aa" at 0 and 2, giving "aa",
// where a rescan would shrink it further to "a". With "a" replaced by "aa" a rescan would never
// end.
const SubstituteCase kSubstituteCases[] = {
    {"abab", "ab", "x", true, "xx"},
    {"abab", "ab", "x", false, "xab"},
    {"aaaa", "aa", "a", true, "aa"}, // inserted text is not rescanned
    {"aXa", "a", "aa", true, "aaXaa"},
    {"ab", "abc", "x", true, "ab"}, // find longer than the text
    {"abc", "b", "", true, "ac"},
    {"abc", "c", "xyz", true, "abxyz"},
    {"a.b.c", ".", "/", true, "a/b/c"},
    {"", "a", "b", true, ""},
    {"abc", "", "x", false, "abc"}, // empty find: unchanged
};

class SubstituteTable : public ::testing::TestWithParam<SubstituteCase>
{
};

TEST_P(SubstituteTable, ReplacesText)
{
    const SubstituteCase& c = GetParam();
    CZELTString s(c.text);
    ExpectText(s.substitute(c.find, c.replace, c.all), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Strings, SubstituteTable, ::testing::ValuesIn(kSubstituteCases));

// An empty find text matches everywhere; replacing all of them must still end.
TEST(StringEditingDeathTest, SubstituteEmptyFindEnds)
{
    // The block runs in a child process. If substitute loops, the alarm kills the child by signal,
    // which is not exit code 0, so the test fails instead of hanging. The exit code carries the
    // text comparison back.
    EXPECT_EXIT(
        {
            alarm(10);
            CZELTString s("abc");
            s.substitute("", "x", true);
            exit(s == "abc" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StringEditing, SubstituteCharactersAndAliasedTexts)
{
    CZELTString s("a.b.c");
    ExpectText(s.substitute('.', '/', false), "a/b.c");
    ExpectText(s.substitute('.', '/', true), "a/b/c");
    ExpectText(s.substitute('x', '/', true), "a/b/c");

    CZELTString t("abab");
    // The find text is t's own buffer, so it must keep its value while t is edited. It equals the
    // whole text and matches once.
    ExpectText(t.substitute(t.c_str(), "x", true), "x");
    CZELTString u("ab");
    // The b is replaced by u's text from before the call, "ab", giving "a" + "ab".
    ExpectText(u.substitute("b", u.c_str(), true), "aab");
    EXPECT_NO_THROW(u.substitute(nullptr, "x", true));
    // u is still "aab" after the null find text. A null replacement counts as empty, so both a's
    // go.
    ExpectText(u.substitute("a", nullptr, true), "b");
}

// std::string fields with explicit sizes let a row carry zero bytes.
struct CaseCase
{
    std::string text;
    std::string lower;
    std::string upper;
};

// The characters @ [ ` { sit just outside A-Z and a-z in ASCII and catch a range that is off by
// one. The literals are split after \xC1 because a following A or a would be read as another hex
// digit.
const CaseCase kCaseCases[] = {
    {"AB1z", "ab1z", "AB1Z"},
    {"@[`{", "@[`{", "@[`{"},
    {"\x80\xC1" "Az\xFF", "\x80\xC1" "az\xFF", "\x80\xC1" "AZ\xFF"},
    {std::string("A\0B", 3), std::string("a\0B", 3), std::string("A\0B", 3)}, // stops at the first zero byte
    {std::string("b\0b", 3), std::string("b\0b", 3), std::string("B\0b", 3)},
};

class CaseTable : public ::testing::TestWithParam<CaseCase>
{
};

TEST_P(CaseTable, ChangesOnlyAsciiLetters)
{
    const CaseCase& c = GetParam();
    CZELTString lower(c.text.data(), c.text.size());
    // Copied before lower changes, so both conversions start from the row's text.
    CZELTString upper(lower);
    lower.toLower();
    upper.toUpper();
    // Built by length, so bytes behind a zero byte are compared too.
    EXPECT_EQ(std::string(lower.c_str(), lower.length()), c.lower);
    EXPECT_EQ(std::string(upper.c_str(), upper.length()), c.upper);
}

INSTANTIATE_TEST_SUITE_P(Strings, CaseTable, ::testing::ValuesIn(kCaseCases));

// ---- formatting ------------------------------------------------------------

TEST(StringFormat, PrintsIntoTheString)
{
    CZELTString s("old text that is long");
    // The long text leaves more room than the six formatted characters need, so formatting must
    // keep the buffer.
    const size_t capacity = s.capacity();
    const CZELTString result = s.format("%d-%s-%c", 42, "x", 'y');
    ExpectText(s, "42-x-y");
    ExpectText(result, "42-x-y");
    // The result is a separate copy, not a view of s.
    EXPECT_NE(result.c_str(), s.c_str());
    EXPECT_EQ(s.capacity(), capacity);

    // %05.1f rounds to 3.1 and pads with zeros to width 5.
    ExpectText(ZELTStringFromFormattedStr("%05.1f|%x", 3.14159, 255u), "003.1|ff");
    ExpectText(ZELTStringFromFormattedStr("%s", ""), "");
    // The output is 5002 characters long, so the helper must cope with text far beyond a short
    // line.
    const std::string longText(5000, 'k');
    ExpectText(ZELTStringFromFormattedStr("<%s>", longText.c_str()), ("<" + longText + ">").c_str());
}

TEST(StringFormat, FormatErrorGivesEmptyString)
{
    // A wide character with no multibyte form in the C locale makes printf fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0x100), 0};
    char probe[8];
    // Asks the C library first: a negative result means the conversion fails here. Otherwise there
    // is no error to provoke and the test is skipped.
    if (snprintf(probe, sizeof probe, "%ls", bad) >= 0)
        GTEST_SKIP() << "this C library prints the character without error";
    ExpectText(ZELTStringFromFormattedStr("%ls", bad), "");
    CZELTString s("keep?");
    // The x before the failing conversion must not remain, nor the old text.
    ExpectText(s.format("x%lsy", bad), "");
    ExpectText(s, "");
}
} // namespace
