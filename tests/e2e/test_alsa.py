"""The ALSA engine end to end: the daemon with ORVANE_BACKEND=alsa on the ALSA test device
(tests/alsa-device), each test with an ALSA configuration of its own (ALSA_CONFIG_PATH), driven
through the host tool.

Playback devices append exactly the bytes the engine writes, in the device's format, to their
output file; capture devices read their input file. The sources are counting ramps or seeded
random words, so a slip, a repeat or a lost block shows at its position.
"""

import random
import struct
import time
from pathlib import Path

import pytest

import alsa_device
import orvane_host as oh
from conftest import wait_size
from conftest import linux_only

pytestmark = linux_only("the ALSA engine")

EXECUTE = "virtual clAlsaEngine::Execute"
ALL_RATES = [44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000]


def alsa(daemon, tmp_path, env=None, **devices):
    conf = alsa_device.write_config(tmp_path / "alsa", **devices)
    full = {"ORVANE_BACKEND": "alsa", "ALSA_CONFIG_PATH": conf,
            # No card of this machine is ever listed or opened.
            "ORVANE_ALSA_PROC": tmp_path / "no-proc", "ORVANE_ALSA_SYS": tmp_path / "no-sys"}
    full.update(env or {})
    return daemon(env=full)


def session(keydir, features=None):
    return oh.Session("127.0.0.1", keys=str(keydir), features=features, timeout=15.0)


def ramp_i32(frames, channels, bits):
    """Left-aligned samples counting per sample in the top `bits` bits, each channel its own offset."""
    step = 1 << (32 - bits)
    out = []
    for k in range(frames):
        for c in range(channels):
            v = ((k * 7919 + c * 104729 + 1) % (1 << bits)) - (1 << (bits - 1))
            out.append(v * step)
    return out


def container_bytes(samples, fmt):
    """What a device container holds of left-aligned 32-bit samples, computed independently."""
    out = bytearray()
    for v in samples:
        if fmt == "S16_LE":
            out += struct.pack("<h", v >> 16)
        elif fmt == "S24_3LE":
            out += (v >> 8).to_bytes(3, "little", signed=True)
        elif fmt == "S24_LE":
            out += struct.pack("<i", v >> 8)
        elif fmt == "S32_LE":
            out += struct.pack("<i", v)
        elif fmt == "S32_BE":
            out += struct.pack(">i", v)
        elif fmt == "FLOAT_LE":
            out += struct.pack("<f", v / 2147483648.0)
        else:
            raise ValueError(fmt)
    return bytes(out)


def play(keydir, device, rate, bits, channels, data, stream, out, size, netbuftime=0.1, block=None):
    """Plays data (longer than the queue, so that the device starts) and waits, inside the session, until the device's output file holds size bytes."""
    with session(keydir) as s:
        s.initialize(device=device, channels=channels)
        reply = s.start(rate=rate, bits=bits, channels=channels, netbuftime=netbuftime, stream=stream)
        # Whole frames per block: the connection takes only whole frames of each.
        frame = channels * (1 if stream == "dsd" else 4)
        stats = s.play(oh.blocks_of(data, block or max(1, len(data) // 40 // frame) * frame))
        assert stats["rate_changes"] == []
        recorded = wait_size(out, size)
        assert s.stop().get("result") == "1"
        return recorded, reply


def tail_is_silence(recorded, n, silence=0):
    return recorded[n:].count(silence) == len(recorded) - n


# ---------------------------------------------------------------- listing and formats

def fake_cards(root):
    """Two cards: an onboard one with two playback PCMs, and a USB DAC hanging on a USB device."""
    proc, sys = root / "proc", root / "sys"
    (proc / "card0" / "pcm0p").mkdir(parents=True)
    (proc / "card0" / "pcm1p").mkdir(parents=True)
    (proc / "card0" / "pcm0c").mkdir(parents=True)
    (proc / "card0" / "pcm0p" / "info").write_text("card: 0\ndevice: 0\nname: ALC892 Analog\n")
    (proc / "card0" / "pcm1p" / "info").write_text("card: 0\ndevice: 1\nname: ALC892 Digital\n")
    (proc / "card2" / "pcm0p").mkdir(parents=True)
    (proc / "card2" / "usbid").write_text("20b1:3008\n")
    (proc / "cards").write_text(
        " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
        "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
        " 2 [D10            ]: USB-Audio - Orvane D10\n"
        "                      Orvane Audio D10 at usb-0000:00:14.0-3, high speed\n")
    usb = sys / "devices" / "pci0000:00" / "usb1" / "1-3"
    (usb / "1-3:1.0").mkdir(parents=True)
    (usb / "idVendor").write_text("20b1\n")
    (usb / "idProduct").write_text("3008\n")
    (usb / "manufacturer").write_text("Orvane Audio\n")
    (usb / "product").write_text("Orvane D10 DAC\n")
    (sys / "class" / "sound" / "card2").mkdir(parents=True)
    (sys / "class" / "sound" / "card2" / "device").symlink_to(usb / "1-3:1.0")
    (sys / "class" / "sound" / "card0").mkdir(parents=True)
    return proc, sys


def test_devices_list_cards_and_configured_pcms_usb_identity_only_when_sealed(daemon, keydir, tmp_path):
    proc, sys = fake_cards(tmp_path / "fake")
    ep = alsa(daemon, tmp_path, env={"ORVANE_ALSA_PROC": proc, "ORVANE_ALSA_SYS": sys},
              dac1=alsa_device.device(description="Bench DAC"),
              mic=alsa_device.device(playback=False, capture=True, input=str(tmp_path / "in.raw"),
                                     description="Bench mic"))
    listed = [
        {"id": "", "description": "Default device"},
        {"id": "dac1", "description": "Bench DAC"},
        {"id": "hw:CARD=D10,DEV=0", "description": "Orvane Audio D10 at usb-0000:00:14.0-3, high speed",
         "usbid": "20b1:3008", "manufacturer": "Orvane Audio", "model": "Orvane D10 DAC"},
        {"id": "hw:CARD=PCH,DEV=0", "description": "HDA Intel PCH at 0xf7f10000 irq 32 - ALC892 Analog"},
        {"id": "hw:CARD=PCH,DEV=1", "description": "HDA Intel PCH at 0xf7f10000 irq 32 - ALC892 Digital"},
        {"id": "mic", "description": "Bench mic"},
    ]
    with session(keydir, features=1) as s:
        assert s.devices("output") == listed
        # A configured PCM's hint tells no direction: it is listed for both.
        assert s.devices("input") == [{"id": "", "description": "Default device"},
                                      {"id": "dac1", "description": "Bench DAC"},
                                      {"id": "hw:CARD=PCH,DEV=0", "description": "HDA Intel PCH at 0xf7f10000 irq 32"},
                                      {"id": "mic", "description": "Bench mic"}]
    with session(keydir) as s:
        assert s.devices("output") == [{"id": d["id"], "description": d["description"]} for d in listed]
    ep.wait_line("create alsa engine", marker=" ", exact=True)
    ep.wait_line("\t'Orvane Audio D10 at usb-0000:00:14.0-3, high speed' (hw:CARD=D10,DEV=0) - "
                 "Orvane Audio Orvane D10 DAC [20b1:3008]", exact=True)


def format_tuples(formats):
    return [(int(f["rate"]), int(f["bits"]), int(f["channels"]), f["dsd"]) for f in formats]


def test_formats_are_what_the_device_accepts_at_hw_params(daemon, keydir, tmp_path):
    rates = [44100, 48000, 88200, 176400, 352800, 384000, 705600]
    alsa(daemon, tmp_path,
         dac=alsa_device.device(rates=rates, formats=["S16_LE", "S24_3LE", "S32_LE", "DSD_U32_BE"],
                                # Accepted by the constraints, refused when set up, as USB devices do.
                                refuse=["S16_LE@384000", "DSD_U32_BE@705600", "*@352800/2"]),
         pcmonly=alsa_device.device(rates=[44100, 176400, 192000], formats=["S16_LE", "S24_3LE"]),
         mic=alsa_device.device(playback=False, capture=True, rates=[96000, 176400], formats=["S24_3LE"],
                                input=str(tmp_path / "in.raw")))
    (tmp_path / "in.raw").write_bytes(b"")
    with session(keydir) as s:
        s.initialize(device="dac")
        f = s.formats()
        expected = [(r, 32, 2, "0") for r in rates if r != 352800]
        expected += [(r, 24, 2, "0") for r in rates if r != 352800]
        expected += [(r, 16, 2, "0") for r in rates if r not in (352800, 384000)]
        # DSD_U32_BE words at 88200, 176400 and 384000: DSD64, DSD128 and DSD256 of the 48 kHz family;
        # DSD512 (705600) and DSD256 (352800) are refused.
        expected += [(2822400, 1, 2, "1"), (5644800, 1, 2, "1"), (12288000, 1, 2, "1")]
        assert format_tuples(f["formats"]) == expected
        assert f["initial_format"]["bits"] == "32"
        # No native DSD: DoP in the 24-bit container at 176.4 kHz.
        s.initialize(device="pcmonly")
        assert format_tuples(s.formats()["formats"]) == [
            (44100, 24, 2, "0"), (176400, 24, 2, "0"), (192000, 24, 2, "0"),
            (44100, 16, 2, "0"), (176400, 16, 2, "0"), (192000, 16, 2, "0"),
            (2822400, 1, 2, "1"), (3072000, 1, 2, "1")]
        # Capture offers the DoP rates of its fast enough formats once.
        s.initialize(device="mic", direction="input")
        assert format_tuples(s.formats()["formats"]) == [(96000, 24, 2, "0"), (176400, 24, 2, "0"),
                                                         (2822400, 1, 2, "1")]
        # A rate the device refused is refused for the stream too.
        s.initialize(device="dac")
        reply = s.start(rate=352800, bits=32, channels=2, netbuftime=0.2, stream="pcm", check=False)
        assert reply.get("result") == "0"
        assert "requested rate not available" in reply.get("error")


# ---------------------------------------------------------------- playback

@pytest.mark.parametrize("bits,fmt,rate,channels,mmap", [
    (16, "S16_LE", 44100, 2, True),
    (24, "S24_3LE", 96000, 2, True),
    (24, "S24_3LE", 96000, 2, False),
    (24, "S24_LE", 192000, 2, True),
    (32, "S32_LE", 384000, 2, True),
    (32, "S32_LE", 768000, 2, True),
    (24, "FLOAT_LE", 48000, 2, False),
    (32, "S32_BE", 48000, 6, True),
    # Narrower streams widen with zero low bits; a wider one keeps its top bits.
    (16, "S32_LE", 88200, 2, True),
    (32, "S24_3LE", 176400, 2, True),
])
def test_pcm_reaches_the_container_bit_for_bit(daemon, keydir, tmp_path, bits, fmt, rate, channels, mmap):
    out = tmp_path / "out.raw"
    ep = alsa(daemon, tmp_path, dac=alsa_device.device(rates=ALL_RATES, formats=[fmt], channels_max=8, mmap=mmap,
                                                       output=str(out), log=str(tmp_path / "dev.log")))
    frames = rate // 4
    samples = ramp_i32(frames, channels, bits)
    expected = container_bytes(samples, fmt)
    recorded, reply = play(keydir, "dac", rate, bits, channels, oh.i32_bytes(samples), "pcm", out, len(expected))
    assert recorded[:len(expected)] == expected
    assert tail_is_silence(recorded, len(expected))
    assert reply.get("bits") == str(min(bits, 24 if fmt in ("S24_3LE", "S24_LE", "FLOAT_LE") else 32))
    ep.wait_line(f"ALSA output initialize audio device using {rate}/", exact=False)
    access = "MMAP_INTERLEAVED" if mmap else "RW_INTERLEAVED"
    assert f"access={access} format={fmt} rate={rate} channels={channels}" in (tmp_path / "dev.log").read_text()
    assert not ep.find("", marker="#")


def dsd_words(dsd, channels, fmt):
    """SDM bytes (interleaved by channel) as ALSA DSD words: the earliest byte most significant."""
    width = {"DSD_U8": 1, "DSD_U16_LE": 2, "DSD_U16_BE": 2, "DSD_U32_LE": 4, "DSD_U32_BE": 4}[fmt]
    out = bytearray()
    for k in range(len(dsd) // (channels * width)):
        for c in range(channels):
            word = bytes(dsd[(k * width + j) * channels + c] for j in range(width))
            out += word if fmt.endswith("BE") or width == 1 else word[::-1]
    return bytes(out)


@pytest.mark.parametrize("fmt", ["DSD_U8", "DSD_U16_LE", "DSD_U16_BE", "DSD_U32_LE", "DSD_U32_BE"])
def test_native_dsd_reaches_each_word_layout_bit_for_bit(daemon, keydir, tmp_path, fmt):
    out = tmp_path / "out.raw"
    ep = alsa(daemon, tmp_path, dac=alsa_device.device(rates=ALL_RATES, formats=["S32_LE", fmt],
                                                       output=str(out), log=str(tmp_path / "dev.log")))
    rng = random.Random(fmt)
    # 0.25 s of DSD64, whole words for every layout.
    dsd = bytes(rng.randrange(256) for _ in range(2 * 88200))
    expected = dsd_words(dsd, 2, fmt)
    recorded, _ = play(keydir, "dac", 2822400, 1, 2, dsd, "dsd", out, len(expected), block=8820)
    assert recorded[:len(expected)] == expected
    assert tail_is_silence(recorded, len(expected), 0xAA)
    width = 1 if fmt == "DSD_U8" else int(fmt[5:7]) // 8
    assert f"format={fmt} rate={2822400 // (8 * width)}" in (tmp_path / "dev.log").read_text()


def test_dsd_reaches_a_pcm_only_device_as_dop(daemon, keydir, tmp_path):
    out = tmp_path / "out.raw"
    ep = alsa(daemon, tmp_path, dac=alsa_device.device(rates=[44100, 176400], formats=["S24_3LE"],
                                                       output=str(out)))
    rng = random.Random(5)
    frames = 44100  # DoP frames at 176.4 kHz: 0.25 s of DSD64
    dsd = bytes(rng.randrange(256) for _ in range(2 * frames * 2))
    recorded, _ = play(keydir, "dac", 2822400, 1, 2, dsd, "dsd", out, 3 * frames * 2, block=8820)
    for k in range(frames):
        marker = 0x05 if k % 2 == 0 else 0xFA
        for c in range(2):
            # S24_3LE: the later byte, the earlier byte, the marker.
            expected = bytes([dsd[(2 * k + 1) * 2 + c], dsd[2 * k * 2 + c], marker])
            assert recorded[(k * 2 + c) * 3:(k * 2 + c) * 3 + 3] == expected, (k, c)
    ep.wait_line("ALSA output set sampling rate: 2822400 (176400)", exact=True)


# ---------------------------------------------------------------- capture

def test_pcm_capture_reaches_the_host_sample_for_sample(daemon, keydir, tmp_path):
    samples = ramp_i32(48000, 2, 24)
    (tmp_path / "in.raw").write_bytes(container_bytes(samples, "S24_3LE"))
    alsa(daemon, tmp_path, mic=alsa_device.device(playback=False, capture=True, rates=[48000],
                                                  formats=["S24_3LE"], input=str(tmp_path / "in.raw")))
    with session(keydir) as s:
        s.initialize(device="mic", direction="input")
        s.start(rate=48000, bits=24, channels=2, netbuftime=2.0, stream="pcm")
        blocks = [s.request(9600) for _ in range(10)]
        s.end_input()
        assert s.stop().get("result") == "1"
    assert [b.status for b in blocks] == [0] * 10
    got = struct.unpack(f"<{96000}i", b"".join(b.data for b in blocks))
    assert list(got) == samples


def test_dop_capture_is_detected_and_reaches_the_host_as_dsd(daemon, keydir, tmp_path):
    rng = random.Random(9)
    frames = 88200
    dsd = bytes(rng.randrange(256) for _ in range(2 * frames * 2))
    words = bytearray()
    for k in range(frames):
        marker = 0x05 if k % 2 == 0 else 0xFA
        for c in range(2):
            words += struct.pack("<I", marker << 24 | dsd[2 * k * 2 + c] << 16 | dsd[(2 * k + 1) * 2 + c] << 8)
    (tmp_path / "in.raw").write_bytes(bytes(words))
    alsa(daemon, tmp_path, mic=alsa_device.device(playback=False, capture=True, rates=[176400],
                                                  formats=["S32_LE"], input=str(tmp_path / "in.raw")))
    with session(keydir) as s:
        s.initialize(device="mic", direction="input")
        s.start(rate=2822400, bits=1, channels=2, netbuftime=1.0, stream="dsd")
        blocks = [s.request(17640, 1) for _ in range(10)]
        s.end_input()
    assert [b.status for b in blocks] == [0] * 10
    data = b"".join(b.data for b in blocks)
    assert data == dsd[:len(data)]


def test_native_dsd_capture_reaches_the_host_as_the_dsd_bytes(daemon, keydir, tmp_path):
    rng = random.Random(3)
    dsd = bytes(rng.randrange(256) for _ in range(2 * 88200))
    (tmp_path / "in.raw").write_bytes(dsd_words(dsd, 2, "DSD_U32_LE"))
    alsa(daemon, tmp_path, mic=alsa_device.device(playback=False, capture=True, rates=[88200],
                                                  formats=["S32_LE", "DSD_U32_LE"], input=str(tmp_path / "in.raw")))
    with session(keydir) as s:
        s.initialize(device="mic", direction="input")
        assert format_tuples(s.formats()["formats"]) == [(88200, 32, 2, "0"), (2822400, 1, 2, "1")]
        s.start(rate=2822400, bits=1, channels=2, netbuftime=1.0, stream="dsd")
        blocks = [s.request(17640, 1) for _ in range(10)]
        s.end_input()
    assert [b.status for b in blocks] == [0] * 10
    assert b"".join(b.data for b in blocks) == dsd


def test_dsd_capture_of_plain_pcm_announces_the_pcm_rate_and_the_device_reopens_at_it(daemon, keydir, tmp_path):
    samples = ramp_i32(17640, 2, 32)
    (tmp_path / "in.raw").write_bytes(container_bytes(samples, "S32_LE"))
    ep = alsa(daemon, tmp_path, mic=alsa_device.device(playback=False, capture=True, rates=[176400],
                                                       formats=["S32_LE"], input=str(tmp_path / "in.raw"),
                                                       log=str(tmp_path / "dev.log")))
    with session(keydir) as s:
        s.initialize(device="mic", direction="input")
        s.start(rate=2822400, bits=1, channels=2, netbuftime=1.0, stream="dsd")
        statuses = []
        for _ in range(40):
            block = s.request(3528, 1)
            statuses.append(block.status)
            assert block.data == b"\xaa" * 3528
            if block.status:
                break
        s.end_input()
        # No DoP: the stream's PCM rate, then a new start there plays the device's samples.
        assert statuses[-1] == 176400
        s.stop()
        s.initialize(device="mic", direction="input")
        s.start(rate=176400, bits=32, channels=2, netbuftime=1.0, stream="pcm")
        got = s.request(3528 * 2)
        s.end_input()
    assert got.status == 0
    # The device's position goes on over the reopening; what arrives is a run of the ramp, in order.
    values = list(struct.unpack(f"<{3528 * 2}i", got.data))
    start = samples.index(values[0])
    assert values == samples[start:start + len(values)]
    assert (tmp_path / "dev.log").read_text().count("hw_params name=mic stream=capture access=MMAP_INTERLEAVED "
                                                    "format=S32_LE rate=176400") >= 2


# ---------------------------------------------------------------- faults

@pytest.mark.parametrize("fault,line,marker", [
    ({"underrun_at": 9600}, "ALSA output device underrun (1), recovered", "?"),
    ({"suspend_at": 9600}, "ALSA output device suspended, resuming", " "),
])
def test_underrun_and_suspend_are_repaired_and_the_stream_goes_on(daemon, keydir, tmp_path, fault, line, marker):
    out = tmp_path / "out.raw"
    ep = alsa(daemon, tmp_path, env={"KORALEN_TRACE": "1"},
              dac=alsa_device.device(rates=[48000], formats=["S32_LE"], output=str(out), **fault))
    samples = ramp_i32(24000, 2, 32)
    data = oh.i32_bytes(samples)
    recorded, _ = play(keydir, "dac", 48000, 32, 2, data, "pcm", out, len(data), netbuftime=0.2)
    ep.wait_line(line, marker=marker, exact=True)
    # Every byte the engine wrote arrived in order: nothing doubled or reordered around the repair.
    assert recorded[:len(data)] == data
    assert not ep.find("", marker="#")


@pytest.mark.parametrize("step", [48, 0])
def test_pcm_is_bit_for_bit_when_the_pointer_moves_per_packet_or_per_period(daemon, keydir, tmp_path, step):
    out = tmp_path / "out.raw"
    alsa(daemon, tmp_path, dac=alsa_device.device(rates=[48000], formats=["S24_3LE"], output=str(out),
                                                  pointer_step=step))
    samples = ramp_i32(24000, 2, 24)
    expected = container_bytes(samples, "S24_3LE")
    recorded, _ = play(keydir, "dac", 48000, 24, 2, oh.i32_bytes(samples), "pcm", out, len(expected))
    assert recorded[:len(expected)] == expected


def test_unplugged_device_ends_the_stream_and_is_found_again(daemon, keydir, tmp_path):
    present = tmp_path / "present"
    present.write_text("")
    out = tmp_path / "out.raw"
    ep = alsa(daemon, tmp_path, dac=alsa_device.device(rates=[48000], formats=["S32_LE"], output=str(out),
                                                       present_file=str(present)))
    data = oh.i32_bytes(ramp_i32(48000 * 3, 2, 32))
    with session(keydir) as s:
        s.initialize(device="dac")
        s.start(rate=48000, bits=32, channels=2, netbuftime=0.2, stream="pcm")
        blocks = oh.blocks_of(data, 9600)
        for _ in range(10):
            s.send_block(next(blocks))
        present.unlink()
        ep.wait_line(f"ALSA output {EXECUTE}: ", marker="#", timeout=5.0)
        ep.wait_line("ALSA output engine stopped", marker="-", exact=True)
        # The host's next pushes find no device and time out, as for any vanished endpoint.
        begin = time.monotonic()
        with pytest.raises(Exception):
            for block in blocks:
                s.send_block(block)
                s.keepalive()
        assert time.monotonic() - begin < 30
    reports = ep.find("ALSA output", marker="#")
    assert len(reports) == 1 and "No such device" in reports[0][1]
    # Back (same name): a new session finds it without a restart of the daemon.
    present.write_text("")
    before = out.stat().st_size
    samples = ramp_i32(12000, 2, 32)
    recorded, _ = play(keydir, "dac", 48000, 32, 2, oh.i32_bytes(samples), "pcm", out, before + len(samples) * 4,
                       netbuftime=0.1)
    assert recorded[before:before + len(samples) * 4] == oh.i32_bytes(samples)


def test_busy_device_fails_the_start_naming_device_and_reason(daemon, keydir, tmp_path):
    busy = tmp_path / "busy"
    ep = alsa(daemon, tmp_path, dac=alsa_device.device(rates=[48000], formats=["S32_LE"], busy_file=str(busy)))
    with session(keydir) as s:
        s.initialize(device="dac")
        busy.write_text("")
        reply = s.start(rate=48000, bits=32, channels=2, netbuftime=0.2, stream="pcm", check=False)
        assert reply.get("result") == "0"
        assert reply.get("error") == 'clAlsaEngine::Configure(): snd_pcm_open("dac"): Device or resource busy'
    busy.unlink()
    # The failed start ended that session; the next finds the device free.
    with session(keydir) as s:
        s.initialize(device="dac")
        assert s.start(rate=48000, bits=32, channels=2, netbuftime=0.2, stream="pcm").get("result") == "1"
    ep.wait_line('start failure: clAlsaEngine::Configure(): snd_pcm_open("dac"): Device or resource busy',
                 marker="#", exact=True)


@pytest.mark.parametrize("setting,cards,opened", [
    ({"ORVANE_ALSA_DEVICE": "dac"}, True, "dac"),
    ({}, True, "hw:CARD=PCH,DEV=0"),
    ({}, False, "default"),
])
def test_default_device_is_the_setting_else_the_first_card_else_alsas_default(daemon, keydir, tmp_path,
                                                                               setting, cards, opened):
    env = dict(setting)
    if cards:
        proc, sys = fake_cards(tmp_path / "fake")
        env.update({"ORVANE_ALSA_PROC": proc, "ORVANE_ALSA_SYS": sys})
    ep = alsa(daemon, tmp_path, env=env, dac=alsa_device.device(rates=[48000], formats=["S32_LE"]))
    with session(keydir) as s:
        reply = s.initialize(device="", check=False)
    ep.wait_line(f"ALSA output open device: {opened} (", exact=False)
    # A name this configuration cannot open fails the initialisation, naming it.
    assert (reply.get("result") == "1") == (opened == "dac")
    if opened != "dac":
        assert f'snd_pcm_open("{opened}")' in reply.get("error")


def test_configuration_entry_of_type_alsa_opens_its_device_whatever_the_backend(daemon, keydir, tmp_path):
    config = tmp_path / "orvane.xml"
    config.write_text('<orvane><output name="Living room" type="ALSA" device="dac"/></orvane>')
    ep = alsa(daemon, tmp_path, env={"ORVANE_BACKEND": "null", "ORVANE_CONFIG": config},
              dac=alsa_device.device(rates=[44100, 96000], formats=["S24_3LE"]))
    with session(keydir) as s:
        assert s.devices("output") == [{"id": "Living room", "description": "Living room"}]
        s.initialize(device="Living room")
        assert format_tuples(s.formats()["formats"]) == [(44100, 24, 2, "0"), (96000, 24, 2, "0")]
    ep.wait_line("create alsa engine", exact=True)
    ep.wait_line("ALSA output open device: dac (orvane test device dac)", exact=True)
