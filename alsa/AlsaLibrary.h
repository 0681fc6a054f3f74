/*
 * Keeps one list of the libasound calls the ALSA engine needs and builds from it a struct with one
 * function pointer per call. The list is expanded twice: here to declare the members, and in
 * AlsaLibrary.cpp to look up each symbol under the same name, so members and lookups cannot drift
 * apart. Code goes through the accessor, as in Alsa().snd_pcm_wait(...), and the first such use
 * does the loading. Any of these uses can therefore throw until a load has succeeded.
 */
#pragma once
// libasound is opened on the ALSA engine's first use instead of being linked: a daemon that is idle, or
// plays through another engine, keeps its pages out of memory (about 330 KiB resident). The calls
// keep libasound's names and types, taken from its headers.

#include <alsa/asoundlib.h>

// X is applied to each name in turn, so a new call needs one more line here and nothing else. The
// name serves as a declared function, as a member and, as text, as the symbol to look up, so it
// must be a function that libasound exports. A macro of its headers, such as
// snd_pcm_hw_params_alloca, cannot be listed. Each entry is mandatory: a name the installed
// library lacks makes the load fail, even if the running stream would not call it.
#define ORVANE_ALSA_CALLS(X)                                                                                 \
    X(snd_strerror)                                                                                          \
    X(snd_device_name_hint)                                                                                  \
    X(snd_device_name_get_hint)                                                                              \
    X(snd_device_name_free_hint)                                                                             \
    X(snd_pcm_format_big_endian)                                                                             \
    X(snd_pcm_format_physical_width)                                                                         \
    X(snd_pcm_format_name)                                                                                   \
    X(snd_pcm_open)                                                                                          \
    X(snd_pcm_close)                                                                                         \
    X(snd_pcm_type)                                                                                          \
    X(snd_pcm_type_name)                                                                                     \
    X(snd_pcm_hw_params_malloc)                                                                              \
    X(snd_pcm_hw_params_free)                                                                                \
    X(snd_pcm_hw_params_any)                                                                                 \
    X(snd_pcm_hw_params)                                                                                     \
    X(snd_pcm_hw_free)                                                                                       \
    X(snd_pcm_hw_params_test_format)                                                                         \
    X(snd_pcm_hw_params_set_access)                                                                          \
    X(snd_pcm_hw_params_set_format)                                                                          \
    X(snd_pcm_hw_params_set_channels)                                                                        \
    X(snd_pcm_hw_params_set_rate)                                                                            \
    X(snd_pcm_hw_params_set_rate_resample)                                                                   \
    X(snd_pcm_hw_params_set_period_time_near)                                                                \
    X(snd_pcm_hw_params_set_periods_near)                                                                    \
    X(snd_pcm_hw_params_get_period_size)                                                                     \
    X(snd_pcm_hw_params_get_buffer_size)                                                                     \
    X(snd_pcm_sw_params_malloc)                                                                              \
    X(snd_pcm_sw_params_free)                                                                                \
    X(snd_pcm_sw_params_current)                                                                             \
    X(snd_pcm_sw_params_set_start_threshold)                                                                 \
    X(snd_pcm_sw_params_set_avail_min)                                                                       \
    X(snd_pcm_sw_params)                                                                                     \
    X(snd_pcm_prepare)                                                                                       \
    X(snd_pcm_start)                                                                                         \
    X(snd_pcm_drop)                                                                                          \
    X(snd_pcm_resume)                                                                                        \
    X(snd_pcm_state)                                                                                         \
    X(snd_pcm_wait)                                                                                          \
    X(snd_pcm_avail_update)                                                                                  \
    X(snd_pcm_mmap_begin)                                                                                    \
    X(snd_pcm_mmap_commit)                                                                                   \
    X(snd_pcm_writei)                                                                                        \
    X(snd_pcm_readi)

// The null defaults last only while Load() fills the table. It throws on the first symbol it
// cannot find, so each pointer in the table returned by Alsa() is set and callers need no null
// check.
struct stAlsaLibrary
{
// X(snd_pcm_close) becomes "decltype(&::snd_pcm_close) snd_pcm_close = nullptr;", a pointer with
// the exact signature from ALSA's header. The leading :: names the global function rather than the
// member being declared, and decltype does not evaluate its operand, so no link-time reference to
// libasound arises.
#define ORVANE_ALSA_MEMBER(name) decltype(&::name) name = nullptr;
    ORVANE_ALSA_CALLS(ORVANE_ALSA_MEMBER)
#undef ORVANE_ALSA_MEMBER
};

// Opened once per process and never closed (the PCM plug-ins it loads stay in use); throws
// clXAlsaEngine when libasound or one of its calls cannot be found.
const stAlsaLibrary& Alsa();
