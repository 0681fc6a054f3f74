"""The ASIO engine through the host tool, against virtual ASIO drivers (tests/fixtures/asio-*.xml).

Playback drivers record what they receive, raw, in the daemon's working directory, so a test can
compare it bit for bit with what the host sent. Drivers run at a speed factor. Streams here end with a
partial buffer half, which must reach the driver too.
"""

import array
import random
import re
import struct
import time
from pathlib import Path

import pytest

import orvane_host as oh
from conftest import needs_backend

pytestmark = needs_backend("asio")

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
TYPES = FIXTURES / "asio-types.xml"
STREAMS = FIXTURES / "asio-streams.xml"
EVENTS = FIXTURES / "asio-events.xml"


def asio_daemon(daemon, hw, backend="asio", config=None, **env):
    # KORALEN_TRACE logs underruns: the end of a played stream.
    full = {"ORVANE_VIRTUAL_HW": hw, "ORVANE_BACKEND": backend, "KORALEN_TRACE": "1"}
    if config is not None:
        full["ORVANE_CONFIG"] = config
    full.update(env)
    return daemon(env=full)


def write_config(tmp_path, body):
    path = tmp_path / "orvane.xml"
    path.write_text(f'<?xml version="1.0" encoding="utf-8"?><orvane>{body}</orvane>')
    return path


def session(keydir, **kw):
    return oh.Session("127.0.0.1", keys=str(keydir), timeout=15.0, **kw)


def samples_with_extremes(frames, channels, seed=1):
    """Interleaved 32-bit samples: the extremes first, then every bit pattern at random."""
    rnd = random.Random(seed)
    fixed = [-(1 << 31), (1 << 31) - 1, 0, -1, 0x00000100, -0x100]
    out = fixed * channels
    while len(out) < frames * channels:
        out.append(rnd.randrange(-(1 << 31), 1 << 31))
    return out[: frames * channels]


def stream_blocks(s, data, block_bytes):
    """Sends data in blocks (the session is in streaming mode) and leaves streaming mode."""
    stats = []
    for i in range(0, len(data), block_bytes):
        stats.append(s.send_block(data[i:i + block_bytes]))
    s.end_stream()
    return stats


def stop_and_read(s, d, name, queue="PCM"):
    """Waits until the driver has played the queue dry (the daemon runs with KORALEN_TRACE), stops
    the stream (which completes the recording) and returns the recording."""
    d.wait_line(f"ASIO output {queue} output queue underrun", marker="?", exact=True)
    s.stop()
    d.wait_line("ASIO output engine stopped", marker="-")
    return (d.workdir / name).read_bytes()


# ------------------------------------------------------------------------------------------------
# Bit for bit

PCM_TYPES = {
    "Int16MSB": lambda v: struct.pack(">h", v >> 16),
    "Int24LSB": lambda v: struct.pack("<i", v)[1:],
    "Int32LSB": lambda v: struct.pack("<i", v),
    "Int32LSB24": lambda v: struct.pack("<i", v >> 8),
    "Float32LSB": lambda v: struct.pack("<f", v / 2.0 ** 31),
}


@pytest.mark.parametrize("driver", sorted(PCM_TYPES))
def test_pcm_reaches_the_driver_in_its_sample_type(daemon, keydir, driver):
    d = asio_daemon(daemon, TYPES)
    # More than the second of queue, and a last half of 287 of its 512 frames.
    frames = 96 * 512 + 287
    samples = samples_with_extremes(frames, 2)
    with session(keydir) as s:
        s.initialize(device=driver, channels=2)
        reply = s.start(rate=44100, bits=32, channels=2, netbuftime=1.0)
        assert reply.get("rate") == "44100"
        stream_blocks(s, oh.i32_bytes(samples), 1024 * 8)
        raw = stop_and_read(s, d, f"{driver}.raw")
    convert = PCM_TYPES[driver]
    expected = b"".join(convert(v) for v in samples)
    at = raw.find(expected)
    assert at >= 0, f"{driver}: the stream is not in the recording"
    assert at % (2 * len(convert(0))) == 0
    d.wait_line("ASIO output using ASIO buffer size: 512", exact=True)


def dsd_bytes(frames, channels, seed=2):
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(frames * channels))


def bit_reversed(b):
    return int(f"{b:08b}"[::-1], 2)


def ner8_stereo(data):
    """Two channels of engine bytes as NER8: one driver byte (0x00/0xFF) per sample and channel."""
    expand = [bytes(0xFF if (b >> (7 - bit)) & 1 else 0x00 for bit in range(8)) for b in range(256)]
    pairs = [bytes(x for two in zip(expand[a], expand[b]) for x in two) for a in range(256) for b in range(256)]
    return b"".join(pairs[data[k] << 8 | data[k + 1]] for k in range(0, len(data), 2))


ONE_BIT = {
    "MSB1": lambda data: data,
    "LSB1": lambda data: bytes(bit_reversed(b) for b in data),
    "NER8": ner8_stereo,
}


@pytest.mark.parametrize("driver", sorted(ONE_BIT))
def test_native_dsd_reaches_the_driver_in_its_one_bit_layout(daemon, keydir, driver):
    d = asio_daemon(daemon, TYPES)
    # 1654 halves of 256 bytes per channel (buffer size 2048 samples): more than the queue; then
    # 100 bytes of one more.
    data = dsd_bytes(1654 * 256 + 100, 2)
    with session(keydir) as s:
        s.initialize(device=driver, channels=2)
        reply = s.start(rate=2822400, bits=1, channels=2, stream="dsd", netbuftime=1.0)
        assert (reply.get("rate"), reply.get("bits"), reply.get("dsd")) == ("2822400", "1", "1")
        stream_blocks(s, data, 8192)
        raw = stop_and_read(s, d, f"{driver}.raw", "SDM")
    assert raw.find(ONE_BIT[driver](data)) >= 0
    d.wait_line("ASIO output format set to DSD", exact=True)
    d.wait_line(f"ASIO output DSD format {driver}", exact=True)


@pytest.mark.parametrize("driver", sorted(ONE_BIT))
def test_native_dsd_capture_through_each_one_bit_layout(daemon, keydir, tmp_path, driver):
    # Without pack_sdm (which a plain input initialize sets) the engine captures native DSD.
    config = write_config(tmp_path, f'<input name="dsd in" type="asio" device="{driver}"/>')
    d = asio_daemon(daemon, TYPES, config=config)
    with session(keydir) as s:
        s.initialize(device="dsd in", direction="input")
        s.start(rate=2822400, bits=1, channels=2, stream="dsd", netbuftime=0.5)
        for _ in range(4):
            block = s.request(4096, bytes_per_unit=1)
            assert block.status == 0
            assert block.data == b"\x69" * 4096
        s.end_input()
        s.stop()
    d.wait_line("ASIO input engine stopped", marker="-")


def dop_words(data, channels):
    """DoP of byte-interleaved one-bit data, as Int32LSB: markers 0x05/0xFA per frame."""
    out = bytearray()
    for k, pos in enumerate(range(0, len(data), 2 * channels)):
        marker = 0x05 if k % 2 == 0 else 0xFA
        for c in range(channels):
            out += struct.pack("<I", marker << 24 | data[pos + c] << 16 | data[pos + channels + c] << 8)
    return bytes(out)


@pytest.mark.parametrize("packing", ["engine", "connection"])
def test_dop_through_a_pcm_only_driver(daemon, keydir, tmp_path, packing):
    config = write_config(tmp_path, '<output name="dop dac" type="asio" device="PCM only" pack_sdm="1"/>')
    d = asio_daemon(daemon, TYPES, config=config)
    # 414 halves of 512 DoP frames, 2 one-bit bytes per frame and channel: more than the queue;
    # then 37 DoP frames of one more.
    data = dsd_bytes(414 * 1024 + 74, 2, seed=3)
    with session(keydir) as s:
        if packing == "engine":
            # The engine carries DSD in PCM itself: SDM queue, DoP words at a 16th of the rate.
            s.initialize(device="dop dac")
            reply = s.start(rate=2822400, bits=1, channels=2, stream="dsd", netbuftime=1.0)
            assert reply.get("dsd") == "1"
        else:
            s.initialize(device="PCM only", channels=2)
            reply = s.start(rate=176400, bits=32, channels=2, stream="dop", netbuftime=1.0)
            assert reply.get("dsd") == "0"
        stream_blocks(s, data, 8192)
        raw = stop_and_read(s, d, "PCM only.raw", "SDM" if packing == "engine" else "PCM")
    assert raw.find(dop_words(data, 2)) >= 0
    d.wait_line("ASIO output engine started at 176.4 kHz, 2 channels, 512 sample buffer (2 channels)")


def test_dop_capture_through_a_pcm_only_driver(daemon, keydir):
    d = asio_daemon(daemon, TYPES)
    with session(keydir) as s:
        s.initialize(device="PCM only", direction="input")
        s.start(rate=176400, bits=32, channels=2, stream="sdm", netbuftime=0.5)
        # The capture carries DoP: the engine announces the one-bit rate; the host starts again in DSD.
        status = 0
        for _ in range(50):
            status = s.request(512).status
            if status:
                break
        assert status == 2822400
        s.end_input()
        # One-bit data at the rate announced; the engine unpacks the DoP it captures.
        reply = s.start(rate=2822400, bits=1, channels=2, stream="dsd", netbuftime=0.5)
        assert reply.get("dsd") == "1"
        # A rate announced before the start may still come once, with fill data.
        blocks = [s.request(2048, bytes_per_unit=1) for _ in range(4)]
        assert [b.status for b in blocks[1:]] == [0, 0, 0]
        assert all(b.data == b"\x69" * 2048 for b in blocks if b.status == 0)
        s.end_input()


@pytest.mark.parametrize("driver, low_bits", [("In Int32LSB16", 16), ("In Int32LSB24", 8)])
def test_pcm_capture_through_right_aligned_containers(daemon, keydir, driver, low_bits):
    # The significant bits sit at the bottom of the container: a half-scale sine must come out at
    # half of the 32-bit range, with the bits below the container's resolution clear.
    d = asio_daemon(daemon, TYPES)
    peak, low = 0, 0
    with session(keydir) as s:
        s.initialize(device=driver, direction="input")
        s.start(rate=44100, bits=32, channels=2, netbuftime=0.5)
        for _ in range(12):
            block = s.request(4096)
            assert block.status == 0
            samples = struct.unpack("<4096i", block.data)
            peak = max(peak, max(abs(v) for v in samples))
            for v in samples:
                low |= v & ((1 << low_bits) - 1)
        s.end_input()
    assert 0.49 * 2**31 < peak <= 0.5 * 2**31
    assert low == 0
    d.wait_line("ASIO input engine started at 44.1 kHz, 2 channels", marker=" ")


# ------------------------------------------------------------------------------------------------
# Buffer sizes, channel placement


@pytest.mark.parametrize("driver, period, size", [
    ("Pow2", 10, 512),      # 441 frames: the next power of two
    ("Gran32", 10, 416),    # 13 granules of 32
    ("Pow2", 2000, 2048),   # the whole rate, limited to the maximum
    ("Clamp", 1, 128),      # 44 frames, raised to the minimum
    ("Clamp", 10, 256),     # 512, lowered to the maximum
    ("Pow2", -1, 64),       # a negative period asks for the minimum
    ("Pow2", 0, 512),       # none: the driver's preferred size
])
def test_buffer_size_from_the_period(daemon, keydir, driver, period, size):
    d = asio_daemon(daemon, STREAMS)
    with session(keydir) as s:
        s.initialize(device=driver, direction="input", periodtime=period)
        # Capture starts at once; no streaming mode is needed to see the stream set up.
        s.start(rate=44100, bits=32, channels=2, stream=None)
        d.wait_line(f"ASIO input using ASIO buffer size: {size}", exact=True)
        s.stop()


def quad_columns(raw):
    samples = array.array("i", raw[: len(raw) - len(raw) % 16])
    assert samples.itemsize == 4
    return [list(samples[c::4]) for c in range(4)]


def find_run(column, values):
    for i in range(len(column) - len(values) + 1):
        if column[i] == values[0] and column[i:i + len(values)] == values:
            return i
    return -1


@pytest.mark.parametrize("placement", ["offset", "map"])
def test_channel_offset_and_use_map_place_stream_channels(daemon, keydir, tmp_path, placement):
    # Map: stream 0 -> driver 3, stream 1 -> driver 2; an entry naming no buffer is not used.
    config = write_config(tmp_path, '<output name="mapped" type="asio" device="Quad" use_map="1">'
                                    '<channel src="0" dst="3"/><channel src="1" dst="2"/>'
                                    '<channel src="2" dst="7"/></output>')
    d = asio_daemon(daemon, STREAMS, config=config)
    frames = 96 * 512
    channels = 3 if placement == "map" else 2
    samples = samples_with_extremes(frames, channels, seed=4)
    with session(keydir) as s:
        if placement == "offset":
            s.initialize(device="Quad", channels=2, channel_offset=2)
        else:
            s.initialize(device="mapped")
        s.start(rate=44100, bits=32, channels=channels, netbuftime=1.0)
        stream_blocks(s, oh.i32_bytes(samples), 1024 * 4 * channels)
        raw = stop_and_read(s, d, "Quad-1.raw")
    cols = quad_columns(raw)
    stream = [samples[c::channels] for c in range(channels)]
    if placement == "offset":
        targets, silent = {0: 2, 1: 3}, [0, 1]
    else:
        targets, silent = {0: 3, 1: 2}, [0, 1]
    at = find_run(cols[targets[0]], stream[0])
    assert at >= 0
    assert cols[targets[1]][at:at + frames] == stream[1]
    for c in silent:
        assert not any(cols[c]), f"driver channel {c} carries audio"


def test_channel_offset_too_high(daemon, keydir):
    d = asio_daemon(daemon, STREAMS)
    with session(keydir) as s:
        s.initialize(device="Pow2", channels=2, channel_offset=2)
        s.start(rate=44100, bits=32, channels=2, netbuftime=0.1)
        # The queue holds 10 blocks; the 11th starts the engine, which fails.
        for _ in range(11):
            s.send_block(bytes(441 * 8))
        d.wait_line("audio data receive error: clASIOEngine::StartAudioClient(): channel offset too high",
                    marker="!", exact=True)
        assert s.keepalive().get("result") == "1"


# ------------------------------------------------------------------------------------------------
# What the driver reports


def test_rate_change_reaches_the_host_in_the_status(daemon, keydir):
    d = asio_daemon(daemon, EVENTS)
    block = bytes(512 * 8)
    with session(keydir) as s:
        s.initialize(device="Rate", channels=2)
        s.start(rate=44100, bits=32, channels=2, netbuftime=0.2)
        statuses = []
        while 48000 not in statuses and len(statuses) < 400:
            statuses.append(s.send_block(block).status)
        assert statuses[-1] == 48000
        assert set(statuses) == {0, 48000}
        s.end_stream()
    d.wait_line("ASIO output sample rate change flagged: 48000", marker="%", exact=True)
    d.wait_line("ASIO output sample rate changed: 48000", marker="#", exact=True)


def test_reset_request_ends_the_push_and_a_new_start_works(daemon, keydir):
    d = asio_daemon(daemon, EVENTS)
    block = bytes(512 * 8)
    with session(keydir) as s:
        s.initialize(device="Reset", channels=2)
        s.start(rate=44100, bits=32, channels=2, netbuftime=0.2)
        sent = 0
        while sent < 500:
            try:
                s.read_trigger(timeout=1.0)
            except oh.HostError:
                break  # the connection left streaming mode
            s.send_header(oh.FLAG_DATA, len(block) // 4)
            s.send_raw(block)
            sent += 1
        assert sent < 500
        d.wait_line("ASIO output reset request", marker="%", exact=True)
        d.wait_line("push to queue timed out!", marker="#", exact=True)

        # Back in the control loop: a new start streams again.
        s.start(rate=44100, bits=32, channels=2, netbuftime=0.2)
        fills = [s.send_block(block).fill for _ in range(60)]
        assert max(fills) > 0.5
        s.end_stream()
    assert len(d.find("ASIO output engine running at: 44100", marker="+")) == 2


def test_driver_that_stops_calling_back_ends_the_push_at_once(daemon, keydir):
    d = asio_daemon(daemon, EVENTS)
    block = bytes(512 * 8)
    with session(keydir) as s:
        s.initialize(device="Vanish", channels=2)
        s.start(rate=44100, bits=32, channels=2, netbuftime=0.2)
        for _ in range(500):
            try:
                s.read_trigger(timeout=1.5)
            except oh.HostError:
                break  # the connection left streaming mode
            s.send_header(oh.FLAG_DATA, len(block) // 4)
            s.send_raw(block)
        # The push ended within the 1.5 s the host waited for its trigger, not after the transfer
        # time-out of 10 s.
        d.wait_line("push to queue timed out!", marker="#", exact=True, timeout=1.0)
        d.wait_line("ASIO output driver stopped calling back", marker="#", exact=True)
        # The gone driver cannot stream again: the next start is refused.
        reply = s.command("start", check=False, rate=44100, bits=32, channels=2, netbuftime=0.2)
        assert (reply.get("result"), reply.get("error")) == ("0", "clASIOEngine::SetSampleRate(): ASIOSetSampleRate()")


def test_driver_messages_are_answered_as_the_table_says(daemon, keydir):
    d = asio_daemon(daemon, EVENTS)
    with session(keydir) as s:
        # A period of the host's own: the driver's new buffer size is refused.
        s.initialize(device="Messages", direction="input", periodtime=10)
        s.start(rate=44100, bits=32, channels=2, stream=None)
        d.wait_line("ASIO input buffer size changed, rejected", marker="%", exact=True)
        d.wait_line("ASIO input unknown selector: 8", marker="%", exact=True)
        d.wait_line("ASIO input resync request", marker="%", exact=True)
        d.wait_line("ASIO input unknown message: 99", marker="!", exact=True)
        s.stop()
        # No period: the size change is accepted, and the driver's next preferred size is the new one.
        s.initialize(device="Messages", direction="input")
        s.start(rate=44100, bits=32, channels=2, stream=None)
        d.wait_line("ASIO input buffer size changed, accepted", marker="%", exact=True)
        s.stop()
        s.start(rate=44100, bits=32, channels=2, stream=None)
        d.wait_line("ASIO input buffer sizes: 64/256/2048 granularity: -1", exact=True)
        d.wait_line("ASIO input using ASIO buffer size: 256", exact=True)
        s.stop()


def test_buffer_switches_before_the_start_are_logged_once_per_start_with_their_count(daemon, keydir):
    d = asio_daemon(daemon, STREAMS)
    with session(keydir) as s:
        s.initialize(device="Pow2", direction="input")
        for _ in range(2):
            s.start(rate=44100, bits=32, channels=2, stream=None)
            s.stop()
    texts = [t for _, t in d.lines()]
    reports = [(i, t) for i, t in enumerate(texts) if t.startswith("ASIO input buffer switch called while stopped!")]
    starts = [i for i, t in enumerate(texts) if t.startswith("ASIO input engine started at")]
    assert len(reports) == 2 and len(starts) == 2, reports
    for (at, text), start in zip(reports, starts):
        assert re.fullmatch(r"ASIO input buffer switch called while stopped! \(\d+ more\)", text), text
        assert at < start
    assert all(m == "#" for m, t in d.lines() if "while stopped" in t)


def test_driver_whose_init_fails_fails_initialize(daemon, keydir):
    d = asio_daemon(daemon, STREAMS)
    with session(keydir) as s:
        reply = s.command("initialize", check=False, device="Broken", direction="output", version_req=6)
        assert reply.get("result") == "0"
        assert reply.get("error") == "clASIOEngine::InitAudioBase(): ASIOInit(): (-1000) Hardware not found"
        assert s.is_closed(5)
    d.wait_line("initialization failure: clASIOEngine::InitAudioBase(): ASIOInit(): (-1000) Hardware not found",
                marker="#", exact=True)


# ------------------------------------------------------------------------------------------------
# One driver, one holder


def test_backend_asio_serves_one_host_at_a_time(daemon, keydir):
    d = asio_daemon(daemon, TYPES)
    first = session(keydir)
    first.initialize(device="Int32LSB", channels=2)
    second = session(keydir, authenticate=False)
    assert second.is_closed(5)
    second.close()
    first.close()
    d.wait_line("disconnected 127.0.0.1", marker="-")
    # Served once the first has been reaped (at most 250 ms later).
    for _ in range(40):
        try:
            with session(keydir) as third:
                assert third.initialize(device="Int32LSB", channels=2).get("result") == "1"
                break
        except oh.HostError:
            time.sleep(0.1)
    else:
        pytest.fail("no session after the first had gone")


def test_host_reconnecting_at_once_gets_the_driver_again(daemon, keydir):
    d = asio_daemon(daemon, TYPES)
    # Each session ends as the next one connects: the ended one must neither refuse it nor keep
    # the driver from it.
    for _ in range(10):
        with session(keydir) as s:
            assert s.initialize(device="Int32LSB", channels=2).get("result") == "1"
    assert not d.find("host ", marker="#")


def test_second_session_on_the_asio_entry_is_refused_without_disturbing_the_first(daemon, keydir, tmp_path):
    config = write_config(tmp_path, '<output name="dac" type="asio" device="Int32LSB"/>')
    d = asio_daemon(daemon, TYPES, backend="null", config=config)
    frames = 192 * 512
    samples = samples_with_extremes(frames, 2, seed=5)
    data = oh.i32_bytes(samples)
    block = 1024 * 8
    with session(keydir) as first:
        first.initialize(device="dac")
        # A second of queue: the refused session never lets it run dry.
        first.start(rate=44100, bits=32, channels=2, netbuftime=1.0)
        half = len(data) // 2
        for i in range(0, half, block):
            first.send_block(data[i:i + block])
        d.wait_line("ASIO output engine running at: 44100", marker="+")

        with session(keydir) as second:
            reply = second.command("initialize", check=False, device="dac", direction="output")
            assert reply.get("result") == "0"
            assert reply.get("error") == "clASIOEngine::InitAudioBase(): AsioDrivers::loadDriver(): driver in use"
            assert second.is_closed(5)

        for i in range(half, len(data), block):
            first.send_block(data[i:i + block])
        first.end_stream()
        raw = stop_and_read(first, d, "Int32LSB.raw")
    assert raw.find(data) >= 0, "the first stream was disturbed"


def test_long_driver_name_opens_by_the_name_the_listing_showed(daemon, keydir):
    d = asio_daemon(daemon, STREAMS)
    with session(keydir) as s:
        shown = [dev["id"] for dev in s.devices()]
        assert shown[0] == ""
        assert "Orvane Virtual ASIO Driver -..." in shown
        s.initialize(device="Orvane Virtual ASIO Driver -...", channels=2)
        formats = s.formats()
        assert formats["formats"]
    d.wait_line("Loaded ASIO driver: Orvane Virtual ASIO Driver - a Long Name", exact=True)


def test_pdm_div_4_is_logged_and_taken_as_8(daemon, keydir, tmp_path):
    config = write_config(tmp_path, '<output name="dsd dac" type="asio" device="MSB1" pdm_div="4"/>')
    d = asio_daemon(daemon, TYPES, config=config)
    data = dsd_bytes(1654 * 256, 2, seed=6)
    with session(keydir) as s:
        s.initialize(device="dsd dac")
        s.start(rate=2822400, bits=1, channels=2, stream="dsd", netbuftime=1.0)
        stream_blocks(s, data, 8192)
        raw = stop_and_read(s, d, "MSB1.raw", "SDM")
    assert len(d.find("ASIO output clASIOEngine::InitAudioBase(): invalid value for pdm_div", marker="#")) == 1
    d.wait_line("ASIO output DSD buffer size is in bits", exact=True)
    # Divider 8: 2048 one-bit samples per half are 256 bytes, and the stream arrives whole.
    assert raw.find(data) >= 0


def test_no_registered_driver_ends_getdevices(daemon, keydir):
    d = asio_daemon(daemon, FIXTURES / "asio-none.xml")
    with session(keydir) as s:
        s.send_message(oh.to_text(oh.document("getdevices", direction="output")))
        assert s.is_closed(5)
    d.wait_line("protocol error: clASIOEngine::DeviceLookup(): lDrvs < 0", marker="!", exact=True)


def test_example_hardware_plays_with_the_default_backend(daemon, keydir):
    # As scripts/run.sh serves it: the example hardware, no backend setting (so "asio").
    example = Path(__file__).resolve().parents[2] / "examples" / "virtual-hw.xml"
    d = daemon(env={"ORVANE_VIRTUAL_HW": example, "ORVANE_BACKEND": None})
    d.wait_line("ASIO Technology by Steinberg Media Technologies GmbH.", exact=True)
    with session(keydir) as s:
        assert [dev["id"] for dev in s.devices()] == ["", "Orvane Virtual ASIO"]
        s.initialize(channels=2)
        formats = s.formats()["formats"]
        assert {"44100", "2822400"} <= {f["rate"] for f in formats}
        s.start(rate=44100, bits=32, channels=2, netbuftime=0.1)
        samples = oh.sine_i32(44100, 2, 44100 // 4)
        stats = stream_blocks(s, oh.i32_bytes(samples), 441 * 8)
        assert max(t.fill for t in stats) > 0.9
        s.stop()
    d.wait_line("ASIO output engine running at: 44100", marker="+", exact=True)
    d.wait_line("ASIO output engine stopped", marker="-", exact=True)
