/*
 * Turns the ALSA configuration node of a test PCM into an sDeviceConfig and answers whether a
 * format, rate and channel combination is refused. ParseDeviceConfig walks the node key by key and
 * hands each value to a typed sParser method, which either stores it or writes a reason into the
 * caller's error string and returns -EINVAL. The first bad key ends the walk. Checks that involve
 * several keys run after the walk, since keys may come in any order. Keys that are absent leave
 * the defaults of the struct in place.
 */
#include "DeviceConfig.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
// A typo in a test's configuration must fail the open, not silently change the device.
struct sParser
{
    // Refers to the caller's string, so the reason outlives the parser.
    std::string& error;

    int Fail(const std::string& id, const std::string& why)
    {
        error = "key " + id + ": " + why;
        return -EINVAL;
    }

    // Tries a plain integer, then a 64-bit one, then decimal text, so a quoted "48000" works as
    // well. Empty text is turned away by the *s test, because strtoll would read it as 0 with
    // nothing left over.
    int Int64(snd_config_t* n, const std::string& id, int64_t& out)
    {
        long v32;
        long long v64;
        const char* s;
        if (snd_config_get_integer(n, &v32) == 0)
            out = v32;
        else if (snd_config_get_integer64(n, &v64) == 0)
            out = v64;
        else if (snd_config_get_string(n, &s) == 0 && *s)
        {
            char* end;
            // strtoll reports overflow through errno alone and does not clear it, so an older
            // error must not linger here.
            errno = 0;
            out = std::strtoll(s, &end, 10);
            if (errno || *end)
                return Fail(id, "not an integer");
        }
        else
            return Fail(id, "not an integer");
        return 0;
    }

    int Unsigned(snd_config_t* n, const std::string& id, unsigned& out)
    {
        int64_t v = 0;
        if (int err = Int64(n, id, v); err < 0)
            return err;
        // Checked while still 64 bits wide: -1 or 4294967296 would otherwise wrap to a
        // valid-looking unsigned in the cast.
        if (v < 0 || v > UINT32_MAX)
            return Fail(id, "out of range");
        out = static_cast<unsigned>(v);
        return 0;
    }

    int Bool(snd_config_t* n, const std::string& id, bool& out)
    {
        // The call gives 0 or 1, or a negative error when the value can't be read as a boolean.
        int v = snd_config_get_bool(n);
        if (v < 0)
            return Fail(id, "not a boolean");
        out = v != 0;
        return 0;
    }

    int String(snd_config_t* n, const std::string& id, std::string& out)
    {
        const char* s;
        if (snd_config_get_string(n, &s) < 0)
            return Fail(id, "not a string");
        out = s;
        return 0;
    }

    int Format(const std::string& id, const std::string& name, unsigned& out)
    {
        snd_pcm_format_t f = snd_pcm_format_value(name.c_str());
        if (f == SND_PCM_FORMAT_UNKNOWN)
            return Fail(id, "unknown format " + name);
        // The device counts in whole bytes per sample, width / 8. S24_3LE has a physical width of
        // 24 bits and gives 3 bytes; a 4-bit format such as IMA_ADPCM is refused here.
        int width = snd_pcm_format_physical_width(f);
        if (width <= 0 || width % 8)
            return Fail(id, "format " + name + " has no whole-byte samples");
        out = static_cast<unsigned>(f);
        return 0;
    }

    // A list is written [ a b c ] (a compound with keys 0, 1, ...); a single value is a list of one.
    template <class F> int List(snd_config_t* n, F each)
    {
        // Calls each() for a lone value or for every entry of a compound, and stops at the first
        // negative result. An empty compound returns 0, so callers that need an entry must check
        // for that themselves.
        if (snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND)
            return each(n);
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, n)
        {
            if (int err = each(snd_config_iterator_entry(i)); err < 0)
                return err;
        }
        return 0;
    }

    int UnsignedList(snd_config_t* n, const std::string& id, std::vector<unsigned>& out)
    {
        // A list given in the configuration replaces the defaults instead of adding to them.
        out.clear();
        int err = List(n,
                       [&](snd_config_t* e)
                       {
                           unsigned v = 0;
                           int r = Unsigned(e, id, v);
                           if (r == 0)
                               out.push_back(v);
                           return r;
                       });
        // A parse error keeps its own message; the empty-list reason is used when the entries
        // themselves raised none.
        if (err == 0 && out.empty())
            return Fail(id, "empty list");
        return err;
    }

    // Splits a refusal rule at the '@'. "S32_LE@192000/2" gives that format, rate 192000 and 2
    // channels; "*@44100" gives format -1 and channels 0, which Refused() treats as matching any
    // format and any channel count.
    int Refusal(const std::string& id, const std::string& text, sRefusal& out)
    {
        size_t at = text.find('@');
        if (at == std::string::npos)
            return Fail(id, "\"" + text + "\" is not FORMAT@RATE or FORMAT@RATE/CHANNELS");
        std::string fmt = text.substr(0, at);
        if (fmt == "*")
            out.format = -1;
        else
        {
            unsigned f;
            if (int err = Format(id, fmt, f); err < 0)
                return err;
            out.format = static_cast<int>(f);
        }
        const char* p = text.c_str() + at + 1;
        char* end;
        errno = 0;
        unsigned long rate = std::strtoul(p, &end, 10);
        // end == p means there were no digits. After the rate the text must end or go on with '/',
        // so "48000x" fails.
        if (errno || end == p || rate == 0 || rate > UINT32_MAX || (*end && *end != '/'))
            return Fail(id, "bad rate in \"" + text + "\"");
        out.rate = static_cast<unsigned>(rate);
        out.channels = 0;
        if (*end == '/')
        {
            p = end + 1;
            unsigned long ch = std::strtoul(p, &end, 10);
            // "48000/" fails on end == p. An overflowing count needs no errno test: strtoul then
            // returns its largest value, which is above 1024.
            if (end == p || *end || ch == 0 || ch > 1024)
                return Fail(id, "bad channel count in \"" + text + "\"");
            out.channels = static_cast<unsigned>(ch);
        }
        return 0;
    }

    // Accepts a word, a factor as text, or a real or integer node. A factor of 2 makes the device
    // clock run twice as fast. "max" leaves speed as it was, so speed stays a positive number that
    // can be divided by.
    int Pace(snd_config_t* n, const std::string& id, sDeviceConfig& c)
    {
        const char* s = nullptr;
        double v;
        long i;
        if (snd_config_get_string(n, &s) == 0)
        {
            if (!std::strcmp(s, "realtime"))
            {
                c.paceMax = false;
                c.speed = 1.0;
                return 0;
            }
            if (!std::strcmp(s, "max"))
            {
                c.paceMax = true;
                return 0;
            }
            char* end;
            v = std::strtod(s, &end);
            if (end == s || *end)
                return Fail(id, "\"realtime\", \"max\" or a speed factor");
        }
        else if (snd_config_get_real(n, &v) == 0)
            ;
        else if (snd_config_get_integer(n, &i) == 0)
            v = static_cast<double>(i);
        else
            return Fail(id, "\"realtime\", \"max\" or a speed factor");
        // isfinite is needed for NaN, which passes both comparisons. Zero must not get through
        // because the timer period and the resume time are divided by the speed.
        if (!std::isfinite(v) || v <= 0 || v > 1e6)
            return Fail(id, "speed factor must be positive");
        c.paceMax = false;
        c.speed = v;
        return 0;
    }
};
} // namespace

// One matching rule is enough. A rule with format -1, rate 192000 and channels 0 refuses 192000 in
// each format and channel count, while the rate itself has no wildcard.
bool sDeviceConfig::Refused(snd_pcm_format_t format, unsigned rate, unsigned ch) const
{
    for (const sRefusal& r : refuse)
        if ((r.format < 0 || r.format == format) && r.rate == rate && (r.channels == 0 || r.channels == ch))
            return true;
    return false;
}

// Values go straight into c as they are read, so after an error c may hold a mix of new values and
// defaults and should not be used.
int ParseDeviceConfig(snd_config_t* conf, sDeviceConfig& c, std::string& error)
{
    sParser p{error};
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* cid;
        if (snd_config_get_id(n, &cid) < 0)
            continue;
        std::string id = cid;
        // These keys don't describe the device; "type" is what made ALSA choose this plugin.
        if (id == "comment" || id == "type" || id == "hint")
            continue;
        int err = 0;
        if (id == "playback")
            err = p.Bool(n, id, c.playback);
        else if (id == "capture")
            err = p.Bool(n, id, c.capture);
        else if (id == "rates")
            err = p.UnsignedList(n, id, c.rates);
        else if (id == "formats")
        {
            // Cleared first, so the formats named here replace the default three.
            c.formats.clear();
            err = p.List(n,
                         [&](snd_config_t* e)
                         {
                             std::string name;
                             unsigned f;
                             int r = p.String(e, id, name);
                             if (r == 0)
                                 r = p.Format(id, name, f);
                             if (r == 0)
                                 c.formats.push_back(f);
                             return r;
                         });
            if (err == 0 && c.formats.empty())
                err = p.Fail(id, "empty list");
        }
        else if (id == "channels_min")
            err = p.Unsigned(n, id, c.channelsMin);
        else if (id == "channels_max")
            err = p.Unsigned(n, id, c.channelsMax);
        else if (id == "channels")
            err = p.UnsignedList(n, id, c.channels);
        else if (id == "refuse")
        {
            c.refuse.clear();
            err = p.List(n,
                         [&](snd_config_t* e)
                         {
                             std::string text;
                             sRefusal r;
                             int res = p.String(e, id, text);
                             if (res == 0)
                                 res = p.Refusal(id, text, r);
                             if (res == 0)
                                 c.refuse.push_back(r);
                             return res;
                         });
        }
        else if (id == "output")
            err = p.String(n, id, c.output);
        else if (id == "input")
            err = p.String(n, id, c.input);
        else if (id == "pace")
            err = p.Pace(n, id, c);
        else if (id == "pointer_step")
            err = p.Unsigned(n, id, c.pointerStep);
        else if (id == "mmap")
            err = p.Bool(n, id, c.mmap);
        else if (id == "underrun_at")
            err = p.Int64(n, id, c.underrunAt);
        else if (id == "suspend_at")
            err = p.Int64(n, id, c.suspendAt);
        else if (id == "vanish_at")
            err = p.Int64(n, id, c.vanishAt);
        else if (id == "present_file")
            err = p.String(n, id, c.presentFile);
        else if (id == "busy_file")
            err = p.String(n, id, c.busyFile);
        else if (id == "lock_file")
            err = p.String(n, id, c.lockFile);
        else if (id == "log")
            err = p.String(n, id, c.log);
        else if (id == "periods_min")
            err = p.Unsigned(n, id, c.periodsMin);
        else if (id == "periods_max")
            err = p.Unsigned(n, id, c.periodsMax);
        else if (id == "period_bytes_min")
            err = p.Unsigned(n, id, c.periodBytesMin);
        else if (id == "period_bytes_max")
            err = p.Unsigned(n, id, c.periodBytesMax);
        else if (id == "buffer_bytes_max")
            err = p.Unsigned(n, id, c.bufferBytesMax);
        else
            err = p.Fail(id, "unknown");
        if (err < 0)
            return err;
    }
    // Setting playback to false without setting capture to true ends here, since capture is false
    // by default.
    if (!c.playback && !c.capture)
        return p.Fail("playback", "the device has no direction");
    // Tested against the defaults too: channels_max 1 alone fails because channels_min is still 2.
    // The range must hold even when a channels list replaces it.
    if (c.channelsMin == 0 || c.channelsMin > c.channelsMax)
        return p.Fail("channels_min", "0 or above channels_max");
    for (unsigned ch : c.channels)
        if (ch == 0)
            return p.Fail("channels", "0 channels");
    for (unsigned r : c.rates)
        if (r == 0)
            return p.Fail("rates", "rate 0");
    if (c.periodsMin < 1 || c.periodsMin > c.periodsMax)
        return p.Fail("periods_min", "below 1 or above periods_max");
    if (c.periodBytesMin == 0 || c.periodBytesMin > c.periodBytesMax)
        return p.Fail("period_bytes_min", "0 or above period_bytes_max");
    // The same product is the lower bound of the buffer size given to ALSA, 64 * 2 = 128 bytes
    // with the defaults, so a smaller maximum would leave an empty range.
    if (c.bufferBytesMax < c.periodBytesMin * c.periodsMin)
        return p.Fail("buffer_bytes_max", "below one period of the smallest size");
    return 0;
}
