/*
 * A byte string that owns a zero-terminated heap buffer, with comparing, searching, editing and
 * formatting, and free helpers for whitespace and paths. Constructors taking text go through
 * assign and the joining operators through append, which keep the terminator in place. m_Length
 * counts characters while m_Capacity counts bytes including the terminator, so n characters fit
 * only when n < m_Capacity. The text may hold zero bytes: counted operations go past them,
 * whole-string comparisons stop at the first one. Backward searches take their start position as a
 * distance from the end.
 */
#include "ZELTString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{
// Out of memory throws std::bad_alloc; the string keeps its previous buffer.
char* AllocText(size_t bytes)
{
    void* p = malloc(bytes);
    if (!p)
        throw std::bad_alloc();
    return static_cast<char*>(p);
}

// a + b + 1 bytes, refusing sizes that wrap around.
size_t BytesFor(size_t a, size_t b)
{
    // Compared by subtraction, because a + b could itself wrap. The added 1 is for the terminator:
    // 3 and 4 characters need 8 bytes.
    if (b >= CZELTString::npos - a)
        throw std::bad_alloc();
    return a + b + 1;
}

// Treats null as an empty text, which gives the methods built on it the same rule.
size_t TextLength(const char* s)
{
    return s ? strlen(s) : 0;
}

size_t Min(size_t a, size_t b)
{
    return a < b ? a : b;
}

// -1, 0 or 1 over la and lb characters compared as signed char.
int CompareCounted(const char* a, size_t la, const char* b, size_t lb)
{
    // The shared part decides first, then the shorter text sorts first: "ab" comes before "abc".
    // As signed char the byte 0xE9 is -23 and so sorts before 'a'.
    const size_t common = Min(la, lb);
    for (size_t i = 0; i < common; ++i)
    {
        const signed char ca = static_cast<signed char>(a[i]);
        const signed char cb = static_cast<signed char>(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (la != lb)
        return la < lb ? -1 : 1;
    return 0;
}

// Prints into `result`; false only when memory ran out. A format error gives
// the empty string.
bool FormatV(CZELTString& result, const char* fmt, va_list args) ZELT_PRINTF_FORMAT(2, 0);

bool FormatV(CZELTString& result, const char* fmt, va_list args)
{
    result.clear();
    if (!fmt)
        return true;
    va_list measure;
    // Measuring uses up a va_list, so it runs on a copy and leaves args for the real printing.
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length < 0)
        return true;
    try
    {
        // One byte more than the measured length, for the terminator that vsnprintf writes.
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(length) + 1]);
        if (vsnprintf(buffer.get(), static_cast<size_t>(length) + 1, fmt, args) >= 0)
            result.assign(buffer.get());
    }
    catch (const std::bad_alloc&)
    {
        // Reported instead of thrown, so that the caller can run va_end before it throws.
        return false;
    }
    return true;
}

const char* const kWhiteSpace = " \t\t\n\r";

// Index of the path separator: the last '/', else the last backslash.
size_t PathSeparator(const CZELTString& s)
{
    // A backslash counts only when there is no '/' at all: "a\b/c" splits before "c". Position 0
    // starts the search at the last character.
    const size_t slash = s.find_last_of('/', 0);
    return slash != CZELTString::npos ? slash : s.find_last_of('\\', 0);
}
} // namespace

// ---- construction and assignment -------------------------------------------

CZELTString::CZELTString() : m_pText(nullptr), m_Length(0), m_Capacity(0)
{
    // Even an empty string owns one byte, so m_pText can go to strcmp without a null check.
    clear();
}

CZELTString::CZELTString(const char* s, size_t n) : m_pText(nullptr), m_Length(0), m_Capacity(0)
{
    // npos marks a zero-terminated text; any other n is an exact byte count.
    if (n == npos)
        assign(s);
    else
        assign(s, n);
}

CZELTString::CZELTString(const CZELTString& s, size_t pos, size_t n) : m_pText(nullptr), m_Length(0), m_Capacity(0)
{
    assign(s, pos, n);
}

CZELTString::CZELTString(size_t n, char ch) : m_pText(nullptr), m_Length(0), m_Capacity(0)
{
    assign(n, ch);
}

CZELTString::CZELTString(char ch) : m_pText(nullptr), m_Length(0), m_Capacity(0)
{
    assign(1, ch);
}

CZELTString::~CZELTString()
{
    if (m_pText)
        free(m_pText);
    m_pText = nullptr;
}

CZELTString& CZELTString::assign(const char* s, size_t n)
{
    if (!s)
        n = 0;
    if (n < m_Capacity)
    {
        // memmove, because s may point into this string's own buffer, as when a string is assigned
        // a part of itself.
        if (n)
            memmove(m_pText, s, n);
    }
    else
    {
        const size_t bytes = BytesFor(n, 0);
        char* text = AllocText(bytes);
        // Copied before the old buffer is freed, since s may lie in it. If the allocation throws,
        // the string is unchanged.
        if (n)
            memcpy(text, s, n);
        free(m_pText);
        m_pText = text;
        m_Capacity = bytes;
    }
    m_Length = n;
    m_pText[n] = '\0';
    return *this;
}

CZELTString& CZELTString::assign(const char* s)
{
    return assign(s, TextLength(s));
}

CZELTString& CZELTString::assign(const CZELTString& s)
{
    if (&s != this)
        assign(s.m_pText, s.m_Length);
    return *this;
}

CZELTString& CZELTString::assign(const CZELTString& s, size_t pos, size_t n)
{
    // Both values are clamped: from "abc", position 1 and count 9 give "bc", and position 5 gives
    // an empty text.
    pos = Min(pos, s.m_Length);
    return assign(s.m_pText + pos, Min(n, s.m_Length - pos));
}

CZELTString& CZELTString::assign(size_t n, char ch)
{
    // The old text is not needed, so a buffer that is too small is replaced without copying.
    if (n >= m_Capacity)
    {
        const size_t bytes = BytesFor(n, 0);
        char* text = AllocText(bytes);
        free(m_pText);
        m_pText = text;
        m_Capacity = bytes;
    }
    memset(m_pText, ch, n);
    m_Length = n;
    m_pText[n] = '\0';
    return *this;
}

CZELTString& CZELTString::operator=(const CZELTString& s)
{
    return assign(s);
}

CZELTString& CZELTString::operator=(const char* s)
{
    return assign(s);
}

CZELTString& CZELTString::operator=(char ch)
{
    return assign(1, ch);
}

// ---- size ------------------------------------------------------------------

void CZELTString::swap(CZELTString& s)
{
    // Only the three fields change hands. Nothing is allocated, so swap cannot throw, and pointers
    // into either buffer stay valid.
    char* text = m_pText;
    const size_t length = m_Length;
    const size_t capacity = m_Capacity;
    m_pText = s.m_pText;
    m_Length = s.m_Length;
    m_Capacity = s.m_Capacity;
    s.m_pText = text;
    s.m_Length = length;
    s.m_Capacity = capacity;
}

void CZELTString::reserve(size_t n)
{
    // n counts characters, so a capacity equal to n is still one byte short.
    if (n < m_Capacity)
        return;
    const size_t bytes = BytesFor(n, 0);
    // On failure realloc leaves the old block alone, so m_pText is overwritten only after the
    // check.
    void* text = realloc(m_pText, bytes);
    if (!text)
        throw std::bad_alloc();
    m_pText = static_cast<char*>(text);
    m_Capacity = bytes;
}

CZELTString& CZELTString::clear()
{
    // Gives the buffer back rather than keeping it for reuse; resize to 0 empties the string and
    // keeps the capacity. The new byte is allocated first, so the old text survives a throw.
    void* text = calloc(1, 1);
    if (!text)
        throw std::bad_alloc();
    free(m_pText);
    m_pText = static_cast<char*>(text);
    m_Length = 0;
    m_Capacity = 1;
    return *this;
}

// ---- appending -------------------------------------------------------------

char* CZELTString::BufferFor(size_t added, size_t& needed)
{
    // First of three steps: BufferFor supplies room, the caller writes at m_Length, CommitAppend
    // takes the result over. Until then m_pText stays the old buffer. Growth is exact, so
    // appending in a loop copies the text each time unless reserve was called before.
    needed = BytesFor(m_Length, added);
    if (m_Capacity >= needed)
        return m_pText;
    char* buffer = AllocText(needed);
    memcpy(buffer, m_pText, m_Length);
    return buffer;
}

// The old buffer goes only now, so the appended bytes may come from it.
void CZELTString::CommitAppend(char* buffer, size_t needed, size_t added)
{
    m_Length += added;
    buffer[m_Length] = '\0';
    if (buffer != m_pText)
    {
        free(m_pText);
        m_pText = buffer;
        m_Capacity = needed;
    }
}

CZELTString& CZELTString::append(const char* s, size_t n)
{
    if (!s)
        n = 0;
    size_t needed = 0;
    char* buffer = BufferFor(n, needed);
    // In the buffer already owned, source and destination may overlap, hence memmove.
    if (n)
        memmove(buffer + m_Length, s, n);
    CommitAppend(buffer, needed, n);
    return *this;
}

CZELTString& CZELTString::append(size_t n, char ch)
{
    size_t needed = 0;
    char* buffer = BufferFor(n, needed);
    memset(buffer + m_Length, ch, n);
    CommitAppend(buffer, needed, n);
    return *this;
}

CZELTString& CZELTString::append(const char* s)
{
    return append(s, TextLength(s));
}

CZELTString& CZELTString::append(const CZELTString& s)
{
    return append(s.m_pText, s.m_Length);
}

CZELTString& CZELTString::append(const CZELTString& s, size_t spos, size_t sn)
{
    // Keeps the subtraction below from wrapping; a start past the end appends nothing.
    if (spos > s.m_Length)
        return *this;
    return append(s.m_pText + spos, Min(sn, s.m_Length - spos));
}

void CZELTString::push_back(char ch)
{
    append(1, ch);
}

CZELTString& CZELTString::operator+=(const char* s)
{
    return append(s);
}

CZELTString& CZELTString::operator+=(const CZELTString& s)
{
    return append(s);
}

CZELTString& CZELTString::operator+=(char ch)
{
    return append(1, ch);
}

CZELTString operator+(const CZELTString& a, const CZELTString& b)
{
    CZELTString result(a);
    result.append(b);
    return result;
}

CZELTString operator+(const CZELTString& a, const char* b)
{
    CZELTString result(a);
    result.append(b);
    return result;
}

CZELTString operator+(const char* a, const CZELTString& b)
{
    // npos asks for the whole zero-terminated text.
    CZELTString result(a, CZELTString::npos);
    result.append(b);
    return result;
}

CZELTString operator+(char a, const CZELTString& b)
{
    CZELTString result(a);
    result.append(b);
    return result;
}

CZELTString operator+(const CZELTString& a, char b)
{
    CZELTString result(a);
    result.append(1, b);
    return result;
}

// ---- comparison ------------------------------------------------------------

int CZELTString::compare(const CZELTString& s) const
{
    return strcmp(m_pText, s.m_pText);
}

int CZELTString::compare(const char* s) const
{
    // Null compares like an empty text here, whereas operator== below treats null as equal to
    // nothing, not even to an empty string.
    return strcmp(m_pText, s ? s : "");
}

int CZELTString::compare(size_t pos, size_t n, const CZELTString& s) const
{
    pos = Min(pos, m_Length);
    // The other string is cut to n as well, so the first 3 characters of "abcdef" equal those of
    // "abcxyz". A range longer than the text ends at the last character.
    return CompareCounted(m_pText + pos, Min(m_Length - pos, n), s.m_pText, Min(s.m_Length, n));
}

int CZELTString::compare(size_t pos, size_t n, const CZELTString& s, size_t spos, size_t sn) const
{
    pos = Min(pos, m_Length);
    spos = Min(spos, s.m_Length);
    return CompareCounted(m_pText + pos, Min(m_Length - pos, n), s.m_pText + spos, Min(s.m_Length - spos, sn));
}

int CZELTString::compare(size_t pos, size_t n, const char* s) const
{
    return compare(pos, n, s, n);
}

int CZELTString::compare(size_t pos, size_t n, const char* s, size_t sn) const
{
    if (!s)
        s = "";
    pos = Min(pos, m_Length);
    // strnlen reads at most sn bytes, so s needs no terminator when it has that many.
    return CompareCounted(m_pText + pos, Min(m_Length - pos, n), s, strnlen(s, sn));
}

bool CZELTString::operator==(const CZELTString& s) const
{
    return strcmp(m_pText, s.m_pText) == 0;
}

bool CZELTString::operator!=(const CZELTString& s) const
{
    return !(*this == s);
}

bool CZELTString::operator==(const char* s) const
{
    return s && strcmp(m_pText, s) == 0;
}

bool CZELTString::operator!=(const char* s) const
{
    return !(*this == s);
}

bool CZELTString::operator<(const CZELTString& s) const
{
    return strcmp(m_pText, s.m_pText) < 0;
}

// ---- searching -------------------------------------------------------------

size_t CZELTString::SetForward(const char* s, size_t n, size_t pos, bool inSet) const
{
    for (size_t i = pos; i < m_Length; ++i)
    {
        // With an empty or null set no character is found, so a search for a character outside the
        // set succeeds at its start position.
        const bool found = n && s && memchr(s, m_pText[i], n);
        if (found == inSet)
            return i;
    }
    return npos;
}

size_t CZELTString::SetBackward(const char* s, size_t n, size_t pos, bool inSet) const
{
    if (pos >= m_Length)
        return npos;
    // pos counts back from the last character: in "abcde" pos 1 starts at index 3, the 'd'. The
    // check above keeps this subtraction from wrapping.
    for (size_t i = m_Length - 1 - pos;; --i)
    {
        const bool found = n && s && memchr(s, m_pText[i], n);
        if (found == inSet)
            return i;
        // Tested before the decrement, because an unsigned index would wrap below 0 and never end
        // the loop.
        if (i == 0)
            return npos;
    }
}

bool CZELTString::OccursAt(const char* s, size_t n, size_t i) const
{
    // The first test protects the subtraction in the second. An empty needle occurs at any
    // position up to the length.
    if (i > m_Length || n > m_Length - i)
        return false;
    return n == 0 || memcmp(m_pText + i, s, n) == 0;
}

size_t CZELTString::NumberOf(const char* s, size_t n, size_t pos) const
{
    // Overlapping matches count separately: "aa" occurs 3 times in "aaaa".
    size_t count = 0;
    for (size_t i = pos; i < m_Length; ++i)
        if (OccursAt(s, n, i))
            ++count;
    return count;
}

int CZELTString::NextOccurance(const char* s, size_t n, size_t pos) const
{
    for (size_t i = pos; i < m_Length; ++i)
        if (OccursAt(s, n, i))
            return static_cast<int>(i);
    // No match gives the length, not npos, so callers must compare with length().
    return static_cast<int>(m_Length);
}

int CZELTString::PreviousOccurance(const char* s, size_t n, size_t pos) const
{
    // Start positions past the end never match, so begin at the length at most.
    for (size_t i = Min(pos, m_Length); i >= 1; --i)
        if (OccursAt(s, n, i))
            return static_cast<int>(i);
    return -1;
}

// The four needle forms of a search family: a character, a zero-terminated
// text, exactly n bytes, and another string.
#define ZELT_NEEDLE_FORMS(Type, Name, Impl)                                                                    \
    Type CZELTString::Name(char ch, size_t pos) const { return Impl(&ch, 1, pos); }                            \
    Type CZELTString::Name(const char* s, size_t pos) const { return Impl(s, TextLength(s), pos); }            \
    Type CZELTString::Name(const char* s, size_t pos, size_t n) const { return Impl(s, s ? n : 0, pos); }      \
    Type CZELTString::Name(const CZELTString& s, size_t pos) const { return Impl(s.m_pText, s.m_Length, pos); }

// Each line defines four public methods that pass on to one helper. The public order is text,
// position, count, while the helpers take the count before the position. A null text is passed
// with count 0.
ZELT_NEEDLE_FORMS(size_t, find_first_of, FirstOf)
ZELT_NEEDLE_FORMS(size_t, find_first_not_of, FirstNotOf)
ZELT_NEEDLE_FORMS(size_t, find_last_of, LastOf)
ZELT_NEEDLE_FORMS(size_t, find_last_not_of, LastNotOf)
ZELT_NEEDLE_FORMS(size_t, find_number_of, NumberOf)
ZELT_NEEDLE_FORMS(int, find_next_occurance_of, NextOccurance)
ZELT_NEEDLE_FORMS(int, find_previous_occurance_of, PreviousOccurance)

#undef ZELT_NEEDLE_FORMS

size_t CZELTString::find(const char* s, size_t pos, size_t n) const
{
    if (!s || n > m_Length)
        return npos;
    // The first character filters out most positions cheaply. Near the end the remaining text is
    // shorter than the needle, and the unequal lengths make compare fail.
    for (size_t i = pos; i < m_Length; ++i)
        if (m_pText[i] == s[0] && compare(i, n, s) == 0)
            return i;
    return npos;
}

size_t CZELTString::find(const CZELTString& s, size_t pos) const
{
    return find(s.m_pText, pos, s.m_Length);
}

size_t CZELTString::find_first_ofn(const char* s, size_t pos, size_t n) const
{
    // An empty needle (n == 0) finds nothing.
    if (!s || n == 0 || strnlen(s, n) < n || pos >= m_Length)
        return npos;
    for (size_t i = pos; i < m_Length; ++i)
    {
        if (m_pText[i] != s[0])
            continue;
        // Too few characters are left for the needle, and later positions have fewer still. With n
        // = 3, length 5 and i = 3, 2 >= 2 ends the search.
        if (n - 1 >= m_Length - i)
            return npos;
        if (memcmp(m_pText + i + 1, s + 1, n - 1) == 0)
            return i;
    }
    return npos;
}

// ---- editing ---------------------------------------------------------------

CZELTString& CZELTString::erase(size_t pos, size_t n)
{
    pos = Min(pos, m_Length);
    // Comparing with the rest of the text avoids pos + n, which could wrap for a count such as
    // npos.
    if (n >= m_Length - pos)
    {
        resize(pos, '\0');
    }
    else
    {
        // The extra byte moves the terminator along: erasing 2 at position 1 of "abcdef" moves the
        // 4 bytes of "def" and its zero, giving "adef".
        memmove(m_pText + pos, m_pText + pos + n, m_Length - pos - n + 1);
        m_Length -= n;
    }
    return *this;
}

void CZELTString::resize(size_t n, char ch)
{
    if (n > m_Length)
    {
        append(n - m_Length, ch);
        return;
    }
    // Shrinking only moves the terminator; the buffer and its capacity stay.
    m_Length = n;
    m_pText[n] = '\0';
}

CZELTString& CZELTString::substitute(char find, char replace, bool all)
{
    for (size_t i = 0; i < m_Length; ++i)
    {
        if (m_pText[i] != find)
            continue;
        m_pText[i] = replace;
        if (!all)
            break;
    }
    return *this;
}

CZELTString& CZELTString::substitute(const char* find, const char* replace, bool all)
{
    // An empty find text would match everywhere without end: nothing to do.
    if (m_Length == 0 || !find || find[0] == '\0')
        return *this;
    // Own copies, in case either text lives in this string's buffer.
    const CZELTString needle(find);
    // A null replacement becomes an empty text, so matches are simply removed.
    const CZELTString insert(replace);
    const size_t f = needle.m_Length;
    // The first condition guards the unsigned subtraction in the second, because the text can
    // shrink below the needle's length as matches are replaced.
    for (size_t p = 0; f <= m_Length && p <= m_Length - f;)
    {
        if (compare(p, f, needle.m_pText) != 0)
        {
            ++p;
            continue;
        }
        // Put together in a separate string from the text before the match, the replacement and
        // the text after it, because the parts are read from the buffer that assign overwrites.
        CZELTString result(m_pText, p);
        result.append(insert);
        result.append(m_pText + p + f, m_Length - p - f);
        assign(result);
        if (!all)
            break;
        // Steps over the inserted text so that it is not searched again. Replacing "a" by "aa" in
        // "aa" gives "aaa", then "aaaa", and stops.
        p += insert.m_Length;
    }
    return *this;
}

CZELTString& CZELTString::toLower()
{
    // Changes ASCII letters only, independent of the locale ('A' is 65, 'a' is 97), and stops at
    // the first zero byte.
    for (char* p = m_pText; *p; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p + 32);
    return *this;
}

CZELTString& CZELTString::toUpper()
{
    for (char* p = m_pText; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 32);
    return *this;
}

// ---- substrings ------------------------------------------------------------

CZELTString CZELTString::substr(size_t pos, size_t n) const
{
    return CZELTString(*this, pos, n);
}

CZELTString CZELTString::left(size_t n) const
{
    // A count at or above the length gives the whole string; in right the same test keeps m_Length
    // - n from wrapping.
    return n < m_Length ? CZELTString(*this, 0, n) : CZELTString(*this);
}

CZELTString CZELTString::right(size_t n) const
{
    return n < m_Length ? CZELTString(*this, m_Length - n, n) : CZELTString(*this);
}

size_t CZELTString::copy(char* dst, size_t n, size_t pos) const
{
    pos = Min(pos, m_Length);
    const size_t count = Min(n, m_Length - pos);
    if (dst && count)
        memcpy(dst, m_pText + pos, count);
    return n;
}

// ---- formatting ------------------------------------------------------------

CZELTString CZELTString::format(const char* fmt, ...)
{
    CZELTString result;
    va_list args;
    va_start(args, fmt);
    const bool ok = FormatV(result, fmt, args);
    va_end(args);
    if (!ok)
        throw std::bad_alloc();
    // The text is printed into a separate string first, so the arguments may point into this
    // string's own buffer.
    assign(result);
    return *this;
}

CZELTString ZELTStringFromFormattedStr(const char* fmt, ...)
{
    CZELTString result;
    va_list args;
    va_start(args, fmt);
    const bool ok = FormatV(result, fmt, args);
    va_end(args);
    if (!ok)
        throw std::bad_alloc();
    return result;
}

// ---- whitespace and path helpers ------------------------------------------

CZELTString ZELTStringStripWhiteSpaceFromEndOf(const CZELTString& s)
{
    const size_t p = s.find_last_not_of(kWhiteSpace, 0);
    // p is the index of the last character kept, so the count is p + 1: "ab  " has p = 1 and keeps
    // 2 characters.
    return p == CZELTString::npos ? s : s.substr(0, p + 1);
}

CZELTString ZELTStringStripWhiteSpaceFromStartOf(const CZELTString& s)
{
    const size_t p = s.find_first_not_of(kWhiteSpace, 0);
    return p == CZELTString::npos ? s : s.substr(p, s.length() - p);
}

CZELTString ZELTStringGetFileName(const CZELTString& s)
{
    const size_t p = PathSeparator(s);
    // Without a separator the whole text is the file name; "dir/file" gives "file".
    return p == CZELTString::npos ? s : s.substr(p + 1);
}

CZELTString ZELTStringGetContainingDirectoryPath(const CZELTString& s)
{
    const size_t p = PathSeparator(s);
    // The separator itself is left out: "dir/file" gives "dir", and "/file" gives an empty string.
    return p == CZELTString::npos ? CZELTString() : s.substr(0, p);
}

CZELTString ZELTStringGetFileExtension(const CZELTString& s)
{
    const size_t p = s.find_last_of('.', 0);
    // The dot belongs to the result: "a.tar.gz" gives ".gz".
    return p == CZELTString::npos ? CZELTString() : s.substr(p);
}
