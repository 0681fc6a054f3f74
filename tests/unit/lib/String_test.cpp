#include "lib/String.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <vector>

namespace
{
// Runs f and returns the clXString message it throws ("" when nothing is thrown).
template <class F> std::string XStringMessage(F f)
{
    // Only clXString is caught; another exception type leaves the helper and fails the test. When
    // f does not throw, the result "" differs from the expected message, so a missing throw is
    // reported as well.
    try
    {
        f();
    }
    catch (const clXString& e)
    {
        return e.what();
    }
    return "";
}

clString Repeat(char c, size_t n)
{
    return clString(std::string(n, c));
}

double FromBits(uint64_t u)
{
    double d;
    // Copying the bytes keeps the exact sign, quiet bit and payload of a NaN, which arithmetic
    // could not produce reliably, and avoids the undefined behaviour of reading through a cast
    // pointer.
    std::memcpy(&d, &u, sizeof(d));
    return d;
}
} // namespace

TEST(StringTest, EmptyFormsHaveLengthZeroAndCapacityEight)
{
    clString a;
    clString b("");
    clString c(static_cast<const char*>(nullptr));
    // The strings d, e and f start with a large buffer, so emptying them must also bring the
    // capacity back to 8, not just set the length to zero.
    clString d = Repeat('x', 100);
    d.Clear();
    clString e = Repeat('x', 100);
    e = "";
    clString f = Repeat('x', 100);
    f = static_cast<const char*>(nullptr);
    for (const clString* p : {&a, &b, &c, &d, &e, &f})
    {
        EXPECT_EQ(p->Length(), 0u);
        EXPECT_EQ(p->Capacity(), 8u);
        EXPECT_STREQ(p->c_str(), "");
    }
}

TEST(StringTest, CapacityRule)
{
    // Capacity is a power of two, at least 8, that holds the text and its NUL: 7 + 1 fits in 8, 8
    // + 1 needs 16, and 100 + 1 needs 128.
    EXPECT_EQ(Repeat('a', 7).Capacity(), 8u);
    EXPECT_EQ(Repeat('a', 8).Capacity(), 16u);
    EXPECT_EQ(Repeat('a', 100).Capacity(), 128u);

    clString s = Repeat('a', 100); // private, capacity 128
    // 70 + 1 bytes round up to 128, which is the present capacity.
    s = std::string(70, 'b').c_str();
    EXPECT_EQ(s.Capacity(), 128u);
    EXPECT_EQ(s.Length(), 70u);
    // Assignment may shrink the capacity: 60 + 1 bytes round up to 64, half of what s had.
    s = std::string(60, 'c').c_str();
    EXPECT_EQ(s.Capacity(), 64u);
    EXPECT_EQ(s, std::string(60, 'c').c_str());

    // A concatenation sizes for the sum plus its NUL.
    EXPECT_EQ((clString("abc") + "defg").Capacity(), 16u);
    // The concatenation above reports 16 although 7 characters and the NUL would fit in 8, the
    // capacity a constructed string of that length gets.
    EXPECT_EQ((clString("abc") + clString("defg")).Length(), 7u);

    clString n;
    // Number formatting gives a fixed capacity whatever the digit count: 32 for integers, even for
    // the single digit here, and 64 for reals.
    n.FromInt(5);
    EXPECT_EQ(n.Capacity(), 32u);
    n.FromReal(0.5);
    EXPECT_EQ(n.Capacity(), 64u);
}

TEST(StringTest, SingleCharacterAppendDoublesAndNeverShrinks)
{
    clString s;
    // The sixth append starts at length 5, and 5 + 2 is still below 8, so the buffer does not grow
    // yet.
    for (int i = 0; i < 6; ++i)
        s.Append('a');
    EXPECT_EQ(s.Capacity(), 8u);
    s.Append('a'); // length 6 + 2 reaches the capacity first
    EXPECT_EQ(s.Capacity(), 16u);
    EXPECT_STREQ(s.c_str(), "aaaaaaa");

    clString big;
    // A reserved size survives later appends, so a caller can set it once before building a long
    // text.
    big.SetSizeI(1024);
    big.Append('x');
    EXPECT_EQ(big.Capacity(), 1024u);
    EXPECT_STREQ(big.c_str(), "x");

    // Many appends stay consistent (the XML reader builds texts this way).
    clString t;
    // The last doubling, from 512 to 1024, comes at length 510 (510 + 2 reaches 512); the next
    // would come at 1022, which 1000 appends do not reach.
    for (int i = 0; i < 1000; ++i)
        t.Append(static_cast<char>('a' + i % 26));
    EXPECT_EQ(t.Length(), 1000u);
    EXPECT_EQ(t.Capacity(), 1024u);
    EXPECT_EQ(t[999], static_cast<char>('a' + 999 % 26));
}

TEST(StringTest, CopiesShareUntilOneChanges)
{
    clString a = "shared text";
    clString b = a;
    // Equal addresses are the proof of sharing; comparing the text would also pass for a full
    // copy.
    EXPECT_EQ(a.c_str(), b.c_str()); // no bytes copied

    b.Append("!");
    EXPECT_STREQ(a.c_str(), "shared text");
    EXPECT_STREQ(b.c_str(), "shared text!");
    EXPECT_NE(a.c_str(), b.c_str());

    // Every in-place change leaves the twin untouched.
    struct Case
    {
        const char* pszName;
        // Lambdas without captures convert to this plain function pointer, which lets each row
        // carry its own change.
        void (*Change)(clString&);
        const char* pszExpected;
    };
    const Case Cases[] = {
        {"Append(clString)", [](clString& s) { s.Append(clString("Z")); }, " Mixed Z"},
        {"Append(char)", [](clString& s) { s.Append('Z'); }, " Mixed Z"},
        {"operator[]", [](clString& s) { s[1] = 'W'; }, " Wixed "},
        {"Clean", [](clString& s) { s.Clean(); }, "Mixed"},
        {"ToLower", [](clString& s) { s.ToLower(); }, " mixed "},
        {"assign", [](clString& s) { s = "other"; }, "other"},
        {"FromInt", [](clString& s) { s.FromInt(-7); }, "-7"},
        {"FromFloat", [](clString& s) { s.FromFloat(2); }, "2.00000000000000000"},
        {"Clear", [](clString& s) { s.Clear(); }, ""},
        {"SetSizeI", [](clString& s) { s.SetSizeI(4); }, " Mi"},
    };
    for (const Case& c : Cases)
    {
        // A fresh pair for each row guarantees that Copy still shares its bytes with Original when
        // Change runs. In the last row, SetSizeI(4) leaves three characters plus the NUL, hence "
        // Mi".
        clString Original = " Mixed ";
        clString Copy = Original;
        c.Change(Copy);
        EXPECT_STREQ(Original.c_str(), " Mixed ") << c.pszName;
        EXPECT_STREQ(Copy.c_str(), c.pszExpected) << c.pszName;
    }
}

TEST(StringTest, AssigningAnEmptyStringDoesNotShare)
{
    clString Empty;
    clString s = "text";
    // An empty source gives s a buffer of its own with capacity 8, so the append below cannot
    // reach Empty.
    s = Empty;
    EXPECT_NE(s.c_str(), Empty.c_str());
    EXPECT_EQ(s.Capacity(), 8u);
    s.Append('x');
    EXPECT_STREQ(Empty.c_str(), "");

    clString t = "abc";
    clString u = "defghijkl";
    u = t;
    EXPECT_EQ(u.c_str(), t.c_str());
    u = u; // self-assignment keeps the text
    EXPECT_STREQ(u.c_str(), "abc");
}

TEST(StringTest, OwnTextAsSource)
{
    clString s = "abcdef";
    // Source and target are the same bytes, and the first appended character lands on the NUL that
    // ends the source. A copy that ran until the NUL would therefore not stop after six
    // characters.
    s.Append(s);
    EXPECT_STREQ(s.c_str(), "abcdefabcdef");
    s.Append(s.c_str() + 6); // grows past 16 while reading its own bytes
    EXPECT_STREQ(s.c_str(), "abcdefabcdefabcdef");
    // The source lies inside the buffer being assigned to, so its last six characters must be read
    // before that buffer is overwritten or released.
    s = s.c_str() + 12;
    EXPECT_STREQ(s.c_str(), "abcdef");

    clString Twin = s;
    // Here the source bytes are also shared with Twin, so the append must leave them unchanged
    // while it reads them.
    s.Append(s.c_str());
    EXPECT_STREQ(s.c_str(), "abcdefabcdef");
    EXPECT_STREQ(Twin.c_str(), "abcdef");
}

TEST(StringTest, Concatenation)
{
    clString a = "left";
    EXPECT_STREQ((a + "-right").c_str(), "left-right");
    EXPECT_STREQ((a + clString("+")).c_str(), "left+");
    EXPECT_STREQ(("pre-" + a).c_str(), "pre-left");
    // A null pointer counts as empty text in a concatenation.
    clString Copy = a + static_cast<const char*>(nullptr);
    EXPECT_STREQ(Copy.c_str(), "left");
    EXPECT_STREQ((clString() + "").c_str(), "");

    clString b(nullptr, 20); // reserves only
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 32u);
    clString c("abcdef", 3);
    EXPECT_STREQ(c.c_str(), "abc");
    clString d("ab", 10); // stops at the NUL
    EXPECT_EQ(d.Length(), 2u);
}

TEST(StringTest, IndexSubStringAndPosPtr)
{
    clString s = "hello world";
    EXPECT_EQ(s[4], 'o');
    // Index 11 is the position of the NUL; it is rejected like any index past the end, so valid
    // indexes run from 0 to 10.
    EXPECT_EQ(XStringMessage([&] { (void)s[11]; }), "clString::operator[](): sizeIdx >= sizeStr");
    // The const reference selects the const overload, which must make the same check.
    const clString& cs = s;
    EXPECT_EQ(XStringMessage([&] { (void)cs[100]; }), "clString::operator[](): sizeIdx >= sizeStr");

    EXPECT_STREQ(s.SubString(6).c_str(), "world");
    EXPECT_STREQ(s.SubString(0, 5).c_str(), "hello");
    // A range may end exactly at the length: 10 + 1 equals 11.
    EXPECT_STREQ(s.SubString(10, 1).c_str(), "d");
    EXPECT_STREQ(s.SubString(3, 0).c_str(), "");
    // A start equal to the length throws instead of giving an empty string.
    EXPECT_EQ(XStringMessage([&] { s.SubString(11); }), "clString::SubString(): uIdx >= sizeStr");
    EXPECT_EQ(XStringMessage([&] { s.SubString(6, 6); }), "clString::SubString(): (uIdx + uCount) > sizeStr");
    // 6 + SIZE_MAX wraps around to 5, which is below 11, so a check on the plain sum would let
    // this range through.
    EXPECT_EQ(XStringMessage([&] { s.SubString(6, SIZE_MAX); }),
              "clString::SubString(): (uIdx + uCount) > sizeStr");
    // The start is checked before the count, so an empty string has no valid start even for zero
    // characters.
    EXPECT_EQ(XStringMessage([] { clString().SubString(0, 0); }), "clString::SubString(): uIdx >= sizeStr");

    clString p = "abcabc";
    EXPECT_EQ(p.PosPtr("bc"), p.c_str() + 1);
    // The search starts at index 2 and passes over the match at 1; the result still points into
    // p's own buffer.
    EXPECT_EQ(p.PosPtr("bc", 2), p.c_str() + 4);
    EXPECT_EQ(p.PosPtr("x"), nullptr);
    // An empty string returns null for whatever start is given, even 99, whereas a non-empty one
    // throws once the start reaches its length.
    EXPECT_EQ(clString().PosPtr("x", 0), nullptr);
    EXPECT_EQ(clString().PosPtr("x", 99), nullptr);
    EXPECT_EQ(XStringMessage([&] { p.PosPtr("a", 6); }), "clString::PosPtr(): uiStart >= sizeStr");
}

TEST(StringTest, CleanToLowerAndSetSizeI)
{
    // Whitespace is removed at both ends only; the two spaces inside the text stay.
    clString s = " \t\r\n\v\f in  side \n";
    s.Clean();
    EXPECT_STREQ(s.c_str(), "in  side");

    clString Blank = std::string(40, ' ');
    EXPECT_EQ(Blank.Capacity(), 64u);
    Blank.Clean();
    EXPECT_EQ(Blank.Length(), 0u);
    EXPECT_EQ(Blank.Capacity(), 8u);

    // Trimming also refits the buffer: 62 characters become 20, and 20 + 1 bytes round up to 32.
    clString Long = "  " + Repeat('x', 20) + std::string(40, ' ').c_str();
    Long.Clean();
    EXPECT_EQ(Long.Length(), 20u);
    EXPECT_EQ(Long.Capacity(), 32u);

    // Only ASCII letters change; the bytes of multi-byte UTF-8 characters must pass through
    // untouched.
    clString m = "MiXeD 123 \xF0\x9F\x98\x80 \xC3\xA9";
    m.ToLower();
    EXPECT_STREQ(m.c_str(), "mixed 123 \xF0\x9F\x98\x80 \xC3\xA9");

    clString k = "keep";
    // SetSizeI takes the size as given, without rounding to a power of two.
    k.SetSizeI(100);
    EXPECT_EQ(k.Capacity(), 100u);
    EXPECT_STREQ(k.c_str(), "keep");
    // Zero does not cut the text as 3 does below; it refits the buffer, and 4 + 1 bytes give the
    // minimum of 8.
    k.SetSizeI(0);
    EXPECT_EQ(k.Capacity(), 8u);
    EXPECT_STREQ(k.c_str(), "keep");
    k.SetSizeI(3); // the text is cut to leave room for the NUL
    EXPECT_STREQ(k.c_str(), "ke");
    EXPECT_EQ(k.Length(), 2u);
}

TEST(StringTest, ToInt)
{
    // The prefix chooses the base, so "010" is octal 8. Leading blanks and a sign are accepted,
    // and values out of range clamp to the int32_t limits instead of throwing.
    const std::pair<const char*, int32_t> Good[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"010", 8},
        {" 12", 12},
        {"-12", -12},
        {"+7", 7},
        {"0", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
    };
    for (auto [psz, iExpected] : Good)
        EXPECT_EQ(clString(psz).ToInt(), iExpected) << psz;

    // The whole text must be used up: "12 " fails on its trailing blank, and "08" because 8 is not
    // an octal digit.
    for (const char* psz : {"", "12 ", "1.5", "abc", "0x", " ", "-", "08", "1e3"})
        EXPECT_EQ(XStringMessage([&] { clString(psz).ToInt(); }),
                  std::string("clString::ToInt(): not an integer '") + psz + "'")
            << psz;
}

TEST(StringTest, ToUIntWrapsAndSaturatesAsOn32BitLong)
{
    // A negative number wraps modulo 2^32 while its magnitude fits in 32 bits, so -4294967295
    // becomes 1. One step further the magnitude no longer fits, and the result saturates to
    // 4294967295 instead of wrapping to 0.
    const std::pair<const char*, uint32_t> Good[] = {
        {"-1", 4294967295u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"-4294967295", 1u},
        {"-4294967296", 4294967295u},
        {"0x10", 16u},
        {" -0x1", 4294967295u},
        {"077", 63u},
        {"99999999999999999999999", 4294967295u},
        {"-99999999999999999999999", 4294967295u},
    };
    for (auto [psz, uExpected] : Good)
        EXPECT_EQ(clString(psz).ToUInt(), uExpected) << psz;

    for (const char* psz : {"", "1 ", "- 1", "x1"})
        EXPECT_EQ(XStringMessage([&] { clString(psz).ToUInt(); }),
                  std::string("clString::ToUInt(): not an integer '") + psz + "'")
            << psz;
}

TEST(StringTest, ToDouble)
{
    EXPECT_DOUBLE_EQ(clString("1.5").ToDouble(), 1.5);
    EXPECT_DOUBLE_EQ(clString("1.5abc").ToDouble(), 1.5);
    EXPECT_DOUBLE_EQ(clString(" -2.5e3").ToDouble(), -2500.0);
    EXPECT_DOUBLE_EQ(clString("7").ToDouble(), 7.0);
    for (const char* psz : {"abc", "", " x", "1e999z"})
        EXPECT_EQ(XStringMessage([&] { clString(psz).ToDouble(); }),
                  std::string("clString::ToDouble(): not a float '") + psz + "'")
            << psz;
}

TEST(StringTest, NumberFormats)
{
    clString s;
    EXPECT_STREQ(s.FromInt(INT64_MIN).c_str(), "-9223372036854775808");
    EXPECT_STREQ(s.FromInt(42).c_str(), "42");
    EXPECT_STREQ(s.FromUInt(UINT64_MAX).c_str(), "18446744073709551615");
    EXPECT_EQ(s.Length(), 20u);
    EXPECT_STREQ(s.FromReal(0.1).c_str(), "0.1");
    EXPECT_STREQ(s.FromReal(1e20).c_str(), "1e+20");

    const double dInf = std::numeric_limits<double>::infinity();
    // FromFloat writes 17 fixed decimals, so 1e-20 shows as zero while -0.0 keeps its sign. A NaN
    // whose quiet bit is clear is marked (snan), and only the negative quiet NaN with an otherwise
    // zero payload is marked (ind).
    const std::pair<double, const char*> Floats[] = {
        {1.5, "1.50000000000000000"},
        {-80, "-80.00000000000000000"},
        {-0.0, "-0.00000000000000000"},
        {0.0, "0.00000000000000000"},
        {0.1, "0.10000000000000001"},
        {1e-20, "0.00000000000000000"},
        {dInf, "inf"},
        {-dInf, "-inf"},
        {FromBits(0x7FF8000000000000ull), "nan"},
        {FromBits(0xFFF8000000000000ull), "-nan(ind)"},
        {FromBits(0xFFF8000000000001ull), "-nan"},
        {FromBits(0x7FF8000000000001ull), "nan"},
        {FromBits(0x7FF0000000000001ull), "nan(snan)"},
        {FromBits(0xFFF4000000000000ull), "-nan(snan)"},
    };
    for (auto [d, pszExpected] : Floats)
        EXPECT_STREQ(s.FromFloat(d).c_str(), pszExpected) << pszExpected;

    s.FromFloat(1e308); // the longest finite form still fits
    // 309 digits, the point and 17 decimals make 327 characters.
    EXPECT_EQ(s.Length(), 309u + 1 + 17);
    EXPECT_DOUBLE_EQ(s.ToDouble(), 1e308);
}

TEST(StringTest, Base64)
{
    // The rows cover each remainder modulo three: one byte left over gives "==", two give "=",
    // none gives no padding.
    const std::pair<const char*, const char*> Known[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
    };
    for (auto [pszPlain, pszCoded] : Known)
    {
        EXPECT_STREQ(clString::ToBase64(pszPlain, std::strlen(pszPlain)).c_str(), pszCoded);
        std::vector<unsigned char> Out;
        clString(pszCoded).FromBase64(Out);
        EXPECT_EQ(std::string(Out.begin(), Out.end()), pszPlain) << pszCoded;
    }

    std::vector<unsigned char> All(256);
    for (size_t i = 0; i < All.size(); ++i)
        All[i] = static_cast<unsigned char>(255 - i);
    clString Coded = clString::ToBase64(All);
    // 256 bytes are 85 groups of three and one byte left over, so 86 groups of four characters,
    // 344 in all.
    EXPECT_EQ(Coded.Length(), 344u);
    clAlloc Block;
    Coded.FromBase64(Block);
    ASSERT_EQ(Block.GetSize(), 256);
    EXPECT_EQ(std::memcmp(Block.GetBuffer(), All.data(), 256), 0);

    // Padding is optional; a lone final character is not.
    std::vector<unsigned char> One;
    clString("YQ").FromBase64(One);
    EXPECT_EQ(One, std::vector<unsigned char>{'a'});
    // One still holds the previous result, so decoding must replace the content, not add to it.
    clString("YWI").FromBase64(One);
    EXPECT_EQ(One, (std::vector<unsigned char>{'a', 'b'}));

    // Block held 256 bytes until now; empty input must leave it with size zero and a null buffer.
    clString("").FromBase64(Block);
    EXPECT_EQ(Block.GetSize(), 0);
    EXPECT_EQ(Block.GetBuffer(), nullptr);

    // A lone character carries six bits, less than a byte. Blanks and line breaks are not skipped,
    // so wrapped Base64 is rejected.
    for (const char* psz : {"Y", "YWJjZ", "YQ\n", "YW\r\nJj", "YW Jj", "YW*j", "\xC3\xA9YQ"})
    {
        std::vector<unsigned char> Out;
        EXPECT_EQ(XStringMessage([&] { clString(psz).FromBase64(Out); }),
                  "clString::FromBase64(): invalid input")
            << psz;
    }
}

TEST(StringTest, Utf16RoundTrip)
{
    // a, e acute, euro sign, grinning face (a surrogate pair)
    clString s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The closing 0 is needed because the comparison string is built by reading up to a
    // terminator. The face, U+1F600, splits into D83D and DE00.
    const char16_t Expected[] = {0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(std::u16string(s.wc_str()), std::u16string(Expected));
    clString Back(s.wc_str());
    EXPECT_EQ(Back, s);
    Back = u"\U0010FFFF";
    EXPECT_STREQ(Back.c_str(), "\xF4\x8F\xBF\xBF");

    clString Empty;
    // An empty string still yields a pointer to a terminator, not null.
    EXPECT_EQ(Empty.wc_str()[0], 0);
    Back = static_cast<const char16_t*>(nullptr);
    EXPECT_EQ(Back.Length(), 0u);
}

TEST(StringTest, Utf16InvalidInputBecomesReplacementCharacter)
{
    // A truncated but so far valid sequence gives one replacement; bytes that cannot belong to a
    // valid sequence give one each. In ED A0 80, A0 may not follow ED, so all three bytes are
    // replaced separately.
    const std::pair<const char*, std::u16string> Utf8[] = {
        {"a\x80z", u"a\uFFFDz"},                           // stray continuation byte
        {"\xC3", u"\uFFFD"},                               // truncated at the end
        {"\xE2\x82z", u"\uFFFDz"},                         // truncated sequence is one replacement
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
        {"\xFF", u"\uFFFD"},
    };
    for (const auto& [psz, Expected] : Utf8)
    {
        clString s = psz;
        EXPECT_EQ(std::u16string(s.wc_str()), Expected) << psz;
    }

    const std::pair<std::u16string, const char*> Utf16[] = {
        {std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},              // lone high surrogate
        {std::u16string{u'x', 0xDC00}, "x\xEF\xBF\xBD"},              // lone low surrogate
        {std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"}, // pair in the wrong order
        {std::u16string{0xD83D}, "\xEF\xBF\xBD"},                     // high surrogate at the end
    };
    for (const auto& [Wide, pszExpected] : Utf16)
    {
        clString s = Wide.c_str();
        EXPECT_STREQ(s.c_str(), pszExpected);
    }
}

TEST(StringTest, WideTextInThePlatformsWidth)
{
    // The literal is UTF-16 where wchar_t has 16 bits and UTF-32 where it has 32: both must match.
    const char* pszText = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::wstring strWide = Utf8ToWide(pszText, std::strlen(pszText));
    EXPECT_EQ(strWide, L"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(WideToUtf8(strWide.data(), strWide.size()), pszText);
    EXPECT_STREQ(clString(strWide.c_str()).c_str(), pszText);
    EXPECT_EQ(Utf8ToWide("\xE2\x82z", 3), L"\uFFFDz");

    std::wstring strBad{static_cast<wchar_t>(0xD800), L'x', static_cast<wchar_t>(0xDC00)};
    if constexpr (sizeof(wchar_t) == 4)
        strBad.push_back(static_cast<wchar_t>(0x110000));
    else
        strBad.push_back(static_cast<wchar_t>(0xDFFF));
    EXPECT_EQ(WideToUtf8(strBad.data(), strBad.size()), "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StringTest, OrderingIsByteOrder)
{
    std::map<clString, int> Map;
    // Bytes compare as unsigned: C3 sorts after "b", whereas a signed comparison would make it
    // negative and put it before "B".
    for (const char* psz : {"b", "a", "B", "ab", "\xC3\xA9", ""})
        Map[psz] = 1;
    std::vector<std::string> Keys;
    for (const auto& [Key, Value] : Map)
        Keys.emplace_back(Key.c_str());
    EXPECT_EQ(Keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xC3\xA9"}));
    EXPECT_TRUE(clString("abc") == "abc");
    EXPECT_TRUE("abc" == clString("abc"));
    EXPECT_TRUE(clString("abc") != clString("abd"));
    // A null pointer compares equal to an empty string.
    EXPECT_TRUE(clString() == static_cast<const char*>(nullptr));
}

// Copies of one string changed on many threads: the shared count and copy on write must hold.
TEST(StringThreadTest, SharedStorageChangedOnManyThreads)
{
    const clString Source = "shared storage text";
    std::vector<std::thread> Threads;
    // Each thread increments only its own slot, so the counters need no lock.
    std::vector<int> Failures(8, 0);
    // The thread number is captured by value because the loop goes on changing it; Source and
    // Failures are captured by reference and outlive the threads, which are joined below.
    for (int t = 0; t < 8; ++t)
        Threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    // Copy, Second and Source start on one buffer, and the two changes detach Copy
                    // and Second in turn while other threads do the same, so the count is raised
                    // and lowered concurrently.
                    clString Copy = Source;
                    clString Second = Copy;
                    Copy.Append(static_cast<char>('a' + t));
                    Second[0] = static_cast<char>('A' + t);
                    if (Copy.Length() != Source.Length() + 1 || Second.c_str()[0] != 'A' + t ||
                        std::strcmp(Source.c_str(), "shared storage text") != 0)
                        ++Failures[t];
                }
            });
    // Joining comes before the counters are read, and destroying a thread that is still joinable
    // would end the program.
    for (auto& Thread : Threads)
        Thread.join();
    for (int f : Failures)
        EXPECT_EQ(f, 0);
    EXPECT_STREQ(Source.c_str(), "shared storage text");
}
