#pragma once
// libasound, loaded when the ALSA engine first calls it: a daemon that plays through another engine
// never maps it nor resolves its relocations. The engine keeps calling ALSA's functions by their
// names; each name stands for the loaded function of the version the headers declare.

#include <alsa/asoundlib.h>

// (function, symbol version)
#define ORVANE_ALSA_FUNCTIONS(X)                                                                             \
    X(snd_device_name_free_hint, "ALSA_0.9")                                                                 \
    X(snd_device_name_get_hint, "ALSA_0.9")                                                                  \
    X(snd_device_name_hint, "ALSA_0.9")                                                                      \
    X(snd_pcm_avail_update, "ALSA_0.9")                                                                      \
    X(snd_pcm_close, "ALSA_0.9")                                                                             \
    X(snd_pcm_drop, "ALSA_0.9")                                                                              \
    X(snd_pcm_format_big_endian, "ALSA_0.9")                                                                 \
    X(snd_pcm_format_name, "ALSA_0.9")                                                                       \
    X(snd_pcm_format_physical_width, "ALSA_0.9")                                                             \
    X(snd_pcm_hw_free, "ALSA_0.9")                                                                           \
    X(snd_pcm_hw_params, "ALSA_0.9")                                                                         \
    X(snd_pcm_hw_params_any, "ALSA_0.9")                                                                     \
    X(snd_pcm_hw_params_free, "ALSA_0.9")                                                                    \
    X(snd_pcm_hw_params_get_buffer_size, "ALSA_0.9.0rc4")                                                    \
    X(snd_pcm_hw_params_get_period_size, "ALSA_0.9.0rc4")                                                    \
    X(snd_pcm_hw_params_malloc, "ALSA_0.9")                                                                  \
    X(snd_pcm_hw_params_set_access, "ALSA_0.9")                                                              \
    X(snd_pcm_hw_params_set_channels, "ALSA_0.9")                                                            \
    X(snd_pcm_hw_params_set_format, "ALSA_0.9")                                                              \
    X(snd_pcm_hw_params_set_period_time_near, "ALSA_0.9.0rc4")                                               \
    X(snd_pcm_hw_params_set_periods_near, "ALSA_0.9.0rc4")                                                   \
    X(snd_pcm_hw_params_set_rate, "ALSA_0.9")                                                                \
    X(snd_pcm_hw_params_set_rate_resample, "ALSA_0.9")                                                       \
    X(snd_pcm_hw_params_test_format, "ALSA_0.9")                                                             \
    X(snd_pcm_mmap_begin, "ALSA_0.9")                                                                        \
    X(snd_pcm_mmap_commit, "ALSA_0.9")                                                                       \
    X(snd_pcm_open, "ALSA_0.9")                                                                              \
    X(snd_pcm_prepare, "ALSA_0.9")                                                                           \
    X(snd_pcm_readi, "ALSA_0.9")                                                                             \
    X(snd_pcm_resume, "ALSA_0.9")                                                                            \
    X(snd_pcm_start, "ALSA_0.9")                                                                             \
    X(snd_pcm_state, "ALSA_0.9")                                                                             \
    X(snd_pcm_sw_params, "ALSA_0.9")                                                                         \
    X(snd_pcm_sw_params_current, "ALSA_0.9")                                                                 \
    X(snd_pcm_sw_params_set_avail_min, "ALSA_0.9")                                                           \
    X(snd_pcm_sw_params_set_start_threshold, "ALSA_0.9")                                                     \
    X(snd_pcm_sw_params_sizeof, "ALSA_0.9")                                                                  \
    X(snd_pcm_type, "ALSA_0.9")                                                                              \
    X(snd_pcm_type_name, "ALSA_0.9.0")                                                                       \
    X(snd_pcm_wait, "ALSA_0.9")                                                                              \
    X(snd_pcm_writei, "ALSA_0.9")                                                                            \
    X(snd_strerror, "ALSA_0.9")

struct stAlsaLibrary
{
#define ORVANE_ALSA_POINTER(name, version) decltype(&::name) p_##name = nullptr;
    ORVANE_ALSA_FUNCTIONS(ORVANE_ALSA_POINTER)
#undef ORVANE_ALSA_POINTER
};

// The library, loaded on the first call; throws clXAlsaEngine when it cannot be loaded.
const stAlsaLibrary& AlsaLibrary();

#define snd_device_name_free_hint (AlsaLibrary().p_snd_device_name_free_hint)
#define snd_device_name_get_hint (AlsaLibrary().p_snd_device_name_get_hint)
#define snd_device_name_hint (AlsaLibrary().p_snd_device_name_hint)
#define snd_pcm_avail_update (AlsaLibrary().p_snd_pcm_avail_update)
#define snd_pcm_close (AlsaLibrary().p_snd_pcm_close)
#define snd_pcm_drop (AlsaLibrary().p_snd_pcm_drop)
#define snd_pcm_format_big_endian (AlsaLibrary().p_snd_pcm_format_big_endian)
#define snd_pcm_format_name (AlsaLibrary().p_snd_pcm_format_name)
#define snd_pcm_format_physical_width (AlsaLibrary().p_snd_pcm_format_physical_width)
#define snd_pcm_hw_free (AlsaLibrary().p_snd_pcm_hw_free)
#define snd_pcm_hw_params (AlsaLibrary().p_snd_pcm_hw_params)
#define snd_pcm_hw_params_any (AlsaLibrary().p_snd_pcm_hw_params_any)
#define snd_pcm_hw_params_free (AlsaLibrary().p_snd_pcm_hw_params_free)
#define snd_pcm_hw_params_get_buffer_size (AlsaLibrary().p_snd_pcm_hw_params_get_buffer_size)
#define snd_pcm_hw_params_get_period_size (AlsaLibrary().p_snd_pcm_hw_params_get_period_size)
#define snd_pcm_hw_params_malloc (AlsaLibrary().p_snd_pcm_hw_params_malloc)
#define snd_pcm_hw_params_set_access (AlsaLibrary().p_snd_pcm_hw_params_set_access)
#define snd_pcm_hw_params_set_channels (AlsaLibrary().p_snd_pcm_hw_params_set_channels)
#define snd_pcm_hw_params_set_format (AlsaLibrary().p_snd_pcm_hw_params_set_format)
#define snd_pcm_hw_params_set_period_time_near (AlsaLibrary().p_snd_pcm_hw_params_set_period_time_near)
#define snd_pcm_hw_params_set_periods_near (AlsaLibrary().p_snd_pcm_hw_params_set_periods_near)
#define snd_pcm_hw_params_set_rate (AlsaLibrary().p_snd_pcm_hw_params_set_rate)
#define snd_pcm_hw_params_set_rate_resample (AlsaLibrary().p_snd_pcm_hw_params_set_rate_resample)
#define snd_pcm_hw_params_test_format (AlsaLibrary().p_snd_pcm_hw_params_test_format)
#define snd_pcm_mmap_begin (AlsaLibrary().p_snd_pcm_mmap_begin)
#define snd_pcm_mmap_commit (AlsaLibrary().p_snd_pcm_mmap_commit)
#define snd_pcm_open (AlsaLibrary().p_snd_pcm_open)
#define snd_pcm_prepare (AlsaLibrary().p_snd_pcm_prepare)
#define snd_pcm_readi (AlsaLibrary().p_snd_pcm_readi)
#define snd_pcm_resume (AlsaLibrary().p_snd_pcm_resume)
#define snd_pcm_start (AlsaLibrary().p_snd_pcm_start)
#define snd_pcm_state (AlsaLibrary().p_snd_pcm_state)
#define snd_pcm_sw_params (AlsaLibrary().p_snd_pcm_sw_params)
#define snd_pcm_sw_params_current (AlsaLibrary().p_snd_pcm_sw_params_current)
#define snd_pcm_sw_params_set_avail_min (AlsaLibrary().p_snd_pcm_sw_params_set_avail_min)
#define snd_pcm_sw_params_set_start_threshold (AlsaLibrary().p_snd_pcm_sw_params_set_start_threshold)
#define snd_pcm_sw_params_sizeof (AlsaLibrary().p_snd_pcm_sw_params_sizeof)
#define snd_pcm_type (AlsaLibrary().p_snd_pcm_type)
#define snd_pcm_type_name (AlsaLibrary().p_snd_pcm_type_name)
#define snd_pcm_wait (AlsaLibrary().p_snd_pcm_wait)
#define snd_pcm_writei (AlsaLibrary().p_snd_pcm_writei)
#define snd_strerror (AlsaLibrary().p_snd_strerror)
