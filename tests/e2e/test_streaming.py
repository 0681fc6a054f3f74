"""Both streaming directions over the null engine."""

import signal
import socket
import struct
import time
from pathlib import Path

import pytest

import orvane_host as oh
from conftest import assert_serves_fresh_session, needs_backend
from orvane_host import FLAG_DATA, FLAG_METADATA, FLAG_PICTURE, FLAG_POSITION, FLAG_VOLUME


@pytest.fixture
def ep(daemon):
    return daemon(env={"ORVANE_BACKEND": "null"})


def output_session(keydir, stream="pcm", rate=44100, bits=32, channels=2, netbuftime=0.5, features=None):
    s = oh.Session("127.0.0.1", keys=str(keydir), features=features, timeout=10.0)
    s.initialize()
    s.start(rate=rate, bits=bits, channels=channels, netbuftime=netbuftime, stream=stream)
    return s


def test_trigger_packets_report_a_rising_queue_fill(ep, keydir):
    with output_session(keydir) as s:
        fills = []
        for _ in range(4):
            t = s.send_block(b"\x01\x00\x00\x00" * 1024)
            assert len(t.raw) == 16 and t.raw[8:] == bytes(8) and t.status == 0
            fills.append(t.fill)
        fills.append(s.read_trigger().fill)
        assert fills[0] == 0.0
        assert fills == sorted(fills) and len(set(fills)) == 5
        # 4 blocks of 512 frames in a queue of 0.5 s at 44100 Hz.
        assert fills[-1] == pytest.approx(4 * 512 / 22050, abs=1e-6)
    ep.wait_line("output enter streaming mode, version=6", marker=" ", exact=True)


def test_header_with_flags_zero_is_answered_by_next_trigger(ep, keydir):
    with output_session(keydir) as s:
        s.read_trigger()
        s.send_header(0)
        assert s.read_trigger().fill == 0.0


def test_size_zero_block_leaves_streaming_mode(ep, keydir):
    with output_session(keydir, features=1) as s:
        s.send_block(bytes(64))
        s.end_stream()
        ep.wait_line("output leave streaming mode, version=6", marker=" ", exact=True)
        assert s.keepalive().get("result") == "1"


def test_invalid_packet_size_returns_to_control_loop_and_streaming_resumes(ep, keydir):
    with output_session(keydir, stream="dsd", rate=2822400, bits=1) as s:
        s.read_trigger()
        s.send_header(FLAG_DATA, 6)
        ep.wait_line("invalid packet size (6)!", marker="#", exact=True)
        assert s.keepalive().get("result") == "1"
        # Streaming mode again, mode dsd kept: 8 bytes are a whole number of 2-channel frames.
        t = s.send_block(b"\x69" * 8)
        assert t.fill == 0.0
        assert s.read_trigger().fill > 0.0
    assert len(ep.find("output enter streaming mode, version=6", marker=" ", exact=True)) == 2


def test_initialize_after_a_stream_error_does_not_resume_the_old_stream(ep, keydir):
    with output_session(keydir, stream="dop", rate=176400) as s:
        s.read_trigger()
        s.send_header(FLAG_DATA, 6)
        ep.wait_line("invalid packet size (6)!", marker="#", exact=True)
        s.initialize(channels=8)
        # Back in the control loop: a stream needs a new start in the new format.
        assert s.keepalive().get("result") == "1"
        s.start(rate=176400, bits=32, channels=8, stream="dop")
        # 100 DoP frames of 8 channels enter a queue of 88200 frames: what the host sent, no more.
        s.send_block(b"\x69" * 1600)
        assert s.read_trigger().fill == pytest.approx(100 / 88200, abs=1e-7)
    assert len(ep.find("output enter streaming mode, version=6", marker=" ", exact=True)) == 2


@pytest.mark.parametrize("size,logged", [
    # One sample more than the queue of 0.5 s (22050 frames of 2 channels) holds.
    (44101, "block of 176404 queue bytes, larger than the queue of 176400 bytes"),
    # 2**28 + 1 samples would need a buffer of 1 GiB and 4 bytes.
    (0x10000001, "block of 1073741828 queue bytes, larger than the queue of 176400 bytes"),
])
def test_block_larger_than_its_queue_is_refused_unread(ep, keydir, size, logged):
    with output_session(keydir) as s:
        s.read_trigger()
        s.send_header(FLAG_DATA, size)
        ep.wait_line(f"audio data receive error: clOrvaneConnection::ReceiveBlock(): {logged}", marker="!",
                     exact=True)
        assert s.keepalive().get("result") == "1"
        assert s.send_block(bytes(64)).fill == 0.0
        assert s.read_trigger().fill > 0.0


def test_short_stream_header_ends_session_and_daemon_serves_on(ep, keydir):
    s = output_session(keydir)
    s.read_trigger()
    s.send_raw(s.header(FLAG_DATA, 16)[:20])
    s.sock.shutdown(socket.SHUT_WR)
    assert s.is_closed(5)
    s.close()
    ep.wait_line("protocol error: header receive failure", marker="!", exact=True)
    assert_serves_fresh_session(keydir)


def test_records_of_size_zero_and_with_content_keep_the_stream_in_step(ep, keydir):
    with output_session(keydir, stream="dop", rate=176400) as s:
        s.read_trigger()
        s.send_header(FLAG_POSITION | FLAG_METADATA | FLAG_PICTURE)
        s.read_trigger()
        # Data block, then position, metadata and picture records in that order.
        s.send_raw(s.header(FLAG_DATA | FLAG_POSITION | FLAG_METADATA | FLAG_PICTURE, 16, position=12,
                            metadata=300, picture=100000))
        s.send_raw(b"\x69" * 16 + b"P" * 12 + b"M" * 300 + b"J" * 100000)
        assert s.read_trigger().fill > 0.0
        # Volume alone.
        s.send_header(FLAG_VOLUME, volume=-12.5)
        s.read_trigger()
        s.send_header(FLAG_DATA, 0)
        assert s.keepalive().get("result") == "1"


def test_input_pcm_and_dsd_replies(ep, keydir):
    with oh.Session("127.0.0.1", keys=str(keydir), timeout=10.0) as s:
        s.initialize(direction="input")
        s.start(rate=44100, bits=32, channels=2, stream="pcm")
        block = s.request(512)
        assert block.header == bytes(32) and block.data == bytes(2048)
        # Volume alone is not answered: the next reply is that of the next request.
        s.send_header(FLAG_VOLUME, volume=-3.0)
        assert s.request(6).data == bytes(24)
        s.end_input()
        ep.wait_line("input leave streaming mode, version=6", marker=" ", exact=True)

        s.start(rate=2822400, bits=1, channels=2, stream="dsd")
        block = s.request(100, bytes_per_unit=1)
        assert block.status == 0 and block.data == b"\xaa" * 100
        s.end_input()
        assert s.keepalive().get("result") == "1"
    assert len(ep.find("input enter streaming mode, version=6", marker=" ", exact=True)) == 2


@needs_backend("wasapi")
def test_start_on_a_running_stream_stops_its_device_thread_before_resizing(daemon, keydir):
    fixture = Path(__file__).resolve().parents[1] / "fixtures" / "protocol-restart.xml"
    ep = daemon(env={"ORVANE_BACKEND": "wasapi", "ORVANE_VIRTUAL_HW": fixture})
    with oh.Session("127.0.0.1", keys=str(keydir), timeout=15.0) as s:
        s.initialize(device="dac")
        for rate in (48000, 44100):
            s.start(rate=rate, bits=32, channels=2, netbuftime=0.1, stream="pcm")
            # More than the queue holds: the device thread runs, and goes on after the size-0 block.
            s.play(oh.blocks_of(bytes(8 * rate // 5), 8 * rate // 50))
            ep.wait_line("WASAPI output engine running...", marker="+", count=1 if rate == 48000 else 2)
        assert s.stop().get("result") == "1"
    after = [t for _, t in lines_after(ep, "start 44100/32/2 [pcm]")]
    assert "WASAPI output engine stopped" in after
    assert after.index("WASAPI output engine stopped") < after.index("WASAPI output set channels: 2 (2)")
    assert not ep.find("", marker="#")


def lines_after(ep, text):
    lines = ep.lines()
    for i, (_, t) in enumerate(lines):
        if t == text:
            return lines[i + 1:]
    return []


def test_sigint_while_streaming_ends_session_and_daemon(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "null"})
    s = output_session(keydir, netbuftime=0.01)
    # The second block no longer fits the queue that nothing drains: the push waits.
    s.send_block(bytes(441 * 2 * 4))
    s.send_block(bytes(441 * 2 * 4))
    time.sleep(0.3)
    begin = time.monotonic()
    assert d.stop(signal.SIGINT, timeout=10) == 0
    assert time.monotonic() - begin < 5
    assert s.is_closed(2)
    s.close()
    assert d.find("disconnected 127.0.0.1", marker="-")
