"""The WASAPI engine end to end: the daemon with ORVANE_BACKEND=wasapi on virtual endpoints
(tests/fixtures/wasapi-*.xml), driven through the host tool.

Playback endpoints record what they receive, raw in their own container, to files in the daemon's
working directory; capture endpoints produce generated signals that the tests compute the same way.
"""

import math
import random
import struct
import threading
import time
from pathlib import Path

import pytest

import orvane_host as oh
from conftest import wait_size

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
EXECUTE = "virtual clWinEngine::Execute"


def wasapi(daemon, hardware, config=None):
    env = {"ORVANE_BACKEND": "wasapi", "ORVANE_VIRTUAL_HW": str(FIXTURES / hardware)}
    if config:
        env["ORVANE_CONFIG"] = str(FIXTURES / config)
    return daemon(env=env)


def session(keydir, features=None):
    return oh.Session("127.0.0.1", keys=str(keydir), features=features, timeout=15.0)


def lines_after(ep, text, count=1):
    """The log lines (marker, text) after the count-th line whose text ends with `text`."""
    lines = ep.lines()
    seen = 0
    for i, (_, t) in enumerate(lines):
        if t.endswith(text):
            seen += 1
            if seen == count:
                return lines[i + 1:]
    return []


# ---------------------------------------------------------------- listing and formats

DAC = "{0.0.0.00000000}.{dac}"
LISTED = [
    {"id": "", "description": "Default endpoint"},
    # Known only by its matching device id: usbid from it, no model.
    {"id": "{0.0.0.00000000}.{bt}", "description": "Headphones (BT)", "usbid": "05ac:0001"},
    {"id": DAC, "description": "Speakers (Orvane USB DAC)", "usbid": "20b1:3008",
     "manufacturer": "Orvane Audio", "model": "Orvane USB DAC 384"},
    # The composite device is identified by its parent, not by its audio function.
    {"id": "{0.0.0.00000000}.{headset}", "description": "Headphones (Orvane Headset)", "usbid": "046d:0a44",
     "manufacturer": "Logi", "model": "Headset H1"},
    # No USB anywhere: the adapter's name is the model.
    {"id": "{0.0.0.00000000}.{onboard}", "description": "Digital Output (Onboard)", "model": "Realtek HD Audio"},
]


def test_getdevices_shows_usb_identities_only_in_sealed_sessions(daemon, keydir):
    ep = wasapi(daemon, "wasapi-endpoints.xml")
    with session(keydir, features=1) as s:
        assert s.devices("output") == LISTED
        assert s.devices("input") == [{"id": "", "description": "Default endpoint"},
                                      {"id": "{0.0.1.00000000}.{line}", "description": "Line In (Orvane USB DAC)"}]
    with session(keydir) as s:
        assert s.devices("output") == [{"id": d["id"], "description": d["description"]} for d in LISTED]
    ep.wait_line("create wasapi engine", marker=" ", exact=True)
    ep.wait_line("WASAPI output found endpoints:", marker=" ", exact=True)
    ep.wait_line("\t'Speakers (Orvane USB DAC)' (0) - Orvane Audio Orvane USB DAC 384 [20b1:3008]", exact=True)


def format_tuples(formats):
    return [(int(f["rate"]), int(f["bits"]), int(f["channels"]), f["dsd"]) for f in formats]


def test_getformats_answers_what_the_endpoint_accepts_in_probe_order(daemon, keydir):
    wasapi(daemon, "wasapi-endpoints.xml")
    with session(keydir) as s:
        s.initialize(device=DAC)
        f = s.formats()
        # A speaker endpoint: (32, 24) after (32, 32), rates ascending in each, 16 bits last.
        assert format_tuples(f["formats"]) == [(44100, 32, 2, "0"), (96000, 32, 2, "0"), (44100, 24, 2, "0"),
                                               (96000, 24, 2, "0"), (48000, 16, 2, "0")]
        assert f["initial_format"]["bits"] == "32"
        # A digital output never probes (32, 32).
        s.initialize(device="{0.0.0.00000000}.{onboard}")
        assert format_tuples(s.formats()["formats"]) == [(48000, 24, 2, "0")]
        # Capture adds the DSD rate carried as DoP in each PCM format of 125 kHz or more.
        s.initialize(device="{0.0.1.00000000}.{line}", direction="input")
        assert format_tuples(s.formats()["formats"]) == [(96000, 24, 2, "0"), (176400, 24, 2, "0"),
                                                         (2822400, 1, 2, "1")]


# ---------------------------------------------------------------- playback

def source_pcm(bits, frames, channels, seed):
    """Random samples whose top 16 bits are never zero, as little-endian PCM of `bits` bits."""
    rng = random.Random(seed)
    out = bytearray()
    for _ in range(frames * channels):
        v = rng.choice((-1, 1)) * rng.randint(1, 32767)
        if bits == 16:
            out += struct.pack("<h", v)
        elif bits == 24:
            out += ((v << 8) | rng.randint(0, 255)).to_bytes(3, "little", signed=True)
        else:
            out += struct.pack("<i", (v << 16) | rng.randint(0, 65535))
    return bytes(out)


def narrowed(samples, container):
    """What a device container holds of left-aligned 32-bit samples: their top bytes."""
    keep = container // 8
    return b"".join(struct.pack("<i", v)[4 - keep:] for v in samples)


def play_and_record(ep, keydir, device, rate, bits, channels, data, stream, record, expected_bytes,
                    netbuftime=0.5, block=38400):
    with session(keydir) as s:
        s.initialize(device=device)
        s.start(rate=rate, bits=bits, channels=channels, netbuftime=netbuftime, stream=stream)
        stats = s.play(oh.blocks_of(data, block))
        assert stats["rate_changes"] == []
        recorded = wait_size(ep.workdir / record, expected_bytes)
        assert s.stop().get("result") == "1"
    return recorded


@pytest.mark.parametrize("bits,endpoint,container,line", [
    (16, "dac16", 16, None), (24, "dac24", 24, None), (32, "dac2432", 32, None),
    (32, "dac16", 16, None), (24, "dac2432", 32, None),
    # Refused as not aligned: a new client with the period of 512 frames.
    (24, "dacalign", 32, "WASAPI output buffer size not aligned, trying 512 frames (106667 x 100 ns)"),
])
def test_pcm_reaches_the_device_narrowed_and_complete(daemon, keydir, bits, endpoint, container, line):
    ep = wasapi(daemon, "wasapi-play.xml")
    # Not a whole number of the device's 480-frame buffers: the tail must arrive too.
    source = source_pcm(bits, 48000 + 217, 2, seed=bits * 100 + container)
    samples = oh.pcm_to_i32(source, bits)
    expected = narrowed(samples, container)
    recorded = play_and_record(ep, keydir, endpoint, 48000, bits, 2, oh.i32_bytes(samples), "pcm",
                               f"rec-{endpoint}.raw", len(expected))
    # From the first sample on, in order, nothing missing or repeated; then the silence of an empty queue.
    assert recorded[:len(expected)] == expected
    assert recorded[len(expected):].count(0) == len(recorded) - len(expected)
    ep.wait_line(f"WASAPI output initialize audio device using 48000/{container if container != 32 else 24} "
                 f"({container}), 2 channels", exact=True)
    if line:
        ep.wait_line(line, marker=" ", exact=True)
    assert not ep.find("", marker="#")


def test_stream_shorter_than_the_queue_is_played(daemon, keydir):
    ep = wasapi(daemon, "wasapi-play.xml")
    samples = oh.pcm_to_i32(source_pcm(32, 4800 + 217, 2, seed=5), 32)  # 0.1 s into a queue of 0.5 s
    expected = narrowed(samples, 32)
    recorded = play_and_record(ep, keydir, "dac2432", 48000, 32, 2, oh.i32_bytes(samples), "pcm",
                               "rec-dac2432.raw", len(expected))
    assert recorded[:len(expected)] == expected


# Per stereo frame of four bytes, the offsets of (channel, earlier/later): "dop" sends the earlier
# bytes of both channels, then the later ones; "dop2" each channel's pair together.
@pytest.mark.parametrize("stream,markers,offsets", [
    ("dop", (0x05, 0xFA), ((0, 2), (1, 3))),
    ("dop2", (0x06, 0xF9), ((0, 1), (2, 3))),
])
def test_dop_alternates_markers_frame_by_frame_around_the_dsd_bytes(daemon, keydir, stream, markers, offsets):
    ep = wasapi(daemon, "wasapi-play.xml")
    rng = random.Random(7)
    channels, frames = 2, 88200 + 333  # DoP frames at 176.4 kHz: 0.5 s of DSD64 and a partial buffer
    dsd = bytes(rng.randrange(256) for _ in range(2 * frames * channels))
    recorded = play_and_record(ep, keydir, "dop", 176400, 32, channels, dsd, stream, "rec-dop.raw",
                               4 * frames * channels, netbuftime=0.2, block=14112)
    words = struct.unpack(f"<{frames * channels}I", recorded[:4 * frames * channels])
    for k in range(frames):
        marker = markers[k % 2]
        for c in range(channels):
            earlier, later = (dsd[4 * k + offset] for offset in offsets[c])
            assert words[k * channels + c] == marker << 24 | earlier << 16 | later << 8, (k, c)
    assert recorded[4 * frames * channels:].count(0) == len(recorded) - 4 * frames * channels


def test_dual_wire_puts_each_stream_channel_on_two_device_channels(daemon, keydir):
    ep = wasapi(daemon, "wasapi-play.xml", config="wasapi-dualwire.xml")
    rng = random.Random(11)
    frames = 57600 + 94  # stream frames at 96 kHz, the last device buffer partial
    samples = [rng.randint(-2 ** 31, 2 ** 31 - 1) | 0x100 for _ in range(2 * frames)]
    recorded = play_and_record(ep, keydir, "Dual wire DAC", 96000, 32, 2, oh.i32_bytes(samples), "pcm",
                               "rec-dw.raw", 4 * 2 * frames, netbuftime=0.2)
    device = struct.unpack(f"<{2 * frames}i", recorded[:8 * frames])
    for k in range(frames // 2):
        # Stream frames 2k and 2k + 1 of channel c go to device channels 2c and 2c + 1 of device frame k.
        assert device[4 * k:4 * k + 4] == (samples[4 * k], samples[4 * k + 2], samples[4 * k + 1],
                                           samples[4 * k + 3]), k
    ep.wait_line("WASAPI output dual wire mode enabled", exact=True)
    ep.wait_line("WASAPI output set sampling rate: 96000 (48000)", exact=True)


def test_stalled_device_is_stopped_by_the_host_within_a_second(daemon, keydir):
    ep = wasapi(daemon, "wasapi-play.xml")
    with session(keydir) as s:
        s.initialize(device="stall")
        s.start(rate=48000, bits=32, channels=2, netbuftime=0.1, stream="pcm")
        # Less than the device plays before its stall: no push is left waiting on it.
        s.play(oh.blocks_of(bytes(8) * 9600, 9600))
        ep.wait_line("WASAPI output engine stalled...", marker="-", exact=True)
        begin = time.monotonic()
        assert s.stop().get("result") == "1"
        assert time.monotonic() - begin < 1.2
        ep.wait_line("WASAPI output engine stopped", marker="-", exact=True, timeout=1.0)
        assert s.keepalive().get("result") == "1"
    assert not ep.find("", marker="#")


def test_refused_exclusive_stream_reports_every_candidate_and_ends_the_push_at_once(daemon, keydir):
    ep = wasapi(daemon, "wasapi-play.xml")
    with session(keydir) as s:
        s.initialize(device="refuse")
        s.start(rate=48000, bits=32, channels=2, netbuftime=0.05, stream="pcm")
        block = bytes(8) * 1200
        for _ in range(3):  # two fill the queue, the third starts the device, which refuses
            s.send_block(block)
        begin = time.monotonic()
        ep.wait_line("audio data receive error: clWinEngine::StartAudioClient(): no formats available",
                     marker="!", exact=True, timeout=5.0)
        assert time.monotonic() - begin < 1.5
        assert s.keepalive().get("result") == "1"
    assert len(ep.find("WASAPI output failed, trying another format (if available)", marker="#",
                       exact=True)) == 2
    reports = [t for m, t in ep.lines() if m == "#" and EXECUTE in t]
    assert reports == [f"WASAPI output {EXECUTE}: clWinEngine::StartAudioClient(): no formats available"]
    assert not ep.find("push to queue timed out!")


def test_a_session_right_after_the_last_one_plays_on_the_released_endpoint(daemon, keydir):
    ep = wasapi(daemon, "wasapi-play.xml")
    data = bytes(8) * 14400  # 0.3 s, more than the queue holds
    for _ in range(2):
        begin = time.monotonic()
        # The host ends its session as soon as its stream is sent: the next one starts while the
        # daemon is still closing the last.
        with session(keydir) as s:
            s.initialize(device="dac2432")
            s.start(rate=48000, bits=32, channels=2, netbuftime=0.1, stream="pcm")
            s.play(oh.blocks_of(data, 19200))
        assert time.monotonic() - begin < 5.0
    ep.wait_line("WASAPI output engine stopped", marker="-", exact=True, count=2)
    assert len(ep.find("WASAPI output engine starting at: 48000", exact=True)) == 2
    assert not ep.find("", marker="#")


def test_a_second_host_on_a_busy_endpoint_is_refused_and_the_first_plays_on(daemon, keydir):
    ep = wasapi(daemon, "wasapi-play.xml")
    first = session(keydir)
    first.initialize(device="dac16")
    first.start(rate=48000, bits=32, channels=2, netbuftime=0.1, stream="pcm")
    block = bytes(8) * 2400
    for _ in range(3):  # the device runs
        first.send_block(block)
    result = {}

    def play_on():
        try:
            for _ in range(60):  # 3 s of audio, 1.5 s at the endpoint's speed
                first.send_block(block)
            first.end_stream()
            result["ok"] = True
        except Exception as e:  # reported by the assertion below
            result["error"] = e

    player = threading.Thread(target=play_on)
    player.start()
    try:
        with session(keydir) as second:
            second.initialize(device="dac16")
            second.start(rate=48000, bits=32, channels=2, netbuftime=0.05, stream="pcm")
            for _ in range(3):  # two fill the queue, the third starts the device
                second.send_block(bytes(8) * 1200)
            ep.wait_line("audio data receive error: clWinEngine::StartAudioClient(): device in use by another "
                         "stream", marker="!", exact=True, timeout=5.0)
            assert second.keepalive().get("result") == "1"
    finally:
        player.join(20)
    assert result.get("ok"), result
    first.close()
    reports = [t for m, t in ep.lines() if m == "#"]
    assert reports == [f"WASAPI output {EXECUTE}: clWinEngine::StartAudioClient(): device in use by another stream"]


# ---------------------------------------------------------------- capture

def sine(n, amplitude=0.5, freq=997.0, rate=48000):
    """The virtual source's sine sample n, left-aligned 32 bits."""
    d = amplitude * math.sin(2.0 * math.pi * freq * n / rate) * 2147483648.0
    return max(-2 ** 31, min(2 ** 31 - 1, int(d)))


def float_sine(n):
    """The sine sample n as a float mix carries it, back in 32 bits."""
    return int(struct.unpack("<f", struct.pack("<f", sine(n) / 2147483648.0))[0] * 2147483648.0)


def capture(s, requests, n, bytes_per_unit=4):
    blocks = [s.request(n, bytes_per_unit) for _ in range(requests)]
    s.end_input()
    return blocks


def test_24_bit_microphone_sine_reaches_the_host_sample_for_sample(daemon, keydir):
    ep = wasapi(daemon, "wasapi-capture.xml")
    with session(keydir) as s:
        s.initialize(device="mic24", direction="input", channels=1)
        s.start(rate=48000, bits=24, channels=1, netbuftime=2.0, stream="pcm")
        blocks = capture(s, 10, 4800)
        assert s.stop().get("result") == "1"
    got = struct.unpack("<48000i", b"".join(b.data for b in blocks))
    assert [b.status for b in blocks] == [0] * 10
    # The converter's 24 bits in the top three bytes, the low byte zero.
    assert list(got) == [sine(n) & ~0xFF for n in range(48000)]
    ep.wait_line("WASAPI input initialize audio device using 48000/24 (24), 1 channels", exact=True)


def test_request_larger_than_the_input_queue_is_served_whole(daemon, keydir):
    wasapi(daemon, "wasapi-capture.xml")
    with session(keydir) as s:
        s.initialize(device="mic24", direction="input", channels=1)
        # A queue of 4800 frames; the request is ten times that.
        s.start(rate=48000, bits=24, channels=1, netbuftime=0.1, stream="pcm")
        [block] = capture(s, 1, 48000)
        assert s.keepalive().get("result") == "1"
    assert block.status == 0
    assert list(struct.unpack("<48000i", block.data)) == [sine(n) & ~0xFF for n in range(48000)]


def test_shared_mode_float_mix_format_is_captured(daemon, keydir):
    ep = wasapi(daemon, "wasapi-capture.xml")
    with session(keydir) as s:
        s.initialize(device="mixfloat", direction="input")
        s.start(rate=48000, bits=32, channels=2, netbuftime=2.0, stream="pcm")
        blocks = capture(s, 5, 9600)
    got = struct.unpack("<48000i", b"".join(b.data for b in blocks))
    assert list(got) == [float_sine(n) for n in range(24000) for _ in range(2)]
    ep.wait_line("WASAPI input no formats available - trying shared mode", marker="?", exact=True)
    ep.wait_line("WASAPI input mix format: 48000/32/2", exact=True)
    ep.wait_line("WASAPI input engine started at 48 kHz / 32 bits / 2 channels, 480 frames buffer (2/2 channels)",
                 exact=True)


def test_mono_mix_captured_in_stereo_with_a_silent_stretch(daemon, keydir):
    ep = wasapi(daemon, "wasapi-capture.xml")
    with session(keydir) as s:
        s.initialize(device="monomix", direction="input", channels=2)
        s.start(rate=48000, bits=32, channels=2, netbuftime=2.0, stream="pcm")
        blocks = capture(s, 3, 9600)
    # The mix took a stereo record only because its sizes and mask were made to fit two channels; the
    # packets flagged silent arrive as silence, not as the noise in their buffers.
    got = struct.unpack("<28800i", b"".join(b.data for b in blocks))
    assert list(got) == [0 if 4800 <= n < 9600 else float_sine(n) for n in range(14400) for _ in range(2)]
    ep.wait_line("WASAPI input mix format: 48000/32/1", exact=True)
    assert not ep.find(f"WASAPI input {EXECUTE}", marker="#")


def test_dsd_capture_of_dop_reaches_the_host_as_the_dsd_bytes(daemon, keydir):
    wasapi(daemon, "wasapi-capture.xml")
    pattern = bytes.fromhex("0123456789ABCD")
    with session(keydir) as s:
        s.initialize(device="dsdin", direction="input")
        s.start(rate=2822400, bits=1, channels=2, netbuftime=1.0, stream="dsd")
        blocks = capture(s, 8, 7000, bytes_per_unit=1)
    assert [b.status for b in blocks] == [0] * 8
    data = b"".join(b.data for b in blocks)
    assert data == b"".join(bytes([pattern[j % 7]]) * 2 for j in range(len(data) // 2))


def test_dsd_capture_of_plain_pcm_announces_the_device_rate_once_and_sends_idle_pattern(daemon, keydir):
    wasapi(daemon, "wasapi-capture.xml")
    with session(keydir) as s:
        s.initialize(device="pcmin", direction="input")
        s.start(rate=2822400, bits=1, channels=2, netbuftime=1.0, stream="dsd")
        blocks = []
        for _ in range(40):
            blocks.append(s.request(2000, 1))
            if len(blocks) >= 2 and blocks[-2].status:
                break
        s.end_input()
    statuses = [b.status for b in blocks]
    assert 176400 in statuses, statuses
    i = statuses.index(176400)
    # The announcement comes once; the reply right after it is plain again.
    assert statuses[i + 1] == 0 and set(statuses[:i]) <= {0}
    assert all(b.data == b"\xaa" * 2000 for b in blocks)


def test_capture_stall_is_logged_and_the_stream_goes_on_unbroken(daemon, keydir):
    ep = wasapi(daemon, "wasapi-capture.xml")
    with session(keydir) as s:
        s.initialize(device="stallin", direction="input")
        s.start(rate=48000, bits=32, channels=2, netbuftime=2.0, stream="pcm")
        # 1.5 s of the device's clock: it stalls after 0.5 s for 3 s of its clock.
        blocks = capture(s, 15, 9600)
    ep.wait_line("WASAPI input engine stalled...", marker="-", exact=True)
    got = struct.unpack("<144000i", b"".join(b.data for b in blocks))
    assert list(got[0::2]) == [sine(n) for n in range(72000)]
    assert got[0::2] == got[1::2]


def test_vanished_capture_endpoint_ends_the_stream_at_once_and_refuses_the_next(daemon, keydir):
    ep = wasapi(daemon, "wasapi-capture.xml")
    with session(keydir) as s:
        s.initialize(device="vanishin", direction="input")
        s.start(rate=48000, bits=32, channels=2, netbuftime=2.0, stream="pcm")
        # Gone with its first period: it never signals. The engine finds it gone and ends the stream.
        ep.wait_line("WASAPI input engine stopped", marker="-", exact=True, timeout=2.0)
        # The host's next pull ends at once instead of after the transfer time-out: silence.
        begin = time.monotonic()
        block = s.request(9600)
        assert time.monotonic() - begin < 1.0
        assert block.data == bytes(4 * 9600)
        s.end_input()
        assert s.stop().get("result") == "1"
        # The next stream cannot open it: its start is refused.
        reply = s.command("start", check=False, rate=48000, bits=32, channels=2, netbuftime=2.0)
        assert reply.get("result") == "0"
        assert reply.get("error").startswith("clWinEngine::InitAudioBase(): IMMDeviceEnumerator::GetDevice()")
    reports = [t for m, t in ep.lines() if m == "#" and EXECUTE in t]
    assert reports[0] == f"WASAPI input {EXECUTE}: clWinEngine::Execute(): endpoint vanished"
    assert len(reports) == 2 and reports[1].startswith(
        f"WASAPI input {EXECUTE}: clWinEngine::InitAudioBase(): IMMDeviceEnumerator::GetDevice()")
    assert not ep.find("WASAPI input engine stalled...")


def test_device_a_host_names_is_logged_cut(daemon, keydir):
    ep = wasapi(daemon, "wasapi-endpoints.xml")
    asked = "{" + "g" * 5000 + "}"
    with session(keydir) as s:
        reply = s.command("initialize", check=False, device=asked, direction="output")
        assert reply.get("result") == "0"
    [(_, line)] = ep.wait_line("WASAPI output open audio endpoint GUID: {ggg")
    assert line.endswith(f"... [cut, {len(asked)} bytes]") and len(line) < 400
    assert all(len(t) < 400 for _, t in ep.lines())


def test_host_tool_play_leaves_the_queue_time_to_play_out(daemon, keydir):
    # A whole stream fits the queue: the device starts only at its end, and a host that closed the
    # session at once would cut all of it.
    import subprocess
    import sys
    ep = wasapi(daemon, "wasapi-play.xml")
    cli = [sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
           str(Path(__file__).resolve().parents[2] / "tools" / "orvane-host")]
    r = subprocess.run([*cli, "--keys", str(keydir), "--timeout", "10", "play", "--device", "dac2432",
                        "--rate", "48000", "--channels", "2", "--seconds", "0.3",
                        "--netbuftime", "1"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    # 0.3 s of a 1 kHz sine, then the silence of the queue running dry: the last frame with sound is
    # the stream's last (a 1 kHz sine at 48 kHz is 0 only every 24th frame).
    recorded = (ep.workdir / "rec-dac2432.raw").read_bytes()
    frames = [recorded[i:i + 8] for i in range(0, len(recorded) - len(recorded) % 8, 8)]
    sounding = [k for k, f in enumerate(frames) if f != bytes(8)]
    assert sounding and sounding[-1] == 14400 - 1
