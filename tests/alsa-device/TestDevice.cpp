// An ALSA external PCM (ioplug) that behaves like a DAC for the tests: declared formats, rates and
// channels, an output file that receives every byte written, an input file that feeds capture, a
// clock-driven hardware pointer, and injected faults.
#include "DeviceConfig.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kPluginName = "orvane test device";
// The present file is looked at no more often than this while streaming.
constexpr int64_t kPresentCheckNs = 5'000'000;
// Non-contiguous transfers go through a scratch block of this many frames.
constexpr snd_pcm_uframes_t kScratchFrames = 4096;

// The timer uses the same monotonic clock, so deadlines computed from these values can be passed
// to it as absolute times, and a change of the wall clock does not move the stream.
int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Any failure of stat counts as absent, not just a missing file.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Names errors for the log lines; codes outside this list appear as plain "error".
const char* ErrName(int err)
{
    switch (err)
    {
    case -EINVAL:
        return "EINVAL";
    case -ENOENT:
        return "ENOENT";
    case -ENODEV:
        return "ENODEV";
    case -EBUSY:
        return "EBUSY";
    case -EPIPE:
        return "EPIPE";
    case -EIO:
        return "EIO";
    default:
        return "error";
    }
}

// Owns one descriptor and closes it on Reset or destruction. Copying is disabled because two
// owners would close the same number twice.
class clFd
{
public:
    clFd() = default;
    explicit clFd(int fd) : m_fd(fd) {}
    clFd(const clFd&) = delete;
    clFd& operator=(const clFd&) = delete;
    ~clFd() { Reset(); }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// write may accept less than asked, so the rest is offered again until all is out. An interrupted
// call is repeated; a return of 0 counts as failure, which keeps the loop from spinning without
// progress.
bool WriteAll(int fd, const void* data, size_t len)
{
    auto p = static_cast<const uint8_t*>(data);
    while (len)
    {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// One open PCM. There is no thread behind it: time passes when a callback calls Advance(), which
// works out from the clock where the device should be by now. Callbacks that touch the stream take
// m_lock first, and the helpers they call rely on that and don't lock again. Once ioplug has
// accepted the object, CbClose is what deletes it.
class clTestDevice
{
public:
    clTestDevice(std::string name, sDeviceConfig cfg, snd_pcm_stream_t stream)
        : m_name(std::move(name)), m_cfg(std::move(cfg)), m_playback(stream == SND_PCM_STREAM_PLAYBACK)
    {
    }

    int Open(int mode);
    snd_pcm_t* Pcm() const { return m_io.pcm; }

private:
    // Relies on Open() having stored this in private_data before the PCM was created.
    static clTestDevice* Self(snd_pcm_ioplug_t* io) { return static_cast<clTestDevice*>(io->private_data); }

    static int CbStart(snd_pcm_ioplug_t* io);
    static int CbStop(snd_pcm_ioplug_t* io);
    static snd_pcm_sframes_t CbPointer(snd_pcm_ioplug_t* io);
    static snd_pcm_sframes_t CbTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size);
    static int CbClose(snd_pcm_ioplug_t* io);
    static int CbHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params);
    static int CbSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params);
    static int CbPrepare(snd_pcm_ioplug_t* io);
    static int CbResume(snd_pcm_ioplug_t* io);
    static int CbPollCount(snd_pcm_ioplug_t* io);
    static int CbPollDescriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned space);
    static int CbPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned nfds,
                             unsigned short* revents);
    static const snd_pcm_ioplug_callback_t kCallbacks;

    int SetConstraints();
    // The format string is argument 3 because the hidden this counts as the first.
    void Log(const char* event, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void Log(const char* event) { Log(event, "%s", ""); }
    const char* Dir() const { return m_playback ? "playback" : "capture"; }
    uint64_t Appl() const { return m_io.appl_ptr; }
    int Gone();
    void Advance();
    void UpdateLevel(uint64_t appl, bool tick);
    void SetLevel(bool ready);
    bool Ready(uint64_t appl) const;
    void ArmTimer(bool on);
    snd_pcm_sframes_t Play(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size);
    snd_pcm_sframes_t Record(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t size);
    bool Contiguous(const snd_pcm_channel_area_t* areas) const;
    uint8_t* FrameAt(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t frame) const;
    void ReadInput(uint64_t pos, uint8_t* dst, snd_pcm_uframes_t frames);

    // ioplug keeps working with this struct after creation, so it has to live as long as the PCM
    // and must not move.
    snd_pcm_ioplug_t m_io{};
    std::string m_name;
    sDeviceConfig m_cfg;
    bool m_playback;
    // ioplug serialises nothing for us when the application runs without alsa-lib's locking.
    std::mutex m_lock;
    // The timer wakes a poll at period boundaries; the eventfd in m_level tells whether the
    // application can go on.
    clFd m_timer;
    clFd m_level;
    clFd m_out;
    clFd m_in;
    clFd m_log;
    // Keeps the flock for as long as the device is open; closing the descriptor gives the lock up.
    clFd m_devLock;
    // Mirrors whether m_level is readable, so that SetLevel can skip system calls that would
    // change nothing.
    bool m_levelSet = false;

    // Set by hw_params / sw_params.
    unsigned m_frameBytes = 0;
    unsigned m_sampleBytes = 0;
    // 0 until hw_params has run; CbPointer then returns the position without wrapping it.
    snd_pcm_uframes_t m_boundary = 0;
    snd_pcm_uframes_t m_availMin = 1;
    snd_pcm_uframes_t m_stopThreshold = 0;
    std::vector<uint8_t> m_scratch;

    // The stream: m_hw counts the frames the device has played or recorded in this run.
    bool m_running = false;
    // The time at which m_hw would have been 0. Start sets it to now; resume puts it in the past
    // by the length already played.
    int64_t m_t0 = 0;
    int64_t m_tickNs = 0;
    // Does not go back within a run; prepare adds it to m_earlier and sets it to 0.
    uint64_t m_hw = 0;
    uint64_t m_earlier = 0; // frames of the earlier runs since open (fault thresholds, input position)
    uint64_t m_written = 0; // frames given to the output since open
    // This flag and the next make the injected underrun and suspend happen once per open, not
    // again in each later run.
    bool m_xrunDone = false;
    bool m_suspendDone = false;
    bool m_gone = false;
    int64_t m_presentChecked = 0;
};

// Filled by name in a lambda, so callbacks that are not set stay null whatever the order of fields
// in the ALSA header.
const snd_pcm_ioplug_callback_t clTestDevice::kCallbacks = []
{
    snd_pcm_ioplug_callback_t cb{};
    cb.start = CbStart;
    cb.stop = CbStop;
    cb.pointer = CbPointer;
    cb.transfer = CbTransfer;
    cb.close = CbClose;
    cb.hw_params = CbHwParams;
    cb.sw_params = CbSwParams;
    cb.prepare = CbPrepare;
    cb.resume = CbResume;
    cb.poll_descriptors_count = CbPollCount;
    cb.poll_descriptors = CbPollDescriptors;
    cb.poll_revents = CbPollRevents;
    return cb;
}();

// One line per event: "EVENT name=N stream=S key=value...".
void clTestDevice::Log(const char* event, const char* fmt, ...)
{
    if (!m_log.Valid())
        return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s name=%s stream=%s", event, m_name.c_str(), Dir());
    // Leaves room for at least a newline; an event whose name and stream already fill the line is
    // dropped.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line - 2)
        return;
    if (*fmt)
    {
        line[n++] = ' ';
        va_list ap;
        va_start(ap, fmt);
        // With n = 40 the text may take 470 characters, up to index 509, and its terminator lands
        // at 510. vsnprintf returns the untruncated length, hence the cap at 510 below, where the
        // newline then replaces the terminator. Empty text steps back over the space added above.
        int m = std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
        va_end(ap);
        if (m < 0)
            return;
        n = m == 0 ? n - 1 : std::min<int>(n + m, sizeof line - 2);
    }
    line[n++] = '\n';
    // The line is built first and handed over in one piece; the file is opened for appending, so
    // devices that share a log add their lines at its end.
    WriteAll(m_log.Get(), line, static_cast<size_t>(n));
}

// Runs the fault checks first, then opens the descriptors, then registers with ioplug. A failure
// before registration leaves Pcm() null and the caller still owns the object; after it, the PCM
// has to be closed instead.
int clTestDevice::Open(int mode)
{
    // Opened before all else, so that refused opens are logged too. If this fails the device still
    // works and Log() does nothing.
    if (!m_cfg.log.empty())
        m_log.Reset(::open(m_cfg.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    int err = 0;
    if (!(m_playback ? m_cfg.playback : m_cfg.capture))
        err = -ENOENT;
    else if (!m_cfg.busyFile.empty() && Exists(m_cfg.busyFile))
        err = -EBUSY;
    else if (!m_cfg.presentFile.empty() && !Exists(m_cfg.presentFile))
        err = -ENODEV;
    else if (!m_cfg.lockFile.empty())
    {
        // flock belongs to the open file description, so a second open of the device gets EBUSY
        // even from within the same process.
        m_devLock.Reset(::open(m_cfg.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!m_devLock.Valid())
            err = -errno;
        else if (::flock(m_devLock.Get(), LOCK_EX | LOCK_NB) < 0)
            err = errno == EWOULDBLOCK ? -EBUSY : -errno;
    }
    // A missing input file fails the open, whereas the output file is not touched until the first
    // write.
    if (err == 0 && !m_playback && !m_cfg.input.empty())
    {
        m_in.Reset(::open(m_cfg.input.c_str(), O_RDONLY | O_CLOEXEC));
        if (!m_in.Valid())
        {
            err = -errno;
            SNDERR("%s: input %s: %s", m_name.c_str(), m_cfg.input.c_str(), std::strerror(errno));
        }
    }
    if (err == 0)
    {
        m_timer.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        m_level.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!m_timer.Valid() || !m_level.Valid())
            err = -errno;
    }
    if (err < 0)
    {
        Log("open", "error=%s", ErrName(err));
        return err;
    }

    // All of these fields have to be set before the create call, which reads them.
    m_io.version = SND_PCM_IOPLUG_VERSION;
    m_io.name = kPluginName;
    m_io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    m_io.mmap_rw = 0;
    // POLLIN belongs to the eventfd itself; CbPollRevents translates it into POLLOUT for playback.
    m_io.poll_fd = m_level.Get();
    m_io.poll_events = POLLIN;
    m_io.callback = &kCallbacks;
    m_io.private_data = this;
    err = snd_pcm_ioplug_create(&m_io, m_name.c_str(),
                                m_playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, mode);
    if (err < 0)
    {
        Log("open", "error=%s", ErrName(err));
        return err;
    }
    err = SetConstraints();
    if (err < 0)
    {
        // ioplug's close calls back into CbClose, which deletes this object.
        Log("open", "error=%s", ErrName(err));
        return err;
    }
    Log("open");
    return 0;
}

// Tells ALSA what the device accepts, one parameter at a time. Each step runs if the ones before
// it succeeded, so the first error is the one returned. Combinations that can't be expressed this
// way are refused later, in CbHwParams.
int clTestDevice::SetConstraints()
{
    std::vector<unsigned> access{SND_PCM_ACCESS_RW_INTERLEAVED};
    if (m_cfg.mmap)
        access.push_back(SND_PCM_ACCESS_MMAP_INTERLEAVED);
    int err = snd_pcm_ioplug_set_param_list(&m_io, SND_PCM_IOPLUG_HW_ACCESS, access.size(), access.data());
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(&m_io, SND_PCM_IOPLUG_HW_FORMAT, m_cfg.formats.size(),
                                            m_cfg.formats.data());
    if (err >= 0)
        err = m_cfg.channels.empty()
                  ? snd_pcm_ioplug_set_param_minmax(&m_io, SND_PCM_IOPLUG_HW_CHANNELS, m_cfg.channelsMin,
                                                    m_cfg.channelsMax)
                  : snd_pcm_ioplug_set_param_list(&m_io, SND_PCM_IOPLUG_HW_CHANNELS, m_cfg.channels.size(),
                                                  m_cfg.channels.data());
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(&m_io, SND_PCM_IOPLUG_HW_RATE, m_cfg.rates.size(),
                                            m_cfg.rates.data());
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(&m_io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, m_cfg.periodBytesMin,
                                              m_cfg.periodBytesMax);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(&m_io, SND_PCM_IOPLUG_HW_PERIODS, m_cfg.periodsMin,
                                              m_cfg.periodsMax);
    // The smallest buffer is the fewest periods of the smallest size: 64 bytes * 2 = 128 with the
    // defaults.
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(&m_io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                              m_cfg.periodBytesMin * m_cfg.periodsMin, m_cfg.bufferBytesMax);
    return err;
}

// The device is gone once its present file is removed or vanish_at is reached; it stays gone.
int clTestDevice::Gone()
{
    if (!m_gone && !m_cfg.presentFile.empty() && !Exists(m_cfg.presentFile))
    {
        m_gone = true;
        Log("vanish", "frames=%llu reason=present_file", static_cast<unsigned long long>(m_earlier + m_hw));
    }
    // The state is set again on each call, which also covers the case where Advance() raised
    // m_gone itself. Callers can pass the -ENODEV on as their own result.
    if (m_gone)
    {
        snd_pcm_ioplug_set_state(&m_io, SND_PCM_STATE_DISCONNECTED);
        return -ENODEV;
    }
    return 0;
}

// Computes a target position from the clock, cuts it short at the first limit or injected fault,
// then moves m_hw there and changes the PCM state if the run ended. The fault tests build on each
// other's target, so their order matters. Does nothing when the stream isn't running.
void clTestDevice::Advance()
{
    int64_t now = NowNs();
    if (m_running && !m_gone && !m_cfg.presentFile.empty() && now - m_presentChecked >= kPresentCheckNs)
    {
        m_presentChecked = now;
        Gone();
    }
    if (!m_running || m_gone)
        return;
    const uint64_t appl = Appl();
    const uint64_t buffer = m_io.buffer_size;
    uint64_t target;
    // Without pacing, playback has already consumed whatever was written, and capture is a full
    // buffer ahead of the reader.
    if (m_cfg.paceMax)
        target = m_playback ? appl : appl + buffer;
    else
    {
        // Computed from the start of the run and not added up per call, so rounding doesn't
        // accumulate. 10 ms at 48000 and speed 1 give 480 frames, at speed 2 they give 960.
        long double frames = static_cast<long double>(now - m_t0) * m_io.rate * m_cfg.speed / 1e9L;
        target = frames > 0 ? static_cast<uint64_t>(frames) : 0;
        // Real hardware reports its position per period or per bus packet, not per frame.
        const uint64_t step = m_cfg.pointerStep ? m_cfg.pointerStep : m_io.period_size;
        // With a step of 256, position 480 is reported as 256 until 512 is reached.
        if (step > 1)
            target -= target % step;
    }
    bool xrun = false;
    // A drain ends at the last frame written; running out of data is expected there and is no
    // xrun.
    if (m_io.state == SND_PCM_STATE_DRAINING)
        target = std::min<uint64_t>(target, appl);
    else if (!m_cfg.paceMax && m_stopThreshold < m_boundary)
    {
        // Like hardware: the stream stops once avail reaches the stop threshold.
        int64_t limit = m_playback
                            ? static_cast<int64_t>(appl + m_stopThreshold) - static_cast<int64_t>(buffer)
                            : static_cast<int64_t>(appl + m_stopThreshold);
        // Playback with appl 4800 and a buffer and threshold of 4096 stops at 4800, when all is
        // played; capture stops at appl + 4096, when the buffer is full. A low threshold can make
        // the playback limit negative, and the clamp keeps it from wrapping to a huge unsigned
        // value.
        uint64_t ulimit = static_cast<uint64_t>(std::max<int64_t>(0, limit));
        if (target >= ulimit)
        {
            // The limit may lie behind what was already reported, and the position must not go
            // back.
            target = std::max(ulimit, m_hw);
            xrun = true;
        }
    }
    if (m_cfg.underrunAt >= 0 && !m_xrunDone && m_earlier + target >= static_cast<uint64_t>(m_cfg.underrunAt))
    {
        // Thresholds count from open, m_hw from the start of the run. With underrun_at 10000 and
        // 6000 frames in earlier runs, the device stops at 4000 in this one.
        target = std::max<uint64_t>(
            m_hw, m_cfg.underrunAt > static_cast<int64_t>(m_earlier) ? m_cfg.underrunAt - m_earlier : 0);
        m_xrunDone = true;
        xrun = true;
    }
    if (m_cfg.vanishAt >= 0 && m_earlier + target >= static_cast<uint64_t>(m_cfg.vanishAt))
    {
        target = std::max<uint64_t>(
            m_hw, m_cfg.vanishAt > static_cast<int64_t>(m_earlier) ? m_cfg.vanishAt - m_earlier : 0);
        // Returns before an xrun or suspend found in the same call is acted on: a vanished device
        // ends as DISCONNECTED. No flag for "done" is needed, since m_gone stays set.
        m_hw = target;
        m_gone = true;
        Log("vanish", "frames=%llu reason=vanish_at", static_cast<unsigned long long>(m_earlier + m_hw));
        Gone();
        return;
    }
    bool suspend = false;
    // An xrun in the same step goes first; m_suspendDone then stays false and the suspend is left
    // for a later run.
    if (m_cfg.suspendAt >= 0 && !m_suspendDone && !xrun &&
        m_earlier + target >= static_cast<uint64_t>(m_cfg.suspendAt))
    {
        target = std::max<uint64_t>(
            m_hw, m_cfg.suspendAt > static_cast<int64_t>(m_earlier) ? m_cfg.suspendAt - m_earlier : 0);
        m_suspendDone = true;
        suspend = true;
    }
    // Rounding down to the pointer step or the cap at appl can give a target below the present
    // position.
    m_hw = std::max(m_hw, target);
    if (suspend)
    {
        // Cleared so that further calls leave the position where the suspend happened; CbResume
        // picks it up from there.
        m_running = false;
        ArmTimer(false);
        Log("suspend", "frames=%llu", static_cast<unsigned long long>(m_earlier + m_hw));
        snd_pcm_ioplug_set_state(&m_io, SND_PCM_STATE_SUSPENDED);
    }
    if (xrun)
    {
        m_running = false;
        ArmTimer(false);
        Log("xrun", "frames=%llu", static_cast<unsigned long long>(m_earlier + m_hw));
        snd_pcm_ioplug_set_state(&m_io, SND_PCM_STATE_XRUN);
    }
}

// Decides whether the application should wake up. Failed and suspended states count as ready,
// because a poll that slept through them would not let the application learn of the fault.
bool clTestDevice::Ready(uint64_t appl) const
{
    snd_pcm_state_t st = m_io.state;
    if (m_gone || st == SND_PCM_STATE_XRUN || st == SND_PCM_STATE_DISCONNECTED ||
        st == SND_PCM_STATE_SUSPENDED)
        return true;
    // While draining, ready means that all written frames are played, not that there is room for
    // more.
    if (st == SND_PCM_STATE_DRAINING)
        return m_hw >= appl;
    if (st != SND_PCM_STATE_PREPARED && st != SND_PCM_STATE_RUNNING)
        return false;
    // Playback has free space of hw + buffer - appl: 1000 + 4096 - 4000 = 1096 frames. Capture has
    // hw - appl frames to read. Both forms stop at 0 where the unsigned subtraction would wrap.
    uint64_t avail = m_playback ? m_hw + m_io.buffer_size - std::min<uint64_t>(appl, m_hw + m_io.buffer_size)
                                : (m_hw > appl ? m_hw - appl : 0);
    return avail >= m_availMin;
}

// The level descriptor is readable exactly while the application may go on, like a hardware
// PCM's; the timer only wakes the poll at period boundaries so that the level is looked at again.
void clTestDevice::UpdateLevel(uint64_t appl, bool tick)
{
    // appl is passed in because during a write ioplug's own pointer doesn't include the new frames
    // yet. A tick during a drain reports ready even with frames left, so that the waiting side
    // looks at the position again.
    SetLevel(Ready(appl) || (tick && m_io.state == SND_PCM_STATE_DRAINING));
}

void clTestDevice::SetLevel(bool ready)
{
    // Skipping equal levels keeps the eventfd counter at 0 or 1, so that a single read is enough
    // to clear it.
    if (ready == m_levelSet)
        return;
    uint64_t v = 1;
    ssize_t n = ready ? ::write(m_level.Get(), &v, sizeof v) : ::read(m_level.Get(), &v, sizeof v);
    // The mirror follows when the call worked. EAGAIN on a read means the counter was 0 already,
    // which is the level wanted.
    if (n == static_cast<ssize_t>(sizeof v) || (!ready && errno == EAGAIN))
        m_levelSet = ready;
}

void clTestDevice::ArmTimer(bool on)
{
    // All zeros disarm the timer. At unlimited pace it is left disarmed as well, since no period
    // boundary has to be waited for.
    itimerspec its{};
    if (on && !m_cfg.paceMax)
    {
        // Rounded up, so that a tick never comes before its period is complete.
        long double ns = static_cast<long double>(m_io.period_size) * 1e9L / (m_io.rate * m_cfg.speed);
        // 1024 frames at 48000 last 21333333.3 ns and give a tick of 21333334. The floor of 1000
        // ns limits how often very short periods or high speeds wake the poll.
        m_tickNs = std::max<int64_t>(1000, static_cast<int64_t>(ns) + 1);
        // An absolute time tied to m_t0. After a resume it may lie in the past, in which case the
        // timer fires at once.
        int64_t first = m_t0 + m_tickNs;
        its.it_value.tv_sec = first / 1'000'000'000;
        its.it_value.tv_nsec = first % 1'000'000'000;
        its.it_interval.tv_sec = m_tickNs / 1'000'000'000;
        its.it_interval.tv_nsec = m_tickNs % 1'000'000'000;
    }
    timerfd_settime(m_timer.Get(), TFD_TIMER_ABSTIME, &its, nullptr);
}

// True when the channels are plainly interleaved in one block. For 16-bit stereo that means a step
// of 32 bits, with channel 1 starting 16 bits after channel 0. Play and Record can then move whole
// frames without the scratch block.
bool clTestDevice::Contiguous(const snd_pcm_channel_area_t* areas) const
{
    const unsigned bits = m_sampleBytes * 8;
    if (areas[0].first % 8 || areas[0].step != bits * m_io.channels)
        return false;
    for (unsigned c = 1; c < m_io.channels; ++c)
        if (areas[c].addr != areas[0].addr || areas[c].first != areas[0].first + c * bits ||
            areas[c].step != areas[0].step)
            return false;
    return true;
}

// Offsets in ALSA areas are in bits, hence the division. It looks at the first channel alone, so
// the result stands for a whole frame only if Contiguous() holds.
uint8_t* clTestDevice::FrameAt(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t frame) const
{
    return static_cast<uint8_t*>(areas[0].addr) + (areas[0].first + frame * areas[0].step) / 8;
}

// Appends the frames to the output file. Without a configured output they are counted and dropped,
// and the result is still the full size.
snd_pcm_sframes_t clTestDevice::Play(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                     snd_pcm_uframes_t size)
{
    if (!m_cfg.output.empty() && !m_out.Valid())
    {
        // Opened at the first transfer, so a device that was opened but never written to creates
        // no file. Appending keeps what earlier opens wrote.
        m_out.Reset(::open(m_cfg.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!m_out.Valid())
        {
            SNDERR("%s: output %s: %s", m_name.c_str(), m_cfg.output.c_str(), std::strerror(errno));
            return -EIO;
        }
    }
    if (m_out.Valid())
    {
        if (Contiguous(areas))
        {
            if (!WriteAll(m_out.Get(), FrameAt(areas, offset), size * m_frameBytes))
                return -EIO;
        }
        else
        {
            // Gathers the samples channel by channel into interleaved order, in blocks: 10000
            // frames go out as 4096, 4096 and 1808.
            for (snd_pcm_uframes_t done = 0; done < size;)
            {
                snd_pcm_uframes_t n = std::min(kScratchFrames, size - done);
                uint8_t* dst = m_scratch.data();
                for (snd_pcm_uframes_t f = 0; f < n; ++f)
                    for (unsigned c = 0; c < m_io.channels; ++c, dst += m_sampleBytes)
                        std::memcpy(dst,
                                    static_cast<const uint8_t*>(areas[c].addr) +
                                        (areas[c].first + (offset + done + f) * areas[c].step) / 8,
                                    m_sampleBytes);
                if (!WriteAll(m_out.Get(), m_scratch.data(), n * m_frameBytes))
                    return -EIO;
                done += n;
            }
        }
    }
    // Reached when the whole request is out; a failed write returns earlier and leaves the count
    // alone.
    m_written += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

// Fills dst with the input file's frames from position pos and pads with silence. No configured
// input, the end of the file and a read error all lead to silence, not to an error.
void clTestDevice::ReadInput(uint64_t pos, uint8_t* dst, snd_pcm_uframes_t frames)
{
    size_t len = frames * m_frameBytes;
    size_t got = 0;
    if (m_in.Valid())
        while (got < len)
        {
            // pread takes the position with each call, so reading the same frames again gives the
            // same data and no file offset has to be kept.
            ssize_t n =
                ::pread(m_in.Get(), dst + got, len - got, static_cast<off_t>(pos * m_frameBytes + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    // Whole frames only: a short file's last partial frame is silence too.
    got -= got % m_frameBytes;
    // Silence depends on the format, since unsigned samples rest at a value other than 0. The
    // length is in samples, not bytes or frames.
    snd_pcm_format_set_silence(m_io.format, dst + got, (len - got) / m_sampleBytes);
}

// Capture data depends on the frame's position only: ioplug may fill the same mmap region more
// than once before the application reads it.
snd_pcm_sframes_t clTestDevice::Record(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                       snd_pcm_uframes_t size)
{
    uint64_t appl = Appl();
    uint64_t pos = appl;
    if (m_io.access == SND_PCM_ACCESS_MMAP_INTERLEAVED)
    {
        // With mmap, offset is a place in the ring buffer, so the frame's position is the next one
        // at or after appl that falls there. For a buffer of 1000, appl 2300 and offset 500 the
        // distance is (500 + 1000 - 300) % 1000 = 200, which gives 2500. In read/write access
        // offset belongs to the caller's own buffer and says nothing about the position.
        uint64_t bs = m_io.buffer_size;
        pos = appl + (offset + bs - appl % bs) % bs;
    }
    // The input file goes on across a prepare instead of starting over.
    pos += m_earlier;
    if (Contiguous(areas))
        ReadInput(pos, FrameAt(areas, offset), size);
    else
        for (snd_pcm_uframes_t done = 0; done < size;)
        {
            snd_pcm_uframes_t n = std::min(kScratchFrames, size - done);
            ReadInput(pos + done, m_scratch.data(), n);
            const uint8_t* src = m_scratch.data();
            // The reverse of the loop in Play: interleaved scratch data is spread to wherever each
            // channel lives.
            for (snd_pcm_uframes_t f = 0; f < n; ++f)
                for (unsigned c = 0; c < m_io.channels; ++c, src += m_sampleBytes)
                    std::memcpy(static_cast<uint8_t*>(areas[c].addr) +
                                    (areas[c].first + (offset + done + f) * areas[c].step) / 8,
                                src, m_sampleBytes);
            done += n;
        }
    return static_cast<snd_pcm_sframes_t>(size);
}

int clTestDevice::CbStart(snd_pcm_ioplug_t* io)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    if (int err = d->Gone(); err < 0)
        return err;
    d->m_running = true;
    // Must come before ArmTimer, which computes its first deadline from m_t0.
    d->m_t0 = NowNs();
    d->m_presentChecked = d->m_t0;
    d->ArmTimer(true);
    d->Log("start");
    d->UpdateLevel(d->Appl(), false);
    return 0;
}

int clTestDevice::CbStop(snd_pcm_ioplug_t* io)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    // Counts the frames up to this moment while the stream is still running. If this finds an
    // xrun, suspend or vanish, the log line for that event has already been written.
    d->Advance();
    // ioplug calls stop again on a drop after a drain or an xrun: one line per run.
    if (d->m_running)
        d->Log("stop", "frames=%llu", static_cast<unsigned long long>(d->m_hw));
    d->m_running = false;
    d->ArmTimer(false);
    return 0;
}

snd_pcm_sframes_t clTestDevice::CbPointer(snd_pcm_ioplug_t* io)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    d->Advance();
    // Advance() returns early for a device that is already gone, so the DISCONNECTED state is set
    // again here.
    if (d->m_gone)
        d->Gone();
    d->UpdateLevel(d->Appl(), false);
    // With BOUNDARY_WA the position wraps at the boundary, not at the buffer size.
    return static_cast<snd_pcm_sframes_t>(d->m_boundary ? d->m_hw % d->m_boundary : d->m_hw);
}

snd_pcm_sframes_t clTestDevice::CbTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    // Looks at the flag and not at the present file, which saves a stat per transfer; Advance()
    // and the other callbacks do that check.
    if (d->m_gone)
        return d->Gone();
    if (size == 0)
        return 0;
    snd_pcm_sframes_t r = d->m_playback ? d->Play(areas, offset, size) : d->Record(areas, offset, size);
    // The pointer doesn't include the frames just written, so r is added for playback. Otherwise
    // the level could still show room in a buffer that is now full.
    if (r > 0)
        d->UpdateLevel(d->m_playback ? d->Appl() + r : d->Appl(), false);
    return r;
}

int clTestDevice::CbClose(snd_pcm_ioplug_t* io)
{
    clTestDevice* d = Self(io);
    {
        // The inner scope releases the mutex before the delete, since the mutex is part of the
        // object.
        std::lock_guard g(d->m_lock);
        // Playback reports the frames it was given, capture the frames the device has recorded
        // over all runs.
        d->Log("close", "frames=%llu",
               static_cast<unsigned long long>(d->m_playback ? d->m_written : d->m_earlier + d->m_hw));
    }
    delete d;
    return 0;
}

int clTestDevice::CbHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    if (int err = d->Gone(); err < 0)
        return err;
    const char* fmt = snd_pcm_format_name(io->format);
    const char* acc = snd_pcm_access_name(io->access);
    // Each value is allowed by itself at this point; the refuse rules turn down particular
    // combinations, such as one format at one rate.
    if (d->m_cfg.Refused(io->format, io->rate, io->channels))
    {
        d->Log("hw_params", "access=%s format=%s rate=%u channels=%u period=%lu buffer=%lu error=EINVAL", acc,
               fmt, io->rate, io->channels, io->period_size, io->buffer_size);
        return -EINVAL;
    }
    d->m_sampleBytes = static_cast<unsigned>(snd_pcm_format_physical_width(io->format) / 8);
    d->m_frameBytes = d->m_sampleBytes * io->channels;
    // alsa-lib's own rule, until sw_params tells us.
    snd_pcm_uframes_t b = io->buffer_size;
    // Doubling keeps the boundary a multiple of the buffer size, so a wrap doesn't disturb the
    // place in the ring buffer. With a 64-bit long, a buffer of 4096 ends at 2^62.
    while (b * 2 <= static_cast<snd_pcm_uframes_t>(LONG_MAX) - io->buffer_size)
        b *= 2;
    d->m_boundary = b;
    // Until sw_params says otherwise, the application is woken for one period, and the stream
    // stops when the buffer has run empty or, for capture, full.
    d->m_availMin = io->period_size;
    d->m_stopThreshold = io->buffer_size;
    // Play and Record write up to kScratchFrames frames here without a check of their own, so the
    // size has to follow each change of the frame size.
    d->m_scratch.assign(kScratchFrames * d->m_frameBytes, 0);
    d->Log("hw_params", "access=%s format=%s rate=%u channels=%u period=%lu buffer=%lu", acc, fmt, io->rate,
           io->channels, io->period_size, io->buffer_size);
    return 0;
}

// A value that can't be read leaves the one from hw_params. An avail_min of 0 becomes 1, because
// with 0 the level would show ready even with no room or data.
int clTestDevice::CbSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    snd_pcm_uframes_t v;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
        d->m_availMin = std::max<snd_pcm_uframes_t>(1, v);
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) == 0)
        d->m_stopThreshold = v;
    if (snd_pcm_sw_params_get_boundary(params, &v) == 0 && v)
        d->m_boundary = v;
    return 0;
}

int clTestDevice::CbPrepare(snd_pcm_ioplug_t* io)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    if (int err = d->Gone(); err < 0)
        return err;
    d->m_running = false;
    d->ArmTimer(false);
    // Faults and the input position count from open, so the finished run has to be added before
    // m_hw is cleared.
    d->m_earlier += d->m_hw;
    d->m_hw = 0;
    d->Log("prepare");
    // ioplug sets PREPARED only after this returns: an empty playback buffer can be written at once.
    d->SetLevel(d->m_playback && d->m_availMin <= io->buffer_size);
    return 0;
}

// Like hardware that can resume: the stream goes on where it stopped, its clock shifted by the pause.
int clTestDevice::CbResume(snd_pcm_ioplug_t* io)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    if (int err = d->Gone(); err < 0)
        return err;
    // Nothing to resume, so the running clock is left alone and the call succeeds.
    if (io->state != SND_PCM_STATE_SUSPENDED)
        return 0;
    // Puts the start back by the time the played frames took: 4800 frames at 48000 and speed 1 set
    // m_t0 to 100 ms ago. Advance() then arrives at 4800 again and not at a position that includes
    // the pause.
    d->m_t0 = NowNs() -
              static_cast<int64_t>(static_cast<long double>(d->m_hw) * 1e9L / (io->rate * d->m_cfg.speed));
    d->m_running = true;
    d->ArmTimer(true);
    d->Log("resume");
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    d->UpdateLevel(d->Appl(), false);
    return 0;
}

int clTestDevice::CbPollCount(snd_pcm_ioplug_t*)
{
    // Has to match the number of entries CbPollDescriptors fills in: the level and the timer.
    return 2;
}

int clTestDevice::CbPollDescriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned space)
{
    clTestDevice* d = Self(io);
    if (space < 2)
        return -EINVAL;
    std::lock_guard g(d->m_lock);
    pfd[0] = {d->m_level.Get(), POLLIN, 0};
    pfd[1] = {d->m_timer.Get(), POLLIN, 0};
    // Brings the level up to date before the application sleeps on it; a stale one could make it
    // wait for room that is already there.
    d->Advance();
    d->UpdateLevel(d->Appl(), false);
    return 2;
}

int clTestDevice::CbPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned nfds,
                                unsigned short* revents)
{
    clTestDevice* d = Self(io);
    std::lock_guard g(d->m_lock);
    bool tick = false;
    // The timer is found by its descriptor, not by its place in the array. Reading it clears the
    // expiry; left unread, it would stay readable and each poll would return at once.
    for (unsigned i = 0; i < nfds; ++i)
        if (pfd[i].fd == d->m_timer.Get() && (pfd[i].revents & POLLIN))
        {
            uint64_t n;
            tick = ::read(d->m_timer.Get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n);
        }
    d->Advance();
    d->UpdateLevel(d->Appl(), tick);
    snd_pcm_state_t st = io->state;
    // A stream that can't go on is reported as an error, which is tested before the level because
    // Ready() raises the level for these states too.
    if (d->m_gone || st == SND_PCM_STATE_XRUN || st == SND_PCM_STATE_DISCONNECTED ||
        st == SND_PCM_STATE_SUSPENDED)
        *revents = POLLERR;
    else if (d->m_levelSet)
        *revents = d->m_playback ? POLLOUT : POLLIN;
    else
        *revents = 0;
    return 0;
}
} // namespace

#pragma GCC visibility push(default)
extern "C"
{
    // The macro declares the entry point that ALSA calls and supplies the arguments used below,
    // such as conf, name, stream, mode and pcmp.
    SND_PCM_PLUGIN_DEFINE_FUNC(orvane_test)
    {
        (void)root;
        sDeviceConfig cfg;
        std::string error;
        if (ParseDeviceConfig(conf, cfg, error) < 0)
        {
            SNDERR("%s: %s", name ? name : "orvane_test", error.c_str());
            return -EINVAL;
        }
        // Owned here until the PCM takes over; if Open() fails before the PCM exists, the
        // unique_ptr deletes the object.
        auto dev = std::make_unique<clTestDevice>(name ? name : "orvane_test", std::move(cfg), stream);
        int err = dev->Open(mode);
        if (err < 0)
        {
            // Once ioplug holds the object, its close has deleted it already.
            if (dev->Pcm())
            {
                // Fetched before release(), after which dev no longer points to the object.
                snd_pcm_t* pcm = dev->Pcm();
                dev.release();
                snd_pcm_close(pcm);
            }
            return err;
        }
        *pcmp = dev->Pcm();
        // From here on the object belongs to the PCM, and snd_pcm_close deletes it through
        // CbClose.
        dev.release();
        return 0;
    }
    // Exports the version symbol that alsa-lib looks for when it loads the plugin.
    SND_PCM_PLUGIN_SYMBOL(orvane_test);
}
#pragma GCC visibility pop
