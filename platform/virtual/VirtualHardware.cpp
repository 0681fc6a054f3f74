/*
 * Turns an XML description of virtual audio endpoints, device nodes with their hubs, and ASIO
 * drivers into a clVirtualHardware object, and answers lookups in it. Parse walks the children of
 * the root in document order and passes them to the Parse functions, which read attributes through
 * clAttrs and end in Fail on a bad value, so a half-read description is not installed. The
 * finished description sits in one global slot behind a mutex; Current fills an empty slot on
 * demand, from the file named by the environment unless a description was chosen. It is shared as
 * const, while what changes at run time lives in the state objects behind pState.
 */
#include "platform/virtual/VirtualHardware.h"

#include "lib/LogFile.h"
#include "lib/String.h"
#include "lib/System.h"
#include "lib/XmlElement.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <set>

clXVirtualHardware::~clXVirtualHardware() = default;

namespace
{
// Prefix of every text thrown through Fail, whichever entry point started the parse; LoadString
// and Current report under it too.
constexpr const char* cpLoad = "clVirtualHardware::Load(): ";

// Being noreturn, this lets functions that return a value end in a failure branch without a return
// statement; Bad, Bool, ParseState and ParseSampleType depend on it.
[[noreturn]] void Fail(const std::string& strWhat)
{
    throw clXVirtualHardware(cpLoad + strWhat);
}

// Attribute access for one element with the error texts of the loader; every attribute present must be
// one the element knows, so that a misspelt name is reported instead of silently ignored.
class clAttrs
{
public:
    // Keeps a reference to the element, so the element must outlive this object. The list of known
    // names is needed only during construction.
    clAttrs(const clXmlElement& e, std::initializer_list<const char*> Known) : El(e)
    {
        for (const auto& [Name, Value] : El.GetAttributes())
        {
            // Names are compared exactly, and the first unknown one ends the parse before any
            // value is read.
            bool bKnown = false;
            for (const char* k : Known)
                bKnown = bKnown || Name == k;
            if (!bKnown)
                Fail("unknown attribute '" + std::string(Name.c_str()) + "' of <" + El.GetName().c_str() +
                     ">");
        }
    }

    bool Has(const char* n) const
    {
        const clString* p = nullptr;
        return El.GetAttribute(n, p);
    }

    // A missing attribute and an empty one can give the same text here; callers that must tell
    // them apart also ask Has.
    std::string Str(const char* n, const std::string& strDefault = std::string()) const
    {
        const clString* p = nullptr;
        return El.GetAttribute(n, p) ? std::string(p->c_str()) : strDefault;
    }

    std::string Required(const char* n) const
    {
        const clString* p = nullptr;
        if (!El.GetAttribute(n, p))
            Fail("missing attribute '" + std::string(n) + "' of <" + El.GetName().c_str() + ">");
        return p->c_str();
    }

    // Takes the text as well as the name, because a list parser may report either the single item
    // or the whole attribute.
    [[noreturn]] void Bad(const char* n, const std::string& v) const
    {
        Fail("invalid value '" + v + "' for attribute '" + n + "' of <" + El.GetName().c_str() + ">");
    }

    // Integers: decimal, or hexadecimal with 0x; negative values allowed. Read with 64 bits and
    // checked against the range.
    int64_t Int(const char* n, int64_t iDefault, int64_t iMin, int64_t iMax) const
    {
        // The default is returned without a range check. Callers use this to pass a default
        // outside the range that the attribute itself can never produce, such as 0 for a port
        // number of 1 to 255.
        if (!Has(n))
            return iDefault;
        return ParseInt(n, Str(n), iMin, iMax);
    }

    int64_t ParseInt(const char* n, const std::string& v, int64_t iMin, int64_t iMax) const
    {
        const char* p = v.c_str();
        char* pEnd = nullptr;
        // strtoll sets errno on overflow but never clears it, so a stale ERANGE from earlier code
        // would reject a good number.
        errno = 0;
        const long long ll = std::strtoll(p, &pEnd, 0);
        // Empty text needs its own test: strtoll returns 0 for it and leaves pEnd at the
        // terminator, which looks like a clean read. The check on pEnd refuses trailing text, so
        // "12ms" fails as a whole instead of reading as 12.
        if (v.empty() || *pEnd != '\0' || errno == ERANGE || ll < iMin || ll > iMax)
            Bad(n, v);
        return ll;
    }

    // Hexadecimal whatever the prefix (USB identifiers and language ids are always written so).
    uint32_t Hex(const char* n, uint32_t uDefault, uint32_t uMax) const
    {
        if (!Has(n))
            return uDefault;
        return ParseHex(n, Str(n), uMax);
    }

    uint32_t ParseHex(const char* n, const std::string& v, uint32_t uMax) const
    {
        const char* p = v.c_str();
        char* pEnd = nullptr;
        errno = 0;
        // Base 16 accepts the digits with or without 0x, so "10" and "0x10" both give 16.
        const unsigned long long ull = std::strtoull(p, &pEnd, 16);
        // strtoull accepts a minus sign and wraps the value round to a large unsigned number, so
        // the sign is refused explicitly.
        if (v.empty() || v[0] == '-' || *pEnd != '\0' || errno == ERANGE || ull > uMax)
            Bad(n, v);
        return static_cast<uint32_t>(ull);
    }

    double Real(const char* n, double dDefault, double dMin, double dMax) const
    {
        if (!Has(n))
            return dDefault;
        const std::string v = Str(n);
        char* pEnd = nullptr;
        const double d = std::strtod(v.c_str(), &pEnd);
        // strtod also reads "nan" and "inf". A NaN would slip through both range comparisons,
        // since each of them is false for it, so isfinite has to come first in deciding.
        if (v.empty() || *pEnd != '\0' || !std::isfinite(d) || d < dMin || d > dMax)
            Bad(n, v);
        return d;
    }

    bool Bool(const char* n, bool bDefault) const
    {
        if (!Has(n))
            return bDefault;
        const std::string v = Str(n);
        // Only these lower-case spellings count; "TRUE" or "on" is an error, not false.
        if (v == "1" || v == "yes" || v == "true")
            return true;
        if (v == "0" || v == "no" || v == "false")
            return false;
        Bad(n, v);
    }

    // A result code: an HRESULT, an ASIOError or a Win32 error, read as 32 bits (0x88890004, -1000).
    int32_t Result(const char* n) const
    {
        const std::string v = Required(n);
        // The range spans the signed and the unsigned reading of 32 bits. 0x88890004 parses as
        // 2290679812 and becomes -2004287484, the same bits as a signed number, while -1000 goes
        // through the unsigned type and comes back unchanged.
        return static_cast<int32_t>(static_cast<uint32_t>(ParseInt(n, v, INT32_MIN, UINT32_MAX)));
    }

    // Blank- or comma-separated lists.
    std::vector<std::string> List(const char* n) const
    {
        std::vector<std::string> Items;
        std::string strCur;
        // The added blank ends the last item, so no separate flush is needed after the loop. Runs
        // of separators make no empty items: "44100, 48000" gives exactly two.
        for (char c : Str(n) + " ")
        {
            if (c == ' ' || c == ',' || c == '\t')
            {
                if (!strCur.empty())
                    Items.push_back(strCur);
                strCur.clear();
            }
            else
                strCur += c;
        }
        return Items;
    }

    // Milliseconds to 100-ns units.
    REFERENCE_TIME Duration(const char* n, REFERENCE_TIME hnsDefault) const
    {
        if (!Has(n))
            return hnsDefault;
        // One millisecond is 10000 units, so "2.5" gives 25000. The lower limit of 0.001 ms is 10
        // units, which keeps a given duration from rounding to zero.
        return static_cast<REFERENCE_TIME>(std::llround(Real(n, 0.0, 0.001, 10000.0) * 10000.0));
    }

    // "max" or a factor > 0; "max" is stored as 0.
    double Speed(double dDefault) const
    {
        if (!Has("speed"))
            return dDefault;
        // Tested before the number is read, because Real would refuse the word. The lower limit
        // below it keeps a numeric "0" from being taken for "max".
        if (Str("speed") == "max")
            return 0.0;
        return Real("speed", 1.0, 1e-6, 1e6);
    }

    const clXmlElement& El;
};

// Children must be among the names the element knows.
void CheckChildren(const clXmlElement& El, std::initializer_list<const char*> Known)
{
    // Parsers run this before their own loop over the children and rely on it: their last else
    // branch takes whatever is left as the one remaining known name, for example a fault.
    for (const auto& pChild : El.GetChildren())
    {
        bool bKnown = false;
        for (const char* k : Known)
            bKnown = bKnown || pChild->GetName() == k;
        if (!bKnown)
            Fail("unknown element <" + std::string(pChild->GetName().c_str()) + "> in <" +
                 El.GetName().c_str() + ">");
    }
}

void ParseFault(const clXmlElement& El, faults_t& Faults)
{
    clAttrs a(El, {"call", "result"});
    // Faults are keyed by the call name, so a second fault for the same call replaces the first.
    Faults[a.Required("call")] = a.Result("result");
}

void ParseRecord(const clXmlElement& El, stVirtualRecord& Rec)
{
    clAttrs a(El, {"file", "format", "silent"});
    Rec.strFile = a.Required("file");
    // Required refuses only a missing attribute; an empty file name has to be caught here.
    if (Rec.strFile.empty())
        a.Bad("file", "");
    const std::string strFormat = a.Str("format", "wav");
    if (strFormat != "wav" && strFormat != "raw")
        a.Bad("format", strFormat);
    Rec.bRaw = strFormat == "raw";
    const std::string strSilent = a.Str("silent", "skip");
    if (strSilent != "skip" && strSilent != "write")
        a.Bad("silent", strSilent);
    Rec.bWriteSilent = strSilent == "write";
}

void ParseSource(const clXmlElement& El, stVirtualSource& Src)
{
    clAttrs a(El, {"type", "frequency", "amplitude", "pattern", "file", "loop"});
    const std::string strType = a.Required("type");
    if (strType == "silence")
        Src.Type = stVirtualSource::Silence;
    else if (strType == "sine")
        Src.Type = stVirtualSource::Sine;
    else if (strType == "dop")
        Src.Type = stVirtualSource::DoP;
    else if (strType == "dsd")
        Src.Type = stVirtualSource::DSD;
    else if (strType == "wav")
        Src.Type = stVirtualSource::Wav;
    else
        a.Bad("type", strType);
    // Frequency and amplitude are range-checked for every type of source, including those that
    // name neither.
    Src.dFrequency = a.Real("frequency", 1000.0, 0.0, 1e7);
    Src.dAmplitude = a.Real("amplitude", 0.5, 0.0, 1.0);
    if (a.Has("pattern"))
    {
        // A given pattern replaces the one the structure starts with instead of extending it.
        // Without the attribute the initial pattern stays.
        Src.Pattern.clear();
        for (const std::string& s : a.List("pattern"))
        {
            // "69 96" or "6996": pairs of hex digits.
            if (s.size() % 2 != 0)
                a.Bad("pattern", a.Str("pattern"));
            // Two digits make one byte, so "6996" and "69 96" both store 0x69 and 0x96. The length
            // was found even above, so substr always has two characters to take.
            for (size_t i = 0; i < s.size(); i += 2)
                Src.Pattern.push_back(static_cast<uint8_t>(a.ParseHex("pattern", s.substr(i, 2), 0xFF)));
        }
        if (Src.Pattern.empty())
            a.Bad("pattern", a.Str("pattern"));
    }
    Src.strFile = a.Str("file");
    // Checked after the type and the file are both known; for the other types the file may be left
    // out.
    if (Src.Type == stVirtualSource::Wav && Src.strFile.empty())
        Fail("a <source> of type wav needs a file");
    Src.bLoop = a.Bool("loop", false);
}

void ParseEvent(const clXmlElement& El, stVirtualEvent& Ev, bool bAsio)
{
    clAttrs a(El,
              {"at", "type", "duration", "frames", "rate", "notify", "selector", "value", "every-stream"});
    // The time is in milliseconds and defaults to 0, the very start.
    Ev.dAtMs = a.Real("at", 0.0, 0.0, 1e9);
    const std::string strType = a.Required("type");
    struct stName
    {
        const char* pszName;
        stVirtualEvent::eType Type;
        bool bEndpoint;
        bool bAsio;
    };
    // One table serves both kinds of device; the two flags tell where a type may be used.
    // "bad-packet" matches for an endpoint but is reported as not available for an ASIO driver,
    // just as an unknown name is.
    static const stName Names[] = {
        {"stall", stVirtualEvent::Stall, true, true},
        {"vanish", stVirtualEvent::Vanish, true, true},
        {"bad-packet", stVirtualEvent::BadPacket, true, false},
        {"silent", stVirtualEvent::Silent, true, false},
        {"rate-change", stVirtualEvent::RateChange, false, true},
        {"reset-request", stVirtualEvent::ResetRequest, false, true},
        {"clock-source-change", stVirtualEvent::ClockSourceChange, false, true},
        {"buffer-size-change", stVirtualEvent::BufferSizeChange, false, true},
        {"message", stVirtualEvent::Message, false, true},
    };
    bool bFound = false;
    for (const stName& n : Names)
    {
        if (strType == n.pszName && (bAsio ? n.bAsio : n.bEndpoint))
        {
            Ev.Type = n.Type;
            bFound = true;
        }
    }
    if (!bFound)
        Fail("event type '" + strType + "' is not available for <" + El.GetName().c_str() + "> of " +
             (bAsio ? "an ASIO driver" : "an endpoint"));
    // The default of -1 lies outside the permitted range, so a negative duration can only mean
    // that none was given, while an explicit 0 stays distinct.
    Ev.dDurationMs = a.Real("duration", -1.0, 0.0, 1e9);
    Ev.uFrames = static_cast<uint32_t>(a.Int("frames", 0, 0, 1 << 24));
    Ev.dRate = a.Real("rate", 0.0, 1.0, 1e9);
    // An absent rate is stored as 0, which the range of the attribute excludes, so a rate change
    // without one is refused here rather than carried along.
    if (Ev.Type == stVirtualEvent::RateChange && !a.Has("rate"))
        Fail("a rate-change event needs a rate");
    const std::string strNotify = a.Str("notify", "timeinfo");
    if (strNotify == "none")
        Ev.Notify = stVirtualEvent::NotifyNone;
    else if (strNotify == "timeinfo")
        Ev.Notify = stVirtualEvent::NotifyTimeInfo;
    else if (strNotify == "callback")
        Ev.Notify = stVirtualEvent::NotifyCallback;
    else if (strNotify == "both")
        Ev.Notify = stVirtualEvent::NotifyBoth;
    else
        a.Bad("notify", strNotify);
    Ev.iSelector = static_cast<int32_t>(a.Int("selector", 0, INT32_MIN, INT32_MAX));
    Ev.iValue = static_cast<int32_t>(a.Int("value", 0, INT32_MIN, INT32_MAX));
    // For selector and value 0 is a legal entry as well as the default, so presence has to be
    // asked with Has.
    if (Ev.Type == stVirtualEvent::Message && !a.Has("selector"))
        Fail("a message event needs a selector");
    if (Ev.Type == stVirtualEvent::BufferSizeChange && !a.Has("value"))
        Fail("a buffer-size-change event needs a value");
    Ev.bEveryStream = a.Bool("every-stream", false);
}

std::vector<uint32_t> ParseRates(const clAttrs& a, const char* n)
{
    std::vector<uint32_t> Rates;
    // The order of the text is kept and duplicates are not removed. One bad item fails the whole
    // attribute.
    for (const std::string& s : a.List(n))
        Rates.push_back(static_cast<uint32_t>(a.ParseInt(n, s, 1, 100000000)));
    return Rates;
}

DWORD ParseState(const clAttrs& a)
{
    // Each state is a separate bit, and a missing attribute means active.
    const std::string s = a.Str("state", "active");
    if (s == "active")
        return 1;
    if (s == "disabled")
        return 2;
    if (s == "notpresent")
        return 4;
    if (s == "unplugged")
        return 8;
    a.Bad("state", s);
}

void ParseEndpoint(const clXmlElement& El, double dRootSpeed, stVirtualEndpoint& Ep)
{
    clAttrs a(El, {"id", "flow", "state", "default", "key", "name", "matching-device-id", "interface-name",
                   "connector", "channels", "speed", "period-default", "period-minimum", "buffer-align",
                   "buffer-align-error", "exclusive"});
    // Also makes sure that the last branch of the loop below sees nothing but a fault.
    CheckChildren(El, {"format", "mix", "record", "source", "event", "fault"});
    Ep.strId = a.Required("id");
    if (Ep.strId.empty())
        a.Bad("id", "");
    const std::string strFlow = a.Required("flow");
    // The flow must be settled before the children are read, because it decides whether a record
    // or a source is allowed.
    if (strFlow == "render")
        Ep.iFlow = 0;
    else if (strFlow == "capture")
        Ep.iFlow = 1;
    else
        a.Bad("flow", strFlow);
    Ep.dwState = ParseState(a);
    Ep.bDefault = a.Bool("default", false);
    Ep.strKey = a.Str("key");
    // Presence is kept beside the text for the name and the three attributes after it, so an
    // attribute given as empty differs from one left out.
    Ep.bHasName = a.Has("name");
    Ep.strName = a.Str("name");
    Ep.bHasMatchingId = a.Has("matching-device-id");
    Ep.strMatchingId = a.Str("matching-device-id");
    Ep.bHasInterfaceName = a.Has("interface-name");
    Ep.strInterfaceName = a.Str("interface-name");
    Ep.bHasConnector = a.Has("connector");
    Ep.strConnector = a.Str("connector");
    Ep.uChannels = static_cast<unsigned>(a.Int("channels", 2, 1, 64));
    // The endpoint's own speed wins; otherwise it inherits that of the root element.
    Ep.dSpeed = a.Speed(dRootSpeed);
    Ep.hnsDefaultPeriod = a.Duration("period-default", 100000);
    Ep.hnsMinimumPeriod = a.Duration("period-minimum", 30000);
    // Compared after the defaults of 10 ms and 3 ms are filled in. A period-default of "2" on its
    // own therefore fails, because the minimum is still 3 ms; both have to be given.
    if (Ep.hnsMinimumPeriod > Ep.hnsDefaultPeriod)
        Fail("period-minimum above period-default for endpoint '" + Ep.strId + "'");
    Ep.uBufferAlign = static_cast<unsigned>(a.Int("buffer-align", 1, 1, 65536));
    Ep.bAlignError = a.Bool("buffer-align-error", false);
    Ep.bExclusive = a.Bool("exclusive", true);
    // The mix follows the endpoint's channel count until a <mix> child says otherwise, so this has
    // to run before the loop. Minimum and maximum start equal, which accepts just that count.
    Ep.Mix.uChannels = Ep.uChannels;
    Ep.Mix.uMinChannels = Ep.Mix.uMaxChannels = Ep.uChannels;

    for (const auto& pChild : El.GetChildren())
    {
        const clXmlElement& c = *pChild;
        if (c.GetName() == "format")
        {
            clAttrs f(c, {"container", "valid", "rates", "channels", "float", "init", "init-result"});
            stVirtualFormat Fmt;
            Fmt.uContainer = static_cast<unsigned>(f.Int("container", 32, 8, 64));
            if (Fmt.uContainer % 8 != 0)
                f.Bad("container", f.Str("container"));
            for (const std::string& s : f.List("valid"))
            {
                // The container is the upper limit, which is why it is read first: a container of
                // 24 takes valid sizes 16 and 24 but refuses 32.
                const unsigned v = static_cast<unsigned>(f.ParseInt("valid", s, 1, Fmt.uContainer));
                Fmt.Valid.push_back(v);
            }
            // Without a list every bit of the container counts as valid.
            if (Fmt.Valid.empty())
                Fmt.Valid.push_back(Fmt.uContainer);
            Fmt.Rates = ParseRates(f, "rates");
            if (Fmt.Rates.empty())
                Fail("a <format> needs rates");
            Fmt.uChannels = static_cast<unsigned>(f.Int("channels", Ep.uChannels, 1, 64));
            Fmt.bFloat = f.Bool("float", false);
            const std::string strInit = f.Str("init", "accept");
            if (strInit != "accept" && strInit != "refuse")
                f.Bad("init", strInit);
            Fmt.bRefuseInit = strInit == "refuse";
            if (f.Has("init-result"))
                Fmt.hrInit = f.Result("init-result");
            // Formats keep their document order, and nothing here merges two that overlap.
            Ep.Formats.push_back(Fmt);
        }
        else if (c.GetName() == "mix")
        {
            clAttrs m(c, {"rate", "bits", "float", "channels", "accept-channels"});
            Ep.Mix.uRate = static_cast<uint32_t>(m.Int("rate", 48000, 1, 100000000));
            Ep.Mix.uBits = static_cast<unsigned>(m.Int("bits", 32, 8, 64));
            if (Ep.Mix.uBits % 8 != 0)
                m.Bad("bits", m.Str("bits"));
            Ep.Mix.bFloat = m.Bool("float", true);
            // Float is the default for a mix, so bits of 16 or 24 are accepted only together with
            // float set to "no".
            if (Ep.Mix.bFloat && Ep.Mix.uBits != 32 && Ep.Mix.uBits != 64)
                m.Bad("bits", m.Str("bits"));
            Ep.Mix.uChannels = static_cast<unsigned>(m.Int("channels", Ep.uChannels, 1, 64));
            // Resets the accepted range to the mix's own count, which may differ from the
            // endpoint's, before accept-channels can widen it.
            Ep.Mix.uMinChannels = Ep.Mix.uMaxChannels = Ep.Mix.uChannels;
            if (m.Has("accept-channels"))
            {
                // "n" or "n-m"
                const std::string s = m.Str("accept-channels");
                const size_t uDash = s.find('-');
                // For "2-8" the dash is at index 1, giving 2 and 8. For "6" there is no dash:
                // substr takes the whole text and the maximum becomes the minimum. "2-" and "-8"
                // leave an empty half, which ParseInt refuses.
                Ep.Mix.uMinChannels =
                    static_cast<unsigned>(m.ParseInt("accept-channels", s.substr(0, uDash), 1, 64));
                Ep.Mix.uMaxChannels =
                    uDash == std::string::npos
                        ? Ep.Mix.uMinChannels
                        : static_cast<unsigned>(m.ParseInt("accept-channels", s.substr(uDash + 1), 1, 64));
                // A reversed range such as "8-2" parses as two good numbers, so the order needs
                // this check.
                if (Ep.Mix.uMaxChannels < Ep.Mix.uMinChannels)
                    m.Bad("accept-channels", s);
            }
        }
        else if (c.GetName() == "record")
        {
            if (Ep.iFlow != 0)
                Fail("<record> on the capture endpoint '" + Ep.strId + "'");
            ParseRecord(c, Ep.Record);
        }
        else if (c.GetName() == "source")
        {
            if (Ep.iFlow != 1)
                Fail("<source> on the render endpoint '" + Ep.strId + "'");
            ParseSource(c, Ep.Source);
        }
        else if (c.GetName() == "event")
        {
            stVirtualEvent Ev;
            ParseEvent(c, Ev, false);
            Ep.Events.push_back(Ev);
        }
        else
            ParseFault(c, Ep.Faults);
    }
    // Run-time state sits behind a pointer so that it can change while the description is shared
    // as const. Copies of the endpoint share the same state object.
    Ep.pState = std::make_shared<stVirtualDeviceState>();
    // One flag for each event, all unset. This must come after the loop, when the number of events
    // is final.
    Ep.pState->Fired.assign(Ep.Events.size(), false);
}

// String descriptors carry UTF-16 units whatever the platform's wide text is.
std::u16string ParseStringText(const std::string& strText)
{
    clString s(strText.c_str());
    return std::u16string(s.wc_str());
}

void ParsePort(const clXmlElement& El, stVirtualPort& Port)
{
    clAttrs a(El, {"number", "status", "vid", "pid", "bcd-device", "bcd-usb", "class", "manufacturer",
                   "product", "serial", "languages"});
    CheckChildren(El, {"string"});
    // The default 0 is outside the range and never survives: the next test fails when the
    // attribute is missing.
    Port.uNumber = static_cast<uint32_t>(a.Int("number", 0, 1, 255));
    if (!a.Has("number"))
        Fail("a <port> needs a number");
    const std::string strStatus = a.Str("status", "connected");
    if (strStatus == "connected")
        Port.uStatus = 1;
    else if (strStatus == "none")
        Port.uStatus = 0;
    else
        Port.uStatus = static_cast<uint32_t>(a.ParseInt("status", strStatus, 0, 255));
    // The identifiers and the two version fields are hexadecimal even without a prefix, while
    // class and the string indexes go through Int: "10" is 16 for vid but 10 for class.
    Port.uVendor = static_cast<uint16_t>(a.Hex("vid", 0, 0xFFFF));
    Port.uProduct = static_cast<uint16_t>(a.Hex("pid", 0, 0xFFFF));
    Port.uBcdDevice = static_cast<uint16_t>(a.Hex("bcd-device", 0x0100, 0xFFFF));
    Port.uBcdUsb = static_cast<uint16_t>(a.Hex("bcd-usb", 0x0200, 0xFFFF));
    Port.uClass = static_cast<uint8_t>(a.Int("class", 0, 0, 255));
    Port.uManufacturer = static_cast<uint8_t>(a.Int("manufacturer", 0, 0, 255));
    Port.uProductIndex = static_cast<uint8_t>(a.Int("product", 0, 0, 255));
    Port.uSerial = static_cast<uint8_t>(a.Int("serial", 0, 0, 255));
    if (a.Has("languages"))
    {
        // A given list replaces the initial languages, and an empty attribute leaves the port with
        // none.
        Port.Languages.clear();
        for (const std::string& s : a.List("languages"))
            Port.Languages.push_back(static_cast<uint16_t>(a.ParseHex("languages", s, 0xFFFF)));
    }
    for (const auto& pChild : El.GetChildren())
    {
        clAttrs s(*pChild, {"index", "lang", "text"});
        stVirtualString Str;
        Str.uIndex = static_cast<unsigned>(s.Int("index", 0, 1, 255));
        if (!s.Has("index"))
            Fail("a <string> needs an index");
        // -1 marks a string without a language. It cannot clash with a real one, as those are 0 to
        // 0xFFFF.
        Str.iLanguage = s.Has("lang") ? static_cast<int32_t>(s.Hex("lang", 0, 0xFFFF)) : -1;
        Str.Text = ParseStringText(s.Required("text"));
        Port.Strings.push_back(Str);
    }
}

void ParseDevNode(const clXmlElement& El, stVirtualDevNode& Node, std::vector<stVirtualHub>& Hubs)
{
    clAttrs a(El, {"id", "parent", "bus-desc", "address"});
    CheckChildren(El, {"interface", "hub"});
    Node.strId = a.Required("id");
    if (Node.strId.empty())
        a.Bad("id", "");
    Node.strParent = a.Str("parent");
    Node.bHasBusDesc = a.Has("bus-desc");
    Node.strBusDesc = a.Str("bus-desc");
    // Address 0 is a legal value, so whether an address was given is kept separately.
    Node.bHasAddress = a.Has("address");
    Node.uAddress = static_cast<uint32_t>(a.Int("address", 0, 0, UINT32_MAX));
    for (const auto& pChild : El.GetChildren())
    {
        const clXmlElement& c = *pChild;
        stVirtualInterface If;
        if (c.GetName() == "interface")
        {
            clAttrs i(c, {"path", "class", "present"});
            If.strPath = i.Required("path");
            const std::string strClass = i.Required("class");
            // The class text must parse as a GUID; a failure names the attribute and its value.
            if (!GuidFromString(strClass.c_str(), If.ClassGuid))
                i.Bad("class", strClass);
            If.bPresent = i.Bool("present", true);
        }
        else
        {
            clAttrs h(c, {"path", "open", "error", "present"});
            CheckChildren(c, {"port"});
            stVirtualHub Hub;
            Hub.strPath = h.Required("path");
            const std::string strOpen = h.Str("open", "ok");
            if (strOpen != "ok" && strOpen != "fail")
                h.Bad("open", strOpen);
            Hub.bOpen = strOpen == "ok";
            // Read whether or not the hub opens, so a bad error code is reported even for one with
            // open set to "ok".
            Hub.dwOpenError = static_cast<DWORD>(h.Int("error", ERROR_ACCESS_DENIED, 1, UINT32_MAX));
            for (const auto& pPort : c.GetChildren())
            {
                stVirtualPort Port;
                ParsePort(*pPort, Port);
                Hub.Ports.push_back(Port);
            }
            // A hub also appears as an interface of its node, with the hub's path and the hub
            // interface class, so FindInterface finds it like any other.
            If.strPath = Hub.strPath;
            // GUID_DEVINTERFACE_USB_HUB
            GuidFromString("{F18A0E88-C30C-11D0-8815-00A0C906BED8}", If.ClassGuid);
            If.bPresent = h.Bool("present", true);
            // Hubs of all nodes share one list and the interface stores the index. It is taken
            // before the push, when the size equals the position the hub is about to get; unlike a
            // pointer, it stays right when the vector grows.
            If.iHub = static_cast<int>(Hubs.size());
            Hubs.push_back(Hub);
        }
        // One check for both branches, as interface and hub have each set the path by now.
        if (If.strPath.empty())
            Fail("an empty interface path on node '" + Node.strId + "'");
        Node.Interfaces.push_back(If);
    }
}

int32_t ParseSampleType(const clAttrs& a, const char* n, int32_t iDefault)
{
    // The default is returned as it stands; only a given name is looked up.
    if (!a.Has(n))
        return iDefault;
    static const std::pair<const char*, int32_t> Types[] = {
        {"Int16MSB", 0},     {"Int24MSB", 1},    {"Int32MSB", 2},    {"Float32MSB", 3},   {"Float64MSB", 4},
        {"Int32MSB16", 8},   {"Int32MSB18", 9},  {"Int32MSB20", 10}, {"Int32MSB24", 11},  {"Int16LSB", 16},
        {"Int24LSB", 17},    {"Int32LSB", 18},   {"Float32LSB", 19}, {"Float64LSB", 20},  {"Int32LSB16", 24},
        {"Int32LSB18", 25},  {"Int32LSB20", 26}, {"Int32LSB24", 27}, {"DSDInt8LSB1", 32}, {"DSDInt8MSB1", 33},
        {"DSDInt8NER8", 40},
    };
    std::string s = a.Str(n);
    // The prefix is optional: "ASIOSTInt32LSB" loses six characters and matches "Int32LSB", which
    // gives 18. Upper and lower case must agree with the table.
    if (s.rfind("ASIOST", 0) == 0)
        s = s.substr(6);
    for (const auto& [pszName, iValue] : Types)
        if (s == pszName)
            return iValue;
    // Reports the text as written, not the shortened copy.
    a.Bad(n, a.Str(n));
}

void ParseAsioDriver(const clXmlElement& El, double dRootSpeed, stVirtualAsioDriver& Drv)
{
    clAttrs a(El, {"name",           "description",     "clsid",          "server",
                   "server-present", "registered",      "driver-name",    "version",
                   "init-error",     "speed",           "rate",           "pcm-rates",
                   "dsd-rates",      "formats",         "io-format",      "get-io-format",
                   "current-format", "buffer-min",      "buffer-max",     "buffer-preferred",
                   "granularity",    "input-latency",   "output-latency", "output-ready",
                   "time-info",      "dsd-buffer-unit", "external-clock"});
    CheckChildren(El, {"channel", "record", "source", "event", "fault"});
    Drv.strName = a.Required("name");
    if (Drv.strName.empty() || Drv.strName.size() > 128)
        a.Bad("name", Drv.strName);
    Drv.bHasDescription = a.Has("description");
    Drv.strDescription = a.Str("description");
    Drv.strClsid = a.Required("clsid");
    if (!GuidFromString(Drv.strClsid.c_str(), Drv.Clsid))
        a.Bad("clsid", Drv.strClsid);
    Drv.strServer = a.Str("server", "C:\\Windows\\System32\\orvane-virtual-asio.dll");
    Drv.bServerPresent = a.Bool("server-present", true);
    Drv.bRegistered = a.Bool("registered", true);
    // Falls back to the description if there is one and otherwise to the name, so both must be
    // read before this line.
    Drv.strDriverName = a.Str("driver-name", Drv.bHasDescription ? Drv.strDescription : Drv.strName);
    Drv.iVersion = static_cast<int32_t>(a.Int("version", 1, INT32_MIN, INT32_MAX));
    Drv.bInitFails = a.Has("init-error");
    Drv.strInitError = a.Str("init-error");
    Drv.dSpeed = a.Speed(dRootSpeed);
    // Without the attribute the driver offers PCM only. An empty attribute is different: it yields
    // no items and fails at the check after the loop.
    std::vector<std::string> Formats = a.Has("formats") ? a.List("formats") : std::vector<std::string>{"pcm"};
    Drv.bPCM = Drv.bDSD = false;
    for (const std::string& f : Formats)
    {
        if (f == "pcm")
            Drv.bPCM = true;
        else if (f == "dsd")
            Drv.bDSD = true;
        else
            a.Bad("formats", a.Str("formats"));
    }
    if (!Drv.bPCM && !Drv.bDSD)
        a.Bad("formats", a.Str("formats"));
    Drv.bIoFormat = a.Bool("io-format", true);
    Drv.bGetIoFormat = a.Bool("get-io-format", true);
    // The default depends on what is offered, so formats has to be evaluated first. A driver with
    // both starts in PCM, one with DSD only starts in DSD, and naming a format that is not offered
    // is an error.
    const std::string strCurrent = a.Str("current-format", Drv.bPCM ? "pcm" : "dsd");
    if ((strCurrent != "pcm" && strCurrent != "dsd") || (strCurrent == "dsd" && !Drv.bDSD) ||
        (strCurrent == "pcm" && !Drv.bPCM))
        a.Bad("current-format", strCurrent);
    Drv.bStartDSD = strCurrent == "dsd";
    auto Rates = [&](const char* n, std::vector<double> Default)
    {
        if (!a.Has(n))
            return Default;
        std::vector<double> v;
        for (uint32_t r : ParseRates(a, n))
            v.push_back(r);
        return v;
    };
    Drv.PcmRates = Rates("pcm-rates", {44100, 48000, 88200, 96000, 176400, 192000});
    Drv.DsdRates = Rates("dsd-rates", {2822400, 5644800});
    Drv.dRate = a.Real("rate", Drv.bStartDSD ? Drv.DsdRates.front() : Drv.PcmRates.front(), 1.0, 1e9);
    Drv.iBufferMin = static_cast<int32_t>(a.Int("buffer-min", 64, 1, 1 << 24));
    Drv.iBufferMax = static_cast<int32_t>(a.Int("buffer-max", 4096, 1, 1 << 24));
    Drv.iBufferPreferred = static_cast<int32_t>(a.Int("buffer-preferred", 512, 1, 1 << 24));
    Drv.iGranularity = static_cast<int32_t>(a.Int("granularity", -1, -1, 1 << 24));
    // Defaults take part in this comparison: a buffer-min of 1024 alone fails because the
    // preferred size is still 512. The upper limit of all three is 16777216.
    if (Drv.iBufferMin > Drv.iBufferPreferred || Drv.iBufferPreferred > Drv.iBufferMax)
        Fail("buffer sizes of ASIO driver '" + Drv.strName + "' are not min <= preferred <= max");
    // Both latencies default to one preferred buffer, which therefore has to be read before them.
    Drv.iInputLatency = static_cast<int32_t>(a.Int("input-latency", Drv.iBufferPreferred, 0, INT32_MAX));
    Drv.iOutputLatency = static_cast<int32_t>(a.Int("output-latency", Drv.iBufferPreferred, 0, INT32_MAX));
    Drv.bOutputReady = a.Bool("output-ready", true);
    Drv.bTimeInfo = a.Bool("time-info", true);
    const std::string strUnit = a.Str("dsd-buffer-unit", "bits");
    if (strUnit != "bits" && strUnit != "bytes")
        a.Bad("dsd-buffer-unit", strUnit);
    Drv.bDsdBytes = strUnit == "bytes";
    Drv.bExternalClock = a.Bool("external-clock", false);

    for (const auto& pChild : El.GetChildren())
    {
        const clXmlElement& c = *pChild;
        if (c.GetName() == "channel")
        {
            clAttrs ch(c, {"direction", "name", "type", "dsd-type"});
            stVirtualAsioChannel Ch;
            const std::string strDir = ch.Required("direction");
            if (strDir != "input" && strDir != "output")
                ch.Bad("direction", strDir);
            Ch.bInput = strDir == "input";
            // The channel is not in the list yet, so the count of its direction plus one is its
            // number. The third output is named "Out 3" however many inputs stand between.
            Ch.strName = ch.Str("name", (Ch.bInput ? "In " : "Out ") +
                                            std::to_string(Drv.ChannelCount(Ch.bInput) + 1));
            // ASIO hands out channel names in a field of 32 characters, and the terminator takes
            // one of them.
            if (Ch.strName.size() > 31)
                ch.Bad("name", Ch.strName);
            Ch.iType = ParseSampleType(ch, "type", 18);
            Ch.iDsdType = ParseSampleType(ch, "dsd-type", 33);
            // In the table above, the DSD types are the ones from 32 upwards. This and the next
            // check keep a PCM type and a DSD type from being swapped.
            if (Ch.iType >= 32)
                ch.Bad("type", ch.Str("type"));
            if (Ch.iDsdType < 32)
                ch.Bad("dsd-type", ch.Str("dsd-type"));
            Drv.Channels.push_back(Ch);
        }
        else if (c.GetName() == "record")
            ParseRecord(c, Drv.Record);
        else if (c.GetName() == "source")
            ParseSource(c, Drv.Source);
        else if (c.GetName() == "event")
        {
            stVirtualEvent Ev;
            ParseEvent(c, Ev, true);
            Drv.Events.push_back(Ev);
        }
        else
            ParseFault(c, Drv.Faults);
    }
    Drv.pState = std::make_shared<stVirtualDeviceState>();
    // As with endpoints, the flags are sized once all events are known.
    Drv.pState->Fired.assign(Drv.Events.size(), false);
    // The state starts from the described rate, format and preferred size. These are copies, so a
    // change in the state leaves the description as it was loaded.
    Drv.pState->dRate = Drv.dRate;
    Drv.pState->bDSD = Drv.bStartDSD;
    Drv.pState->iPreferred = Drv.iBufferPreferred;
}

struct stGlobal
{
    // Guards both members below; they are read and written only with it held.
    std::mutex Mutex;
    // Null means nothing is loaded yet, and Current then fills it.
    std::shared_ptr<const clVirtualHardware> pCurrent;
    bool bChosen = false; // loaded or reset by a test; the environment is not read
};

stGlobal& Global()
{
    // A static inside the function is built at the first call, and safely when several threads
    // call at once, so use during the start-up of other static objects is fine too.
    static stGlobal s_Global;
    return s_Global;
}

std::shared_ptr<clVirtualHardware> ParseRootText(clXmlElement& Root)
{
    if (Root.GetName() != "virtual-hardware")
        Fail("the root element must be <virtual-hardware>, not <" + std::string(Root.GetName().c_str()) +
             ">");
    return clVirtualHardware::Parse(Root);
}
} // namespace

int32_t VirtualFault(const faults_t& Faults, const char* pszCall)
{
    // 0 stands for "no fault", so a fault described with the result 0 has no effect that a caller
    // could notice.
    auto it = Faults.find(pszCall);
    return it == Faults.end() ? 0 : it->second;
}

int32_t stVirtualEndpoint::Fault(const char* pszCall) const
{
    return VirtualFault(Faults, pszCall);
}

int32_t stVirtualAsioDriver::Fault(const char* pszCall) const
{
    return VirtualFault(Faults, pszCall);
}

int32_t stVirtualAsioDriver::ChannelCount(bool bInput) const
{
    return static_cast<int32_t>(
        std::count_if(Channels.begin(), Channels.end(), [&](const auto& c) { return c.bInput == bInput; }));
}

// The index counts channels of one direction only. With the order out, in, out, Channel(false, 1)
// passes the first output, skips the input and returns the third entry. A negative index or one
// past the end gives null, and the pointer refers into Channels.
const stVirtualAsioChannel* stVirtualAsioDriver::Channel(bool bInput, int32_t iIndex) const
{
    for (const stVirtualAsioChannel& c : Channels)
    {
        if (c.bInput != bInput)
            continue;
        if (iIndex-- == 0)
            return &c;
    }
    return nullptr;
}

std::shared_ptr<clVirtualHardware> clVirtualHardware::Parse(const clXmlElement& Root)
{
    auto p = std::make_shared<clVirtualHardware>();
    clAttrs a(Root, {"speed"});
    CheckChildren(Root, {"fault", "endpoint", "devnode", "asio-driver"});
    // Read before the children because endpoints and drivers inherit it.
    p->dSpeed = a.Speed(1.0);
    std::set<std::string> Ids;
    for (const auto& pChild : Root.GetChildren())
    {
        const clXmlElement& c = *pChild;
        if (c.GetName() == "fault")
            ParseFault(c, p->Faults);
        else if (c.GetName() == "endpoint")
        {
            stVirtualEndpoint Ep;
            ParseEndpoint(c, p->dSpeed, Ep);
            // Endpoint ids are compared exactly, so two that differ only in case may coexist. Node
            // ids and driver names below are compared without case.
            if (!Ids.insert(Ep.strId).second)
                Fail("endpoint id '" + Ep.strId + "' given twice");
            p->vecEndpoints.push_back(std::move(Ep));
        }
        else if (c.GetName() == "devnode")
        {
            stVirtualDevNode Node;
            ParseDevNode(c, Node, p->vecHubs);
            // The node is not in the list yet, so a hit is an earlier one. Its hubs are already in
            // vecHubs, which does no harm: the exception discards the whole description.
            if (p->FindDevNode(Node.strId) >= 0)
                Fail("device node '" + Node.strId + "' given twice");
            p->vecDevNodes.push_back(std::move(Node));
        }
        else
        {
            stVirtualAsioDriver Drv;
            ParseAsioDriver(c, p->dSpeed, Drv);
            for (const auto& Other : p->vecAsioDrivers)
                if (VirtualEqualNoCase(Other.strName, Drv.strName))
                    Fail("ASIO driver '" + Drv.strName + "' given twice");
            p->vecAsioDrivers.push_back(std::move(Drv));
        }
    }
    // Parents are checked only after every element is read, so a node may come before its parent
    // in the text.
    for (const stVirtualDevNode& n : p->vecDevNodes)
        if (!n.strParent.empty() && p->FindDevNode(n.strParent) < 0)
            Fail("parent '" + n.strParent + "' of device node '" + n.strId + "' is not described");
    return p;
}

// Swaps the description under the lock. Holders of the old one keep it alive through their own
// shared pointer.
void clVirtualHardware::Install(std::shared_ptr<clVirtualHardware> pHardware)
{
    // Declared outside the locked block so that the old description, if this was its last owner,
    // is destroyed after the mutex is released.
    std::shared_ptr<const clVirtualHardware> pOld;
    {
        stGlobal& g = Global();
        std::lock_guard<std::mutex> Lock(g.Mutex);
        pOld = std::move(g.pCurrent);
        g.pCurrent = std::move(pHardware);
        // From here on the environment is ignored, until UseEnvironment clears the flag.
        g.bChosen = true;
    }
}

void clVirtualHardware::LoadFile(const char* pszPath)
{
    clXmlElement Root;
    try
    {
        // Only the XML parser's exceptions are translated. ParseRootText runs outside the try, as
        // its errors already carry the prefix, and Install comes last, so a failed load leaves the
        // previous description in place.
        Root.ParseFile(pszPath);
    }
    catch (const clException& e)
    {
        Fail(e.what());
    }
    Install(ParseRootText(Root));
}

void clVirtualHardware::LoadString(const char* pszText)
{
    clXmlElement Root;
    bool bComplete = false;
    try
    {
        // A null text is treated as an empty one.
        const char* pszCursor = pszText != nullptr ? pszText : "";
        bComplete = Root.Parse(pszCursor);
    }
    catch (const clException& e)
    {
        Fail(e.what());
    }
    // Text that stops too early is reported by the return value and not by an exception, so it
    // needs its own check.
    if (!bComplete)
        Fail("the description ends inside its root element");
    Install(ParseRootText(Root));
}

void clVirtualHardware::Reset()
{
    // Installs an empty description rather than clearing the slot. That counts as a choice, so
    // InUse stays true and the environment file is not read.
    Install(std::make_shared<clVirtualHardware>());
}

void clVirtualHardware::UseEnvironment()
{
    stGlobal& g = Global();
    // Declared before the lock: locals are destroyed in reverse order, so the mutex is released
    // first and the old description goes afterwards.
    std::shared_ptr<const clVirtualHardware> pOld;
    std::lock_guard<std::mutex> Lock(g.Mutex);
    // Leaves the slot empty, so the next Current reads the environment afresh.
    pOld = std::move(g.pCurrent);
    g.bChosen = false;
}

bool clVirtualHardware::InUse()
{
    stGlobal& g = Global();
    std::lock_guard<std::mutex> Lock(g.Mutex);
    const char* pszPath = std::getenv("ORVANE_VIRTUAL_HW");
    // Does not load anything: true for a named file says nothing about whether that file can be
    // read. Current would then give an empty description.
    return g.bChosen || (pszPath != nullptr && *pszPath != '\0');
}

std::shared_ptr<const clVirtualHardware> clVirtualHardware::Current()
{
    stGlobal& g = Global();
    // Held while the file is parsed, so threads arriving together wait and the file is read once.
    // The mutex is not recursive: nothing called below may come back to Current, InUse or Install.
    std::lock_guard<std::mutex> Lock(g.Mutex);
    if (!g.pCurrent)
    {
        std::shared_ptr<clVirtualHardware> p;
        // Through lib's environment, which reads the system's wide block on Windows.
        std::string strPath;
        // The flag is tested first, so a chosen description keeps the variable from being read at
        // all. A result other than 0 counts as no path.
        if (!g.bChosen && clSystem::ReadEnvironment("ORVANE_VIRTUAL_HW", strPath) != 0)
            strPath.clear();
        const char* pszPath = strPath.c_str();
        if (!strPath.empty())
        {
            try
            {
                clXmlElement Root;
                try
                {
                    Root.ParseFile(pszPath);
                }
                catch (const clException& e)
                {
                    Fail(e.what());
                }
                // Its failures go to the outer handler directly, without being wrapped a second
                // time.
                p = ParseRootText(Root);
            }
            catch (const std::exception& e)
            {
                // Without readable hardware there is none; the reason goes to the log once.
                g_Log.Write('#', e.what());
            }
        }
        // An empty description is stored even after a failure. The caller therefore never gets
        // null, and later calls neither retry the file nor log again.
        g.pCurrent = p ? std::shared_ptr<const clVirtualHardware>(std::move(p))
                       : std::make_shared<const clVirtualHardware>();
    }
    return g.pCurrent;
}

int32_t clVirtualHardware::GlobalFault(const char* pszCall) const
{
    return VirtualFault(Faults, pszCall);
}

const stVirtualEndpoint* clVirtualHardware::FindEndpoint(const std::string& strIdOrKey) const
{
    // Ids are searched in full before any key, so an endpoint listed later wins by its id over an
    // earlier one whose key has the same text. Keys are not checked for duplicates; the first
    // match counts.
    for (const stVirtualEndpoint& e : vecEndpoints)
        if (e.strId == strIdOrKey)
            return &e;
    for (const stVirtualEndpoint& e : vecEndpoints)
        if (!e.strKey.empty() && e.strKey == strIdOrKey)
            return &e;
    return nullptr;
}

const stVirtualEndpoint* clVirtualHardware::FindEndpointByState(const stVirtualDeviceState* pState) const
{
    // Compares addresses, not contents: each parsed endpoint gets a state object of its own, so
    // the address identifies it.
    for (const stVirtualEndpoint& e : vecEndpoints)
        if (e.pState.get() == pState)
            return &e;
    return nullptr;
}

// Returns the position in vecDevNodes, or -1. Parse uses it both to refuse duplicates and to check
// parents.
int clVirtualHardware::FindDevNode(const std::string& strId) const
{
    for (size_t i = 0; i < vecDevNodes.size(); ++i)
        if (VirtualEqualNoCase(vecDevNodes[i].strId, strId))
            return static_cast<int>(i);
    return -1;
}

const stVirtualInterface* clVirtualHardware::FindInterface(const std::string& strPath, int* piNode) const
{
    for (size_t i = 0; i < vecDevNodes.size(); ++i)
    {
        for (const stVirtualInterface& If : vecDevNodes[i].Interfaces)
        {
            if (VirtualEqualNoCase(If.strPath, strPath))
            {
                // Written only on a hit; after a null result the caller's variable still has its
                // former value.
                if (piNode != nullptr)
                    *piNode = static_cast<int>(i);
                return &If;
            }
        }
    }
    return nullptr;
}

const stVirtualHub* clVirtualHardware::FindHub(const std::string& strPath) const
{
    for (const stVirtualHub& h : vecHubs)
        if (VirtualEqualNoCase(h.strPath, strPath))
            return &h;
    return nullptr;
}

const stVirtualAsioDriver* clVirtualHardware::FindAsioDriver(const GUID& Clsid) const
{
    // A driver that is not registered is passed over, so a registered one with the same class id
    // further down can still be found.
    for (const stVirtualAsioDriver& d : vecAsioDrivers)
        if (d.bRegistered && d.Clsid == Clsid)
            return &d;
    return nullptr;
}

stVirtualDeviceState& clVirtualHardware::EndpointState(const std::string& strId) const
{
    // FindEndpoint does the search, so a key works here as well as an id.
    const stVirtualEndpoint* p = FindEndpoint(strId);
    if (p == nullptr)
        throw clXVirtualHardware("clVirtualHardware::EndpointState(): no endpoint '" + strId + "'");
    // A const method can give out a changeable reference because the state lies behind a pointer.
    // The reference is good only as long as something keeps that state alive.
    return *p->pState;
}

stVirtualDeviceState& clVirtualHardware::AsioDriverState(const std::string& strName) const
{
    // The name must match in case, although Parse treats names differing only in case as
    // duplicates. Drivers that are not registered are found too.
    for (const stVirtualAsioDriver& d : vecAsioDrivers)
        if (d.strName == strName)
            return *d.pState;
    throw clXVirtualHardware("clVirtualHardware::AsioDriverState(): no ASIO driver '" + strName + "'");
}

std::wstring VirtualToWide(const std::string& str)
{
    return Utf8ToWide(str.data(), str.size());
}

std::string VirtualToUtf8(const wchar_t* pwsz)
{
    // Null gives an empty string; otherwise the text ends at the first terminator.
    return pwsz == nullptr ? std::string() : WideToUtf8(pwsz, std::wcslen(pwsz));
}

bool VirtualEqualNoCase(const std::string& strA, const std::string& strB) noexcept
{
    // Unequal lengths settle it at once and let the loop index both strings with one bound.
    if (strA.size() != strB.size())
        return false;
    for (size_t i = 0; i < strA.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(strA[i])) !=
            std::tolower(static_cast<unsigned char>(strB[i])))
            return false;
    return true;
}
