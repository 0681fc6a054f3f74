#pragma once
// clString: UTF-8 text with a terminating NUL. Copies share the storage (one reference count
// increment); the first change makes it private (copy on write), a replacement of the whole content
// takes fresh storage (fresh on write). Capacities are powers of two, at least 8.

#include "lib/Alloc.h"
#include "lib/Exception.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class clString
{
public:
    clString();
    clString(const char* psz);
    // At most uCount bytes of psz (up to its first NUL); a null psz only reserves the capacity.
    clString(const char* psz, size_t uCount);
    clString(const char16_t* pwsz);
    clString(const wchar_t* pwsz);
    clString(const std::string& str) : clString(str.c_str()) {}
    clString(const clString& Other) noexcept;
    virtual ~clString();

    clString& operator=(const char* psz);
    clString& operator=(const char16_t* pwsz);
    clString& operator=(const wchar_t* pwsz);
    clString& operator=(const clString& Other);

    const char* c_str() const noexcept { return pszText; }
    size_t Length() const noexcept { return static_cast<size_t>(uLength); }
    size_t Capacity() const noexcept { return static_cast<size_t>(uCapacity); }
    char operator[](size_t sizeIdx) const;
    char& operator[](size_t sizeIdx);
    // The UTF-16 form, valid until the next wc_str on this string or its destruction.
    const char16_t* wc_str();

    void Append(const char* psz);
    void Append(const clString& Other);
    void Append(char c);
    clString& operator+=(const char* psz)
    {
        Append(psz);
        return *this;
    }
    clString& operator+=(const clString& Other)
    {
        Append(Other);
        return *this;
    }
    clString& operator+=(char c)
    {
        Append(c);
        return *this;
    }
    friend clString operator+(const clString& Left, const char* pszRight);
    friend clString operator+(const clString& Left, const clString& Right);
    friend clString operator+(const char* pszLeft, const clString& Right);

    clString SubString(size_t uIdx, size_t uCount) const;
    clString SubString(size_t uIdx) const;
    // First occurrence of pszPattern at or after byte uiStart, or null.
    const char* PosPtr(const char* pszPattern, size_t uiStart = 0) const;
    // Strips leading and trailing white space.
    void Clean();
    void ToLower();
    void Clear();
    // Capacity of uSize bytes (0 means 8); the text is cut to fit when it is longer.
    void SetSizeI(size_t uSize);

    // strtol/strtoul with base 0 over the whole text, saturating at the 32-bit limits.
    int32_t ToInt() const;
    uint32_t ToUInt() const;
    double ToDouble() const;
    // These replace the content with the formatted number and return this string.
    clString& FromInt(int64_t iValue);
    clString& FromUInt(uint64_t uValue);
    clString& FromReal(double dValue);
    // Fixed notation with 17 decimals, as the control protocol writes real values.
    clString& FromFloat(double dValue);

    static clString ToBase64(const void* pData, size_t uSize);
    template <class A> static clString ToBase64(const std::vector<unsigned char, A>& Data)
    {
        return ToBase64(Data.data(), Data.size());
    }
    void FromBase64(clAlloc& Block) const;
    template <class A> void FromBase64(std::vector<unsigned char, A>& Data) const
    {
        Data.resize(Base64Room());
        Data.resize(DecodeBase64(Data.data()));
    }

    friend bool operator==(const clString& Left, const clString& Right) noexcept;
    friend bool operator==(const clString& Left, const char* pszRight) noexcept;
    friend std::strong_ordering operator<=>(const clString& Left, const clString& Right) noexcept;
    friend std::strong_ordering operator<=>(const clString& Left, const char* pszRight) noexcept;

private:
    // Bytes FromBase64 sizes its target to before decoding.
    size_t Base64Room() const noexcept { return (Length() + 4) / 4 * 3; }
    // Decodes into pOut (Base64Room() bytes) and returns the count; throws on invalid input.
    size_t DecodeBase64(unsigned char* pOut) const;

    template <class Unit> void AssignUnits(const Unit* pwsz);
    static clString Concat(const char* pLeft, size_t uLeft, const char* pRight, size_t uRight);
    void InitStorage(size_t uSize, const char* pszWhere);
    void Release() noexcept;
    void COW();
    void FOW(size_t uSize);
    // Sets the length to uLen, sizing the storage by the capacity rule and keeping the bytes.
    void SetLength(size_t uLen);
    void ReplaceBytes(const char* p, size_t uLen);
    void AppendBytes(const char* p, size_t uLen);
    void ResizeStorage(size_t uSize, const char* pszWhere);

    clAllocT<char16_t> WideText;
    uint64_t uCapacity;
    uint64_t uLength;
    char* pszText;
    clWeakAlloc* pStorage;
};

// UTF-8 and the platform's wide text (wchar_t: UTF-16 where it has 16 bits, UTF-32 where it has 32);
// ill-formed input becomes U+FFFD.
std::wstring Utf8ToWide(const char* psz, size_t uLen);
std::string WideToUtf8(const wchar_t* pwsz, size_t uLen);
