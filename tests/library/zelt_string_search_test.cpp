// Searches, comparisons and the path and whitespace helpers of CZELTString.
#include "ZELTString.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace
{
// Pins down the results of CZELTString's searches, comparisons, path splitting and whitespace
// stripping, edge cases above all. Most checks are rows of constant tables:
// INSTANTIATE_TEST_SUITE_P feeds each row to a parameterised fixture, and the test body builds a
// string from it and compares results. Search rows pass through RunSearch, which brings seven
// member functions with different result types down to one signed number. The remaining tests hold
// what a table row cannot express, such as result types, null pointers and embedded zero bytes. No
// state passes from one test to another.
const size_t npos = CZELTString::npos;

// Selects the member function in RunSearch and its printed name in FamilyName. A new enumerator
// needs a case in both switches.
enum class Family
{
    FirstOf,
    FirstNotOf,
    LastOf,
    LastNotOf,
    NumberOf,
    NextOccurance,
    PreviousOccurance
};

const char* FamilyName(Family f)
{
    switch (f)
    {
    case Family::FirstOf: return "find_first_of";
    case Family::FirstNotOf: return "find_first_not_of";
    case Family::LastOf: return "find_last_of";
    case Family::LastNotOf: return "find_last_not_of";
    case Family::NumberOf: return "find_number_of";
    case Family::NextOccurance: return "find_next_occurance_of";
    case Family::PreviousOccurance: return "find_previous_occurance_of";
    }
    // Reached only for a value without a case above.
    return "?";
}

// Results widened to long long; npos shows up as -1 there, which the int
// families never return for the size_t ones' meaning of "no position".
template <typename Needle, typename... Count>
long long RunSearch(const CZELTString& s, Family f, Needle needle, size_t pos, Count... n)
{
    // The pack n is either empty or one count, so this one switch serves the text, string,
    // character and counted overloads.
    switch (f)
    {
    case Family::FirstOf: return static_cast<long long>(s.find_first_of(needle, pos, n...));
    case Family::FirstNotOf: return static_cast<long long>(s.find_first_not_of(needle, pos, n...));
    case Family::LastOf: return static_cast<long long>(s.find_last_of(needle, pos, n...));
    case Family::LastNotOf: return static_cast<long long>(s.find_last_not_of(needle, pos, n...));
    case Family::NumberOf: return static_cast<long long>(s.find_number_of(needle, pos, n...));
    // Already an int, so -1 widens to -1 without a cast.
    case Family::NextOccurance: return s.find_next_occurance_of(needle, pos, n...);
    case Family::PreviousOccurance: return s.find_previous_occurance_of(needle, pos, n...);
    }
    // No row expects -2, so a family without a case fails its rows instead of passing by chance.
    return -2;
}

// Counting and next-occurrence rows do not use this: a miss there is 0 or the text length.
const long long NOPOS = -1; // npos or -1

struct SearchCase
{
    const char* text;
    Family family;
    const char* needle;
    // Counted from the front, except for the two Last families, which count it back from the last
    // character.
    size_t pos;
    // Signed, so that one field holds an index, a count, or -1 for no position.
    long long expected;
};

// Backward example: in "a.b.c" pos 2 starts at index 4 - 2 = 2, the b, and walks down to the dot
// at 1; pos 4 starts at index 0 and finds nothing. Counting example: "aa" occurs in "aaaa" at 0, 1
// and 2, hence 3, and an empty needle from pos 1 is counted at 1, 2 and 3.
const SearchCase kSearchCases[] = {
    // Backward searches count pos from the end.
    {"a.b.c", Family::LastOf, ".", 0, 3},
    {"a.b.c", Family::LastOf, ".", 2, 1},
    {"a.b.c", Family::LastOf, ".", 4, NOPOS},
    {"a.b.c", Family::LastOf, ".", 5, NOPOS},
    {"a.b.c", Family::LastOf, ".", 1000, NOPOS},
    {"ab", Family::LastOf, "xb", 0, 1},
    {"ab", Family::LastOf, "a", 0, 0},
    {"", Family::LastOf, "a", 0, NOPOS},
    {"ab", Family::LastNotOf, "b", 0, 0},
    {"abb", Family::LastNotOf, "ab", 0, NOPOS},
    {"ab ", Family::LastNotOf, " ", 0, 1},
    {"xab", Family::LastNotOf, "ab", 1, 0},
    // Forward set searches.
    {"abc", Family::FirstOf, "cb", 0, 1},
    {"abc", Family::FirstOf, "cb", 2, 2},
    {"abc", Family::FirstOf, "x", 0, NOPOS},
    {"abc", Family::FirstOf, "a", 3, NOPOS},
    {"abc", Family::FirstOf, "", 0, NOPOS},
    {"", Family::FirstOf, "a", 0, NOPOS},
    {"abc", Family::FirstNotOf, "ab", 0, 2},
    {"abc", Family::FirstNotOf, "", 1, 1},
    {"aaa", Family::FirstNotOf, "a", 0, NOPOS},
    // Occurrence counting: overlaps count, an empty needle occurs everywhere.
    {"aaaa", Family::NumberOf, "aa", 0, 3},
    {"aaaa", Family::NumberOf, "", 1, 3},
    {"aaaa", Family::NumberOf, "a", 2, 2},
    {"abc", Family::NumberOf, "abcd", 0, 0},
    {"abc", Family::NumberOf, "c", 3, 0},
    // Next occurrence: the length when there is none.
    {"a,b", Family::NextOccurance, ",", 0, 1},
    {"a,b", Family::NextOccurance, ",", 2, 3},
    {"a,b", Family::NextOccurance, ",", 7, 3},
    {"abab", Family::NextOccurance, "ab", 1, 2},
    {"abab", Family::NextOccurance, "ba", 2, 4},
    {"abc", Family::NextOccurance, "", 1, 1},
    {"abc", Family::NextOccurance, "bcd", 0, 3},
    // Previous occurrence: index 0 is never tried.
    {"abc", Family::PreviousOccurance, "a", 2, -1},
    {"abc", Family::PreviousOccurance, "b", 0, -1},
    {"abcb", Family::PreviousOccurance, "b", 3, 3},
    {"abcb", Family::PreviousOccurance, "b", 2, 1},
    {"abab", Family::PreviousOccurance, "ab", 3, 2},
    {"abab", Family::PreviousOccurance, "ab", 1, -1},
    {"abc", Family::PreviousOccurance, "", 2, 2},
    {"abc", Family::PreviousOccurance, "", 3, 3},
    {"abc", Family::PreviousOccurance, "", 0, -1},
    {"ab", Family::PreviousOccurance, "b", 1000, 1}, // past the end: clamped
};

class SearchTable : public ::testing::TestWithParam<SearchCase>
{
};

// The four needle forms of a family agree with each other and with the table.
TEST_P(SearchTable, AllNeedleFormsAgree)
{
    const SearchCase& c = GetParam();
    const CZELTString s(c.text);
    // Kept as std::string because the counted form below needs its size.
    const std::string needle(c.needle);
    // Names the row in every failure message, since the four checks share one expected value.
    SCOPED_TRACE(std::string(FamilyName(c.family)) + " on \"" + c.text + "\" for \"" + needle + "\" pos " +
                 std::to_string(c.pos));

    EXPECT_EQ(RunSearch(s, c.family, c.needle, c.pos), c.expected) << "text form";
    EXPECT_EQ(RunSearch(s, c.family, CZELTString(c.needle), c.pos), c.expected) << "string form";
    // The counted form reads exactly n bytes: trailing bytes must not matter.
    const std::string padded = needle + c.text + "abc,.";
    // For needle "cb" on "abc" the buffer starts "cbabc" and n is 2. If the extra a were read as
    // part of the set, the result would be 0 instead of 1.
    EXPECT_EQ(RunSearch(s, c.family, padded.c_str(), c.pos, needle.size()), c.expected) << "counted form";
    // Empty and longer needles have no character form.
    if (needle.size() == 1)
    {
        EXPECT_EQ(RunSearch(s, c.family, c.needle[0], c.pos), c.expected) << "character form";
    }
}

// Test names end in the row index, so a row inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Strings, SearchTable, ::testing::ValuesIn(kSearchCases));

// RunSearch casts the result types away, so they are fixed here directly.
TEST(StringSearch, ResultTypesAndNoPosition)
{
    const CZELTString s("abc");
    // Checked at compile time; decltype does not run the call.
    static_assert(std::is_same<decltype(s.find_next_occurance_of('a', 0)), int>::value, "int result");
    static_assert(std::is_same<decltype(s.find_previous_occurance_of('a', 0)), int>::value, "int result");
    static_assert(std::is_same<decltype(s.find_last_of('a', 0)), size_t>::value, "size_t result");
    // With all bits set, the cast in RunSearch turns npos into -1.
    EXPECT_EQ(npos, ~static_cast<size_t>(0));
    EXPECT_EQ(s.find_last_of('x'), npos);
    EXPECT_EQ(s.find_first_of('x'), npos);
    EXPECT_EQ(s.find_last_of('.'), npos);
    EXPECT_EQ(CZELTString("a.b").find_last_of('.'), 1u);
}

TEST(StringSearch, CharacterFormMatchesEmbeddedZero)
{
    // The count keeps all three characters. The b lies behind the zero byte, so finding it shows
    // that the search runs by length and not to the terminator.
    const CZELTString s("a\0b", 3);
    EXPECT_EQ(s.find_first_of('\0', 0), 1u);
    EXPECT_EQ(s.find_number_of('b', 0), 1u);
    // A null set behaves like an empty one and matches nothing.
    EXPECT_EQ(s.find_first_of(static_cast<const char*>(nullptr), 0), npos);
}

// Holds the expected results of find and find_first_ofn side by side, because the two differ on
// short and empty needles.
struct FindCase
{
    const char* text;
    const char* needle;
    size_t pos;
    // The needle length as passed by the caller, which need not equal strlen(needle).
    size_t n;
    size_t find;
    size_t firstOfN;
};

// Short needle example: "c" with n 2 fails at index 2 of "abcabc", where the text goes on with a,
// and matches at 5, where text and needle end together. Overrun example: from 2 in "abcab" the
// first b is at 4, and 4 + 2 passes the length 5.
const FindCase kFindCases[] = {
    {"abcabc", "bc", 0, 2, 1, 1},
    {"abcabc", "bc", 2, 2, 4, 4},
    {"abcabc", "ca", 0, 2, 2, 2},
    {"abcabc", "bcx", 0, 3, npos, npos},
    {"abcabc", "abcabc", 0, 6, 0, 0},
    {"ab", "abc", 0, 3, npos, npos},
    // A needle shorter than n only matches where it ends at the end of the text;
    // find_first_ofn refuses it outright.
    {"abcabc", "c", 0, 2, 5, npos},
    // find_first_ofn ends the search when a first-character match runs past the end.
    {"abcab", "bc", 2, 2, npos, npos},
    {"abc", "a", 3, 1, npos, npos},
    {"abc", "b", 100, 1, npos, npos},
    // find_first_ofn finds nothing for an empty needle.
    {"abc", "b", 0, 0, 1, npos},
};

class FindTable : public ::testing::TestWithParam<FindCase>
{
};

TEST_P(FindTable, FindAndFirstOfN)
{
    const FindCase& c = GetParam();
    const CZELTString s(c.text);
    SCOPED_TRACE(std::string("\"") + c.text + "\" needle \"" + c.needle + "\" pos " + std::to_string(c.pos) + " n " +
                 std::to_string(c.n));
    // Both calls get the same arguments, so a row shows exactly where they part.
    EXPECT_EQ(s.find(c.needle, c.pos, c.n), c.find);
    EXPECT_EQ(s.find_first_ofn(c.needle, c.pos, c.n), c.firstOfN);
}

INSTANTIATE_TEST_SUITE_P(Strings, FindTable, ::testing::ValuesIn(kFindCases));

TEST(StringSearch, FindStringFormAndNullNeedle)
{
    const CZELTString s("abcabc");
    EXPECT_EQ(s.find(CZELTString("ca")), 2u);
    EXPECT_EQ(s.find(CZELTString("bc"), 2), 4u);
    // The only "cab" starts at 2, before the starting position.
    EXPECT_EQ(s.find(CZELTString("cab"), 3), npos);
    // A null needle gives npos even with a count of 1.
    EXPECT_EQ(s.find(nullptr, 0, 1), npos);
    EXPECT_EQ(s.find_first_ofn(nullptr, 0, 1), npos);
}

// ---- comparison ------------------------------------------------------------

TEST(StringCompare, SubstringForms)
{
    // These forms are held to exactly -1, 0 or 1. When one side is a prefix of the other, the
    // shorter side is the lesser.
    const CZELTString abc("abc");
    const CZELTString ab("ab");
    EXPECT_EQ(abc.compare(0, 2, "abx"), 0); // n bounds both sides
    EXPECT_EQ(ab.compare(0, 5, "abc"), -1);
    EXPECT_EQ(ab.compare(0, 5, CZELTString("abc")), -1);
    EXPECT_EQ(abc.compare(0, 5, "ab"), 1);
    EXPECT_EQ(abc.compare(1, 2, "bc"), 0);
    EXPECT_EQ(abc.compare(1, 2, "bd"), -1);
    EXPECT_EQ(abc.compare(0, 3, "abb"), 1);
    EXPECT_EQ(abc.compare(0, 2, CZELTString("abx")), 0);
    // Five-argument form: three characters here against characters 1 and 2 there.
    EXPECT_EQ(CZELTString("bc").compare(0, 3, abc, 1, 2), 0);
    // The first two characters tie with "bc", and the extra d makes this side greater.
    EXPECT_EQ(CZELTString("bcd").compare(0, 3, abc, 1, 2), 1);
    EXPECT_EQ(CZELTString("xbc").compare(0, 3, abc, 1, 2), 1);
    EXPECT_EQ(CZELTString("a").compare(0, 3, abc, 1, 2), -1);
    // Counted text form: sn bounds the other side only.
    EXPECT_EQ(abc.compare(0, 3, "abzz", 2), 1);
    EXPECT_EQ(abc.compare(0, 2, "abzz", 2), 0);
    // Although n is 2, the other side keeps its three characters, so "ab" is the shorter one. The
    // form without sn would cut both to "ab".
    EXPECT_EQ(ab.compare(0, 2, "abc", 3), -1);
    // Characters compare as signed char.
    EXPECT_EQ(CZELTString("\x80").compare(0, 1, "a"), -1);
    // As signed char \x80 is -128 and a is 97; an unsigned comparison would reverse both signs.
    EXPECT_EQ(CZELTString("a").compare(0, 1, "\x80"), 1);
}

// A position past the end leaves an empty range; it does not throw as std::string would. An empty
// range is less than "ab" and equal to "".
TEST(StringCompare, PositionsPastTheEndAreClamped)
{
    const CZELTString abc("abc");
    EXPECT_EQ(abc.compare(10, 2, "ab"), -1);
    EXPECT_EQ(abc.compare(10, 2, ""), 0);
    EXPECT_EQ(abc.compare(0, 3, abc, 10, 2), 1);
    // Null counts as empty text here, unlike in operator== below.
    EXPECT_EQ(abc.compare(0, 3, static_cast<const char*>(nullptr)), 1);
}

// Only the sign is checked for unequal strings, so callers should not count on exactly -1 or 1.
TEST(StringCompare, WholeStringForms)
{
    const CZELTString abc("abc");
    EXPECT_EQ(abc.compare(CZELTString("abc")), 0);
    EXPECT_LT(abc.compare(CZELTString("abd")), 0);
    EXPECT_GT(abc.compare("abb"), 0);
    EXPECT_GT(abc.compare("ab"), 0);
    EXPECT_TRUE(abc == CZELTString("abc"));
    EXPECT_TRUE(abc != CZELTString("abd"));
    EXPECT_TRUE(abc == "abc");
    EXPECT_FALSE(abc == static_cast<const char*>(nullptr));
    EXPECT_TRUE(abc != static_cast<const char*>(nullptr));
    // Null equals no string, not even an empty one.
    EXPECT_FALSE(CZELTString() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(CZELTString("ab") < abc);
    EXPECT_FALSE(abc < abc);
    // Whole-string comparisons stop at the first zero byte.
    const CZELTString embedded("ab\0x", 4);
    EXPECT_TRUE(embedded == "ab");
    EXPECT_EQ(embedded.compare(CZELTString("ab\0y", 4)), 0);
    // The counted form goes on past the zero byte and sees x against y, which the whole-string
    // forms above do not reach.
    EXPECT_NE(embedded.compare(0, 4, CZELTString("ab\0y", 4), 0, 4), 0);
}

// ---- path and whitespace helpers -------------------------------------------

struct PathCase
{
    const char* path;
    const char* fileName;
    const char* directory;
    // Includes the dot; empty when the path has none.
    const char* extension;
};

// A slash takes precedence: "dir/sub\name.ext" splits at the slash although a backslash follows,
// and backslashes split only where there is no slash. The separator belongs to neither part. The
// extension starts at the last dot of the whole path, so "dir.old/file" yields ".old/file".
const PathCase kPathCases[] = {
    {"dir/sub\\name.ext", "sub\\name.ext", "dir", ".ext"},
    {"name", "name", "", ""},
    {"a\\b\\c.txt", "c.txt", "a\\b", ".txt"},
    {"dir.old/file", "file", "dir.old", ".old/file"},
    {"/root", "root", "", ""},
    {"dir/", "", "dir", ""},
    {"a/b/c.tar.gz", "c.tar.gz", "a/b", ".gz"},
    {"", "", "", ""},
};

class PathTable : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(PathTable, SplitsPath)
{
    const PathCase& c = GetParam();
    const CZELTString path(c.path);
    SCOPED_TRACE(c.path);
    const CZELTString fileName = ZELTStringGetFileName(path);
    EXPECT_STREQ(fileName.c_str(), c.fileName);
    // EXPECT_STREQ stops at the first zero byte, so a wrong stored length would show only here.
    EXPECT_EQ(fileName.length(), strlen(c.fileName));
    EXPECT_STREQ(ZELTStringGetContainingDirectoryPath(path).c_str(), c.directory);
    EXPECT_STREQ(ZELTStringGetFileExtension(path).c_str(), c.extension);
}

INSTANTIATE_TEST_SUITE_P(Strings, PathTable, ::testing::ValuesIn(kPathCases));

struct WhiteSpaceCase
{
    const char* text;
    const char* strippedEnd;
    const char* strippedStart;
};

// Each helper works on one end: "  x \t\n" becomes "  x" or "x \t\n".
const WhiteSpaceCase kWhiteSpaceCases[] = {
    {"  x \t\n", "  x", "x \t\n"},
    {"\r\nab\r\n", "\r\nab", "ab\r\n"},
    {"  \t", "  \t", "  \t"}, // nothing outside the set: unchanged
    {"x\v", "x\v", "x\v"},    // vertical tab and form feed are not whitespace
    {"\fx", "\fx", "\fx"},
    {"x", "x", "x"},
    {"", "", ""},
};

class WhiteSpaceTable : public ::testing::TestWithParam<WhiteSpaceCase>
{
};

TEST_P(WhiteSpaceTable, Strips)
{
    const WhiteSpaceCase& c = GetParam();
    // Constant, so the second helper also starts from the unstripped text.
    const CZELTString s(c.text);
    EXPECT_STREQ(ZELTStringStripWhiteSpaceFromEndOf(s).c_str(), c.strippedEnd);
    EXPECT_STREQ(ZELTStringStripWhiteSpaceFromStartOf(s).c_str(), c.strippedStart);
}

INSTANTIATE_TEST_SUITE_P(Strings, WhiteSpaceTable, ::testing::ValuesIn(kWhiteSpaceCases));
} // namespace
