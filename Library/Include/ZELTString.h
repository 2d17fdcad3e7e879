// The library's string type: a value with deep-copy semantics and an owned,
// zero-terminated, malloc'd text buffer.
#ifndef ZELTSTRING_H
#define ZELTSTRING_H

#include "ZELTExport.h"

#include <cstddef>

#if defined(__GNUC__)
// Both indices count from 1, and a non-static member function's hidden this argument takes index
// 1. That is why the member format passes (2, 3) while the free ZELTStringFromFormattedStr passes
// (1, 2).
#define ZELT_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#else
// Without the GNU attribute the macro expands to nothing, so a mismatch between format and
// arguments gets no diagnostic from it.
#define ZELT_PRINTF_FORMAT(fmtIndex, argIndex)
#endif

// The inline accessors read the three fields directly and are compiled into callers, so changing
// the fields or their order means rebuilding every user of the class. The public search overloads
// come in char, pointer, pointer with length, and string forms; the private helpers take one
// explicit needle and length.
class ZELT_EXPORT CZELTString
{
public:
    // The cast wraps to the largest size_t, so as a default count it exceeds any possible length.
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Construction, assignment and destruction.
    CZELTString();
    CZELTString(const char* s, size_t n = npos);
    // Since pos and n have defaults, this is the copy constructor. No move operations are
    // declared, and the declared copy operations and destructor suppress implicit ones, so
    // std::move on a string still copies.
    CZELTString(const CZELTString& s, size_t pos = 0, size_t n = npos);
    // The count comes first. Swapped arguments still compile: ('a', 3) means 97 copies of the
    // character with code 3 in ASCII.
    CZELTString(size_t n, char ch);
    CZELTString(char ch);
    // Being virtual, it lets a derived object be deleted through a CZELTString pointer, and it
    // makes the class non-trivial, so objects must not be copied with memcpy.
    virtual ~CZELTString();

    CZELTString& assign(const char* s, size_t n);
    CZELTString& assign(const char* s);
    CZELTString& assign(const CZELTString& s);
    CZELTString& assign(const CZELTString& s, size_t pos, size_t n);
    CZELTString& assign(size_t n, char ch);

    CZELTString& operator=(const CZELTString& s);
    CZELTString& operator=(const char* s);
    CZELTString& operator=(char ch);

    // Size and access.
    const char* c_str() const { return m_pText; }
    // The pointer is borrowed from the string; an edit that replaces the buffer leaves it
    // dangling.
    const char* data() const { return m_pText; }
    size_t length() const { return m_Length; }
    size_t size() const { return m_Length; }
    size_t capacity() const { return m_Capacity; }
    // A fixed 2^31 - 1, the largest 32-bit signed int, not computed from the current buffer.
    size_t max_size() const { return 2147483647; }
    bool empty() const { return m_Length == 0; }
    // The position is not checked, and writing here never changes m_Length. Storing a zero byte
    // inside the text shortens what C functions see, but not length().
    char& operator[](size_t pos) { return m_pText[pos]; }
    const char& operator[](size_t pos) const { return m_pText[pos]; }
    void swap(CZELTString& s);
    void reserve(size_t n);
    CZELTString& clear();

    // Appending.
    CZELTString& append(const char* s, size_t n);
    CZELTString& append(const char* s);
    CZELTString& append(const CZELTString& s);
    CZELTString& append(const CZELTString& s, size_t spos, size_t sn);
    CZELTString& append(size_t n, char ch);
    void push_back(char ch);
    CZELTString& operator+=(const char* s);
    CZELTString& operator+=(const CZELTString& s);
    CZELTString& operator+=(char ch);

    // Comparison.
    int compare(const CZELTString& s) const;
    int compare(const char* s) const;
    int compare(size_t pos, size_t n, const CZELTString& s) const;
    int compare(size_t pos, size_t n, const CZELTString& s, size_t spos, size_t sn) const;
    int compare(size_t pos, size_t n, const char* s) const;
    int compare(size_t pos, size_t n, const char* s, size_t sn) const;
    bool operator==(const CZELTString& s) const;
    bool operator!=(const CZELTString& s) const;
    bool operator==(const char* s) const;
    bool operator!=(const char* s) const;
    // The only ordering operator, enough for std::sort and std::map with their default comparison.
    bool operator<(const CZELTString& s) const;

    // Character-set searches. The backward forms take pos as the number of
    // characters skipped from the end.
    size_t find_first_of(char ch, size_t pos = 0) const;
    size_t find_first_of(const char* s, size_t pos = 0) const;
    // Public overloads take pos before n, while the private helpers take n before pos. Both are
    // size_t, so a swapped pair compiles silently.
    size_t find_first_of(const char* s, size_t pos, size_t n) const;
    size_t find_first_of(const CZELTString& s, size_t pos = 0) const;

    size_t find_first_not_of(char ch, size_t pos = 0) const;
    size_t find_first_not_of(const char* s, size_t pos = 0) const;
    size_t find_first_not_of(const char* s, size_t pos, size_t n) const;
    size_t find_first_not_of(const CZELTString& s, size_t pos = 0) const;

    // With pos 0 nothing is skipped and the whole string is searched, whereas 0 in std::string's
    // find_last_of examines only the first character.
    size_t find_last_of(char ch, size_t pos = 0) const;
    size_t find_last_of(const char* s, size_t pos = 0) const;
    size_t find_last_of(const char* s, size_t pos, size_t n) const;
    size_t find_last_of(const CZELTString& s, size_t pos = 0) const;

    size_t find_last_not_of(char ch, size_t pos = 0) const;
    size_t find_last_not_of(const char* s, size_t pos = 0) const;
    size_t find_last_not_of(const char* s, size_t pos, size_t n) const;
    size_t find_last_not_of(const CZELTString& s, size_t pos = 0) const;

    // Whole-needle occurrence searches.
    size_t find_number_of(char ch, size_t pos = 0) const;
    size_t find_number_of(const char* s, size_t pos = 0) const;
    size_t find_number_of(const char* s, size_t pos, size_t n) const;
    size_t find_number_of(const CZELTString& s, size_t pos = 0) const;

    // This family returns a signed int, unlike the size_t searches; a negative result stored in a
    // size_t becomes a huge value.
    int find_next_occurance_of(char ch, size_t pos = 0) const;
    int find_next_occurance_of(const char* s, size_t pos = 0) const;
    int find_next_occurance_of(const char* s, size_t pos, size_t n) const;
    int find_next_occurance_of(const CZELTString& s, size_t pos = 0) const;

    int find_previous_occurance_of(char ch, size_t pos) const;
    int find_previous_occurance_of(const char* s, size_t pos) const;
    int find_previous_occurance_of(const char* s, size_t pos, size_t n) const;
    int find_previous_occurance_of(const CZELTString& s, size_t pos) const;

    size_t find(const char* s, size_t pos, size_t n) const;
    // Also serves find("x") and find("x", 2), because the pointer form has no defaults; the
    // literal is first converted to a temporary CZELTString.
    size_t find(const CZELTString& s, size_t pos = 0) const;
    size_t find_first_ofn(const char* s, size_t pos, size_t n) const;

    // Editing.
    CZELTString& erase(size_t pos = 0, size_t n = npos);
    // The default fill is a zero byte, so text grown with it looks shorter through c_str() than
    // length() reports.
    void resize(size_t n, char ch = '\0');
    CZELTString& substitute(char find, char replace, bool all);
    CZELTString& substitute(const char* find, const char* replace, bool all);
    CZELTString& toLower();
    CZELTString& toUpper();

    // Substrings.
    CZELTString substr(size_t pos = 0, size_t n = npos) const;
    CZELTString left(size_t n) const;
    CZELTString right(size_t n) const;
    size_t copy(char* dst, size_t n, size_t pos = 0) const;

    // Formatting.
    CZELTString format(const char* fmt, ...) ZELT_PRINTF_FORMAT(2, 3);

private:
    // Appending in two steps: the buffer that will hold the text plus
    // `added` bytes (the current one or a new copy), then the switch to it.
    ZELT_HIDDEN char* BufferFor(size_t added, size_t& needed);
    // The caller writes the added bytes between the two steps. When BufferFor made a new copy, the
    // old text is still in place then, so a source pointing into this string remains readable.
    ZELT_HIDDEN void CommitAppend(char* buffer, size_t needed, size_t added);

    // Helpers shared by the search families: each works on an explicit
    // needle of n bytes.
    ZELT_HIDDEN size_t SetForward(const char* s, size_t n, size_t pos, bool inSet) const;
    ZELT_HIDDEN size_t SetBackward(const char* s, size_t n, size_t pos, bool inSet) const;
    // inSet picks the stopping condition: in "xxb" with the set "ab", FirstOf from 0 stops at 2
    // and FirstNotOf at 0.
    size_t FirstOf(const char* s, size_t n, size_t pos) const { return SetForward(s, n, pos, true); }
    size_t FirstNotOf(const char* s, size_t n, size_t pos) const { return SetForward(s, n, pos, false); }
    size_t LastOf(const char* s, size_t n, size_t pos) const { return SetBackward(s, n, pos, true); }
    size_t LastNotOf(const char* s, size_t n, size_t pos) const { return SetBackward(s, n, pos, false); }
    // Compares the needle as a whole at position i, where the Set helpers treat its bytes as
    // alternatives.
    ZELT_HIDDEN bool OccursAt(const char* s, size_t n, size_t i) const;
    size_t NumberOf(const char* s, size_t n, size_t pos) const;
    int NextOccurance(const char* s, size_t n, size_t pos) const;
    int PreviousOccurance(const char* s, size_t n, size_t pos) const;

    // Comes from malloc, so it must be released with free, never delete[].
    char* m_pText;
    size_t m_Length;
    size_t m_Capacity;
};

// Free functions, so a literal or a char can stand on the left of the plus.
ZELT_EXPORT CZELTString operator+(const CZELTString& a, const CZELTString& b);
ZELT_EXPORT CZELTString operator+(const CZELTString& a, const char* b);
ZELT_EXPORT CZELTString operator+(const char* a, const CZELTString& b);
ZELT_EXPORT CZELTString operator+(char a, const CZELTString& b);
ZELT_EXPORT CZELTString operator+(const CZELTString& a, char b);

// Arguments pass through C varargs, so a CZELTString for %s must be given as c_str().
ZELT_EXPORT CZELTString ZELTStringFromFormattedStr(const char* fmt, ...) ZELT_PRINTF_FORMAT(1, 2);
ZELT_EXPORT CZELTString ZELTStringStripWhiteSpaceFromEndOf(const CZELTString& s);
ZELT_EXPORT CZELTString ZELTStringStripWhiteSpaceFromStartOf(const CZELTString& s);
ZELT_EXPORT CZELTString ZELTStringGetFileName(const CZELTString& s);
ZELT_EXPORT CZELTString ZELTStringGetContainingDirectoryPath(const CZELTString& s);
ZELT_EXPORT CZELTString ZELTStringGetFileExtension(const CZELTString& s);

#endif // ZELTSTRING_H
