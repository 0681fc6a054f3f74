#include "lib/String.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace
{
constexpr size_t uMinCapacity = 8;

// Puts the name of the failing operation in front of the storage error's text. It only builds the
// exception; the caller throws it.
clXString StorageFailure(const char* pszWhere, const std::exception& e)
{
    return clXString(std::string(pszWhere) + e.what());
}

// Smallest power of two above uLen, at least 8.
size_t CapacityFor(size_t uLen, const char* pszWhere)
{
    // The limit keeps the doubling below from wrapping to zero, and keeps the result positive when
    // it is later cast to int64_t.
    if (uLen >= (size_t(1) << 62))
        throw clXString(std::string(pszWhere) + "length too large");
    size_t uCap = uMinCapacity;
    // The comparison includes equality because the NUL needs a byte too: length 7 gives 8, length
    // 8 gives 16.
    while (uCap <= uLen)
        uCap <<= 1;
    return uCap;
}

// p points into [pBegin, pBegin + uSize).
bool Within(const char* p, const char* pBegin, size_t uSize)
{
    // Compared as integers because ordering pointers from unrelated blocks has no defined result.
    // Testing u >= uBegin first keeps the subtraction from wrapping, and a null p is simply
    // outside.
    auto u = reinterpret_cast<uintptr_t>(p), uBegin = reinterpret_cast<uintptr_t>(pBegin);
    return u >= uBegin && u - uBegin < uSize;
}

// The capacity rule: the text and its NUL must fit, and the text must fill at least half the
// block. Capacity 16 suits lengths 8 to 15; length 5 asks for a smaller block and length 16 for a
// larger one.
bool CapacitySuits(size_t uLen, size_t uCap)
{
    return uLen < uCap && uLen >= uCap / 2;
}

// Returns a block that already carries one reference, owned by the caller. The reference is added
// only once the size is set, so a failed SetSize can delete the block directly.
clWeakAlloc* NewStorage(size_t uSize)
{
    clWeakAlloc* p = new clWeakAlloc;
    try
    {
        p->SetSize(static_cast<int64_t>(uSize));
    }
    catch (...)
    {
        delete p;
        throw;
    }
    p->AddRef();
    return p;
}

// Drops one reference and deletes the block when that was the last one. Null is accepted.
void ReleaseStorage(clWeakAlloc* p) noexcept
{
    if (p && p->Release() == 0)
        delete p;
}

constexpr char32_t cpReplacement = 0xFFFD;

// One code point in the units of Unit: a surrogate pair where units have 16 bits.
template <class Unit> void PutCodePoint(char32_t cp, std::basic_string<Unit>& Out)
{
    if constexpr (sizeof(Unit) == 2)
    {
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            Out.push_back(static_cast<Unit>(0xD800 + (cp >> 10)));
            Out.push_back(static_cast<Unit>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    Out.push_back(static_cast<Unit>(cp));
}

// UTF-8 to UTF-16 or UTF-32 by the width of Unit; an ill-formed sequence becomes U+FFFD, as the
// system's conversion does.
template <class Unit> void Utf8ToUnits(const unsigned char* p, size_t uLen, std::basic_string<Unit>& Out)
{
    Out.clear();
    Out.reserve(uLen);
    size_t i = 0;
    while (i < uLen)
    {
        unsigned char c = p[i];
        if (c < 0x80)
        {
            Out.push_back(c);
            ++i;
            continue;
        }
        size_t uNeed;
        char32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
        {
            uNeed = 1;
            cp = c & 0x1F;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            uNeed = 2;
            cp = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F; // no encoded surrogates
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            uNeed = 3;
            cp = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        }
        else
        {
            PutCodePoint(cpReplacement, Out);
            ++i;
            continue;
        }
        ++i;
        bool bOk = true;
        for (size_t k = 0; k < uNeed; ++k, ++i)
        {
            if (i >= uLen)
            {
                bOk = false;
                break;
            }
            unsigned char t = p[i];
            if (t < lo || t > hi)
            {
                bOk = false;
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            cp = (cp << 6) | (t & 0x3F);
        }
        // The maximal valid prefix of a broken sequence becomes one replacement; the offending byte is
        // read again.
        PutCodePoint(bOk ? cp : cpReplacement, Out);
    }
}

// UTF-16 or UTF-32 (by the width of Unit) to UTF-8; a lone surrogate, or a unit beyond U+10FFFF,
// becomes U+FFFD, as the system's conversion does.
template <class Unit> void UnitsToUtf8(const Unit* p, size_t uLen, std::string& Out)
{
    Out.clear();
    Out.reserve(uLen * 3);
    for (size_t i = 0; i < uLen; ++i)
    {
        char32_t cp = static_cast<char32_t>(p[i]);
        if constexpr (sizeof(Unit) == 2)
        {
            const char32_t cpNext = i + 1 < uLen ? static_cast<char32_t>(p[i + 1]) : 0;
            if (cp >= 0xD800 && cp <= 0xDBFF && cpNext >= 0xDC00 && cpNext <= 0xDFFF)
            {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (cpNext - 0xDC00);
                ++i;
            }
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = cpReplacement;
        if (cp < 0x80)
            Out.push_back(static_cast<char>(cp));
        else if (cp < 0x800)
        {
            Out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            Out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            Out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else
        {
            Out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            Out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            Out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
}

const char szBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a Base64 digit to its six-bit value, or -1 for any other byte. The padding sign '=' also
// gives -1, so DecodeBase64 has to test for it before calling.
int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

// ---- storage -------------------------------------------------------------------------------------

void clString::InitStorage(size_t uSize, const char* pszWhere)
{
    // Used by constructors, while the members are still unset. If the allocation throws, nothing
    // has been stored and there is nothing to free.
    try
    {
        pStorage = NewStorage(uSize);
    }
    catch (const std::exception& e)
    {
        throw StorageFailure(pszWhere, e);
    }
    uCapacity = uSize;
    uLength = 0;
    pszText = static_cast<char*>(pStorage->GetBuffer());
    pszText[0] = '\0';
}

// Leaves pszText, uCapacity and uLength describing the block just given up, so the caller must
// install another block at once or be destroying the object.
void clString::Release() noexcept
{
    ReleaseStorage(pStorage);
    pStorage = nullptr;
}

// Makes the storage private while keeping text, length and capacity. Pointers into the old block
// may become invalid, which is why AppendBytes remembers an offset instead of a pointer.
void clString::COW()
{
    if (pStorage->GetRefCount() == 1)
        return;
    clWeakAlloc* pNew = nullptr;
    try
    {
        pNew = new clWeakAlloc;
        pNew->CopyFrom(*pStorage);
    }
    catch (const std::exception& e)
    {
        if (pNew)
        {
            pNew->Release();
            delete pNew;
        }
        throw StorageFailure("clString::COW(): ", e);
    }
    // The shared block is let go only after the copy has succeeded, so a failure leaves this
    // string unchanged.
    ReleaseStorage(pStorage);
    pStorage = pNew;
    pszText = static_cast<char*>(pNew->GetBuffer());
}

// Provides private storage of exactly uSize bytes whose old content no longer matters. The early
// return leaves the previous text and length in place, so every caller must set both afterwards.
void clString::FOW(size_t uSize)
{
    if (pStorage->GetRefCount() == 1 && uCapacity == uSize)
        return;
    clWeakAlloc* pNew;
    try
    {
        pNew = NewStorage(uSize);
    }
    catch (const std::exception& e)
    {
        throw StorageFailure("clString::FOW(): ", e);
    }
    ReleaseStorage(pStorage);
    pStorage = pNew;
    pszText = static_cast<char*>(pNew->GetBuffer());
    uCapacity = uSize;
    uLength = 0;
    pszText[0] = '\0';
}

// Resizes private storage keeping its bytes.
void clString::ResizeStorage(size_t uSize, const char* pszWhere)
{
    try
    {
        // The block must have no other owner, since resizing may move it under strings that share
        // it. If Resize throws, pszText and uCapacity keep their old values.
        pszText = static_cast<char*>(pStorage->Resize(static_cast<int64_t>(uSize)));
    }
    catch (const std::exception& e)
    {
        throw StorageFailure(pszWhere, e);
    }
    uCapacity = uSize;
}

void clString::SetLength(size_t uLen)
{
    // Shrinks as well as grows: cutting a 40-byte text in a 64-byte block to 5 bytes brings the
    // capacity down to 8. Callers need private storage first, and bytes added by growth are theirs
    // to fill.
    if (!CapacitySuits(uLen, uCapacity))
    {
        size_t uCap = CapacityFor(uLen, "clString::SetSizeI(): ");
        ResizeStorage(uCap, "clString::SetSizeI(): ");
    }
    uLength = uLen;
    pszText[uLen] = '\0';
}

void clString::ReplaceBytes(const char* p, size_t uLen)
{
    // The source may lie in this string's own text, as when assigning c_str() + 2. FOW can free
    // that block, so the bytes are copied out beforehand.
    std::string strAlias;
    if (Within(p, pszText, Capacity()))
    {
        strAlias.assign(p, uLen);
        p = strAlias.c_str();
    }
    size_t uCap = uCapacity;
    if (!CapacitySuits(uLen, uCap))
        uCap = CapacityFor(uLen, "clString::FOW(): ");
    FOW(uCap);
    std::memcpy(pszText, p, uLen);
    uLength = uLen;
    pszText[uLen] = '\0';
}

void clString::AppendBytes(const char* p, size_t uLen)
{
    if (uLen == 0)
        return;
    // Handles appending a string to itself. COW and SetLength can both move the block, so only the
    // offset survives: "ab" appended to itself reads from offset 0 and writes at 2, giving "abab".
    bool bAlias = Within(p, pszText, Capacity());
    size_t uOffset = bAlias ? static_cast<size_t>(p - pszText) : 0;
    COW();
    size_t uOld = Length();
    SetLength(uOld + uLen);
    std::memcpy(pszText + uOld, bAlias ? pszText + uOffset : p, uLen);
}

// ---- construction and assignment ----------------------------------------------------------------

clString::clString()
{
    InitStorage(uMinCapacity, "clString::clString(): ");
}

clString::clString(const char* psz)
{
    size_t uLen = psz ? std::strlen(psz) : 0;
    size_t uCap = CapacityFor(uLen, "clString::clString(): ");
    InitStorage(uCap, "clString::clString(): ");
    if (uLen)
        std::memcpy(pszText, psz, uLen);
    uLength = uLen;
    pszText[uLen] = '\0';
}

// The size passed on includes the NUL, so uCount 7 reserves 16 bytes. With a null psz the string
// stays empty, and Concat and ToBase64 then write straight into the reserved room.
clString::clString(const char* psz, size_t uCount)
{
    // uCount + 1 must not wrap around.
    size_t uCap = CapacityFor(uCount < SIZE_MAX ? uCount + 1 : uCount, "clString::clString(): ");
    InitStorage(uCap, "clString::clString(): ");
    if (psz)
    {
        // Stops at uCount even when psz has no NUL, so a piece from the middle of a longer text
        // can be passed.
        size_t uLen = strnlen(psz, uCount);
        std::memcpy(pszText, psz, uLen);
        uLength = uLen;
        pszText[uLen] = '\0';
    }
}

// Delegating first gives the assignment a valid empty string to work on, and lets the destructor
// free the storage if the conversion throws.
clString::clString(const char16_t* pwsz) : clString()
{
    *this = pwsz;
}

clString::clString(const wchar_t* pwsz) : clString()
{
    *this = pwsz;
}

// Shares the block without allocating. WideText is not carried over; a copy builds its own on its
// first wc_str.
clString::clString(const clString& Other) noexcept
    : uCapacity(Other.uCapacity), uLength(Other.uLength), pszText(Other.pszText), pStorage(Other.pStorage)
{
    pStorage->AddRef();
}

clString::~clString()
{
    try
    {
        Release();
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "clString::~clString(): %s\n", e.what());
    }
    catch (...)
    {
        fprintf(stderr, "clString::~clString(): uknown exception\n");
    }
}

clString& clString::operator=(const char* psz)
{
    // Null and empty text both go to Clear, which also brings the capacity back to 8.
    if (!psz || !*psz)
        Clear();
    else
        ReplaceBytes(psz, std::strlen(psz));
    return *this;
}

template <class Unit> void clString::AssignUnits(const Unit* pwsz)
{
    if (!pwsz || !*pwsz)
    {
        Clear();
        return;
    }
    size_t uUnits = std::char_traits<Unit>::length(pwsz);
    if (uUnits > static_cast<size_t>(INT_MAX))
        throw clWinException("clString::operator=(const wchar_t *): WideCharToMultiByte()", EOVERFLOW);
    std::string strUtf8;
    UnitsToUtf8(pwsz, uUnits, strUtf8);
    ReplaceBytes(strUtf8.data(), strUtf8.size());
}

clString& clString::operator=(const char16_t* pwsz)
{
    AssignUnits(pwsz);
    return *this;
}

clString& clString::operator=(const wchar_t* pwsz)
{
    AssignUnits(pwsz);
    return *this;
}

clString& clString::operator=(const clString& Other)
{
    // Covers self-assignment and strings that already share a block, whose text is the same.
    if (pStorage == Other.pStorage)
        return *this;
    // An empty source is not shared: this string gets its own minimal block, so a large capacity
    // reserved in Other does not spread.
    if (Other.uLength == 0)
    {
        try
        {
            Clear();
        }
        catch (const std::exception& e)
        {
            throw clXString(std::string("clString::operator=(const clString &): ") + e.what());
        }
        return *this;
    }
    Other.pStorage->AddRef();
    Release();
    pStorage = Other.pStorage;
    uCapacity = Other.uCapacity;
    uLength = Other.uLength;
    pszText = Other.pszText;
    return *this;
}

// ---- access ---------------------------------------------------------------------------------------

char clString::operator[](size_t sizeIdx) const
{
    if (sizeIdx >= uLength)
        throw clXString("clString::operator[](): sizeIdx >= sizeStr");
    return pszText[sizeIdx];
}

// Makes the storage private before handing out a writable reference, even if the caller only
// reads. Use the reference at once: a copy made later shares the block, and a write through the
// old reference would show in both.
char& clString::operator[](size_t sizeIdx)
{
    if (sizeIdx >= uLength)
        throw clXString("clString::operator[](): sizeIdx >= sizeStr");
    COW();
    return pszText[sizeIdx];
}

const char16_t* clString::wc_str()
{
    if (uLength > static_cast<uint64_t>(INT_MAX))
        throw clWinException("clString::wc_str(): MultiByteToWideChar()", EOVERFLOW);
    std::u16string strWide;
    Utf8ToUnits(reinterpret_cast<const unsigned char*>(pszText), Length(), strWide);
    char16_t* pOut;
    try
    {
        pOut = WideText.SetSize(strWide.size() + 1);
    }
    catch (const std::exception& e)
    {
        throw clXString(std::string("clString::wc_str(): ") + e.what());
    }
    std::memcpy(pOut, strWide.c_str(), (strWide.size() + 1) * sizeof(char16_t));
    return pOut;
}

// ---- changing the text ----------------------------------------------------------------------------

void clString::Append(const char* psz)
{
    if (psz)
        AppendBytes(psz, std::strlen(psz));
}

void clString::Append(const clString& Other)
{
    AppendBytes(Other.pszText, Other.Length());
}

void clString::Append(char c)
{
    COW();
    // Doubles slightly before the block is full: at capacity 8 the seventh character already moves
    // it to 16. Doubling keeps repeated single appends cheap, and this path never shrinks the
    // block.
    if (uLength + 2 >= uCapacity)
        ResizeStorage(Capacity() * 2, "clString::SetSizeI(): ");
    pszText[uLength++] = c;
    pszText[uLength] = '\0';
}

// Allocates once for both parts and copies each in. A part of length zero is skipped because its
// pointer may be null, as in operator+ with a null left side.
clString clString::Concat(const char* pLeft, size_t uLeft, const char* pRight, size_t uRight)
{
    clString Result(nullptr, uLeft + uRight);
    if (uLeft)
        std::memcpy(Result.pszText, pLeft, uLeft);
    if (uRight)
        std::memcpy(Result.pszText + uLeft, pRight, uRight);
    Result.uLength = uLeft + uRight;
    Result.pszText[Result.uLength] = '\0';
    return Result;
}

clString operator+(const clString& Left, const char* pszRight)
{
    // Nothing to add, so the result is a copy that shares Left's storage.
    if (!pszRight)
        return Left;
    return clString::Concat(Left.pszText, Left.Length(), pszRight, std::strlen(pszRight));
}

clString operator+(const clString& Left, const clString& Right)
{
    return clString::Concat(Left.pszText, Left.Length(), Right.pszText, Right.Length());
}

clString operator+(const char* pszLeft, const clString& Right)
{
    return clString::Concat(pszLeft, pszLeft ? std::strlen(pszLeft) : 0, Right.pszText, Right.Length());
}

clString clString::SubString(size_t uIdx, size_t uCount) const
{
    // An index equal to the length is refused even for a count of zero, so an empty string has no
    // valid substring.
    if (uIdx >= uLength)
        throw clXString("clString::SubString(): uIdx >= sizeStr");
    // Written as a subtraction because uIdx + uCount could wrap around and pass the test.
    if (uCount > uLength - uIdx)
        throw clXString("clString::SubString(): (uIdx + uCount) > sizeStr");
    return clString(pszText + uIdx, uCount);
}

clString clString::SubString(size_t uIdx) const
{
    if (uIdx >= uLength)
        throw clXString("clString::SubString(): uIdx >= sizeStr");
    return clString(pszText + uIdx, Length() - uIdx);
}

const char* clString::PosPtr(const char* pszPattern, size_t uiStart) const
{
    // An empty text returns null for every uiStart; only a non-empty one throws when the start is
    // out of range. The result points into this string's storage and is valid only while that
    // storage stays in place.
    if (uLength == 0)
        return nullptr;
    if (uiStart >= uLength)
        throw clXString("clString::PosPtr(): uiStart >= sizeStr");
    if (!pszPattern)
        return nullptr;
    return std::strstr(pszText + uiStart, pszPattern);
}

void clString::Clean()
{
    COW();
    size_t uBegin = 0, uEnd = Length();
    while (uBegin < uEnd && std::isspace(static_cast<unsigned char>(pszText[uBegin])))
        ++uBegin;
    while (uEnd > uBegin && std::isspace(static_cast<unsigned char>(pszText[uEnd - 1])))
        --uEnd;
    // The kept bytes move to the front before SetLength, which may shrink the block and cut off
    // its tail. The ranges can overlap, hence memmove.
    std::memmove(pszText, pszText + uBegin, uEnd - uBegin);
    SetLength(uEnd - uBegin);
}

void clString::ToLower()
{
    std::u16string strWide;
    Utf8ToUnits(reinterpret_cast<const unsigned char*>(pszText), Length(), strWide);
    for (char16_t& w : strWide)
        w = static_cast<char16_t>(std::towlower(static_cast<wint_t>(w)));
    std::string strUtf8;
    UnitsToUtf8(strWide.data(), strWide.size(), strUtf8);
    COW();
    SetLength(strUtf8.size());
    std::memcpy(pszText, strUtf8.data(), strUtf8.size());
}

void clString::Clear()
{
    FOW(uMinCapacity);
    // Needed when FOW returns early because the block is already private and of minimal size; the
    // old text would otherwise remain.
    uLength = 0;
    pszText[0] = '\0';
}

// Sets an exact capacity, which need not be a power of two. It lasts until SetLength or a
// replacement applies the capacity rule again, so a large reserve can shrink on the next string
// append.
void clString::SetSizeI(size_t uSize)
{
    if (uSize == 0)
        uSize = uMinCapacity;
    // One byte is kept back for the NUL: a 10-byte text set to size 8 keeps 7 bytes. The cut
    // counts bytes and can split a multi-byte character.
    size_t uKeep = Length() < uSize ? Length() : uSize - 1;
    // Shared storage is copied directly into a block of the new size, which avoids a full private
    // copy followed by a resize.
    if (pStorage->GetRefCount() != 1)
    {
        clWeakAlloc* pNew;
        try
        {
            pNew = NewStorage(uSize);
        }
        catch (const std::exception& e)
        {
            throw StorageFailure("clString::SetSizeI(): ", e);
        }
        std::memcpy(pNew->GetBuffer(), pszText, uKeep);
        ReleaseStorage(pStorage);
        pStorage = pNew;
        pszText = static_cast<char*>(pNew->GetBuffer());
        uCapacity = uSize;
    }
    else
        ResizeStorage(uSize, "clString::SetSizeI(): ");
    uLength = uKeep;
    pszText[uKeep] = '\0';
}

// ---- numbers --------------------------------------------------------------------------------------

int32_t clString::ToInt() const
{
    char* pEnd = nullptr;
    errno = 0;
    long long llValue = std::strtoll(pszText, &pEnd, 0);
    // The parse must reach the end of the text, so "12x" and "12 " are refused. Empty text needs
    // its own test because there pEnd equals the end as well. Base 0 reads "0x10" as 16 and "010"
    // as 8.
    if (uLength == 0 || pEnd != pszText + uLength)
        throw clXString(std::string("clString::ToInt(): not an integer '") + pszText + "'");
    // A 32-bit long saturates here.
    if (llValue > INT32_MAX)
        return INT32_MAX;
    if (llValue < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(llValue);
}

uint32_t clString::ToUInt() const
{
    char* pEnd = nullptr;
    errno = 0;
    unsigned long long ullValue = std::strtoull(pszText, &pEnd, 0);
    // Saved now, but bad text is reported in preference to an overflow.
    bool bRange = errno == ERANGE;
    if (uLength == 0 || pEnd != pszText + uLength)
        throw clXString(std::string("clString::ToUInt(): not an integer '") + pszText + "'");
    if (bRange)
        return UINT32_MAX;
    // strtoul on a 32-bit long: the magnitude saturates, then a minus sign wraps it.
    const char* p = pszText;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool bNegative = *p == '-';
    // strtoull returns a negative input already negated, so this undoes it: "-1" gives magnitude 1
    // and finally 4294967295, while "-4294967297" has too large a magnitude and saturates.
    unsigned long long ullMagnitude = bNegative ? 0 - ullValue : ullValue;
    if (ullMagnitude > UINT32_MAX)
        return UINT32_MAX;
    uint32_t uMagnitude = static_cast<uint32_t>(ullMagnitude);
    return bNegative ? 0u - uMagnitude : uMagnitude;
}

double clString::ToDouble() const
{
    if (uLength > 0)
    {
        char* pEnd = nullptr;
        double dValue = std::strtod(pszText, &pEnd);
        if (pEnd == pszText + uLength)
            return dValue;
        // Second attempt without the locale's decimal sign: where a comma is expected, strtod
        // stops at the point in "1.5". This one accepts a leading number and ignores what follows
        // it.
        auto Result = std::from_chars(pszText, pszText + uLength, dValue, std::chars_format::general);
        if (Result.ec == std::errc() && Result.ptr != pszText)
            return dValue;
    }
    throw clXString(std::string("clString::ToDouble(): not a float '") + pszText + "'");
}

clString& clString::FromInt(int64_t iValue)
{
    // 32 bytes hold any 64-bit integer; the longest has 20 characters plus the NUL. The number is
    // printed directly into the private block.
    FOW(32);
    int iLen = snprintf(pszText, 32, "%lld", static_cast<long long>(iValue));
    uLength = static_cast<uint64_t>(iLen);
    return *this;
}

clString& clString::FromUInt(uint64_t uValue)
{
    FOW(32);
    int iLen = snprintf(pszText, 32, "%llu", static_cast<unsigned long long>(uValue));
    uLength = static_cast<uint64_t>(iLen);
    return *this;
}

clString& clString::FromReal(double dValue)
{
    FOW(64);
    int iLen = snprintf(pszText, 64, "%g", dValue);
    uLength = static_cast<uint64_t>(iLen);
    return *this;
}

clString& clString::FromFloat(double dValue)
{
    // The largest double has 309 digits before the point; with sign, point and 17 decimals that
    // makes 328 characters.
    char szBuf[400];
    char* p = szBuf;
    uint64_t uBits;
    std::memcpy(&uBits, &dValue, sizeof(uBits));
    bool bNegative = (uBits >> 63) != 0;
    if (std::isfinite(dValue))
    {
        // Independent of the locale, so the decimal sign is always a point: 0.1 becomes
        // 0.10000000000000001.
        auto Result = std::to_chars(szBuf, szBuf + sizeof(szBuf) - 1, dValue, std::chars_format::fixed, 17);
        if (Result.ec != std::errc())
            throw clXString("clString::FromFloat(): std::to_chars()");
        p = Result.ptr;
    }
    else
    {
        // Infinity and the kinds of NaN differ only in the 52 mantissa bits: zero is infinity, and
        // a clear top bit marks a signalling NaN. A negative NaN with just the top bit set becomes
        // "-nan(ind)".
        const uint64_t uMantissa = uBits & ((uint64_t(1) << 52) - 1);
        const uint64_t uQuiet = uint64_t(1) << 51;
        const char* pszName;
        if (uMantissa == 0)
            pszName = "inf";
        else if (!(uMantissa & uQuiet))
            pszName = "nan(snan)";
        else if (uMantissa == uQuiet && bNegative)
            pszName = "nan(ind)";
        else
            pszName = "nan";
        if (bNegative)
            *p++ = '-';
        size_t uName = std::strlen(pszName);
        std::memcpy(p, pszName, uName);
        p += uName;
    }
    *p = '\0';
    ReplaceBytes(szBuf, static_cast<size_t>(p - szBuf));
    return *this;
}

// ---- Base64 ---------------------------------------------------------------------------------------

clString clString::ToBase64(const void* pData, size_t uSize)
{
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    // Every started group of three bytes gives four characters: 3 bytes make 4, and 4 bytes make
    // 8.
    size_t uOut = (uSize + 2) / 3 * 4;
    clString Result(nullptr, uOut);
    char* pOut = Result.pszText;
    size_t i = 0;
    for (; i + 3 <= uSize; i += 3)
    {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        *pOut++ = szBase64[(v >> 18) & 63];
        *pOut++ = szBase64[(v >> 12) & 63];
        *pOut++ = szBase64[(v >> 6) & 63];
        *pOut++ = szBase64[v & 63];
    }
    // One or two bytes are left over and padded with zero bits. The single byte 4D gives 010011
    // and 010000, so the output is "TQ==".
    if (i < uSize)
    {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < uSize)
            v |= uint32_t(p[i + 1]) << 8;
        *pOut++ = szBase64[(v >> 18) & 63];
        *pOut++ = szBase64[(v >> 12) & 63];
        *pOut++ = i + 1 < uSize ? szBase64[(v >> 6) & 63] : '=';
        *pOut++ = '=';
    }
    *pOut = '\0';
    Result.uLength = uOut;
    return Result;
}

// Collects six bits per digit and writes three bytes for every four digits. Decoding ends at the
// first '=' or NUL and ignores the rest; white space counts as invalid. Bytes written before an
// error stay in pOut.
size_t clString::DecodeBase64(unsigned char* pOut) const
{
    size_t uOut = 0;
    uint32_t uGroup = 0;
    int iCount = 0;
    for (size_t i = 0; i < uLength; ++i)
    {
        unsigned char c = static_cast<unsigned char>(pszText[i]);
        if (c == '\0' || c == '=')
            break;
        int iValue = Base64Value(c);
        if (iValue < 0)
            throw clXString("clString::FromBase64(): invalid input");
        uGroup = (uGroup << 6) | static_cast<uint32_t>(iValue);
        if (++iCount == 4)
        {
            pOut[uOut++] = static_cast<unsigned char>(uGroup >> 16);
            pOut[uOut++] = static_cast<unsigned char>(uGroup >> 8);
            pOut[uOut++] = static_cast<unsigned char>(uGroup);
            uGroup = 0;
            iCount = 0;
        }
    }
    switch (iCount)
    {
    case 1:
        // A lone digit carries six bits, too few for a byte.
        throw clXString("clString::FromBase64(): invalid input");
    case 2:
        // Two digits hold 12 bits: one byte and four padding bits, which are dropped unchecked.
        pOut[uOut++] = static_cast<unsigned char>(uGroup >> 4);
        break;
    case 3:
        // Three digits hold 18 bits, two of them padding: "TWE=" collects 79236, which yields 77
        // and 97, the bytes of "Ma".
        pOut[uOut++] = static_cast<unsigned char>(uGroup >> 10);
        pOut[uOut++] = static_cast<unsigned char>(uGroup >> 2);
        break;
    default:
        break;
    }
    return uOut;
}

void clString::FromBase64(clAlloc& Block) const
{
    try
    {
        // The final size is known only after decoding, so the block starts at the upper bound and
        // is trimmed afterwards. If decoding throws, it keeps the larger size.
        Block.SetSize(static_cast<int64_t>(Base64Room()));
        size_t uOut = DecodeBase64(static_cast<unsigned char*>(Block.GetBuffer()));
        Block.Resize(static_cast<int64_t>(uOut));
    }
    catch (const clException&)
    {
        // These already carry a full message; other exceptions are converted below and given the
        // prefix.
        throw;
    }
    catch (const std::exception& e)
    {
        throw clXString(std::string("clString::FromBase64(): ") + e.what());
    }
}

// ---- ordering -------------------------------------------------------------------------------------

bool operator==(const clString& Left, const clString& Right) noexcept
{
    // Compares bytes up to the first NUL, so anything stored after an embedded NUL does not count.
    return std::strcmp(Left.pszText, Right.pszText) == 0;
}

bool operator==(const clString& Left, const char* pszRight) noexcept
{
    return std::strcmp(Left.pszText, pszRight ? pszRight : "") == 0;
}

std::strong_ordering operator<=>(const clString& Left, const clString& Right) noexcept
{
    // strcmp compares unsigned bytes, so valid UTF-8 sorts by code point and not by any language's
    // rules.
    return std::strcmp(Left.pszText, Right.pszText) <=> 0;
}

std::strong_ordering operator<=>(const clString& Left, const char* pszRight) noexcept
{
    return std::strcmp(Left.pszText, pszRight ? pszRight : "") <=> 0;
}

std::wstring Utf8ToWide(const char* psz, size_t uLen)
{
    std::wstring str;
    Utf8ToUnits(reinterpret_cast<const unsigned char*>(psz), uLen, str);
    return str;
}

std::string WideToUtf8(const wchar_t* pwsz, size_t uLen)
{
    std::string str;
    UnitsToUtf8(pwsz, uLen, str);
    return str;
}
