"""The host tool's own file and packing code, without an endpoint."""
import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import orvane_host as h  # noqa: E402


@pytest.mark.parametrize("bits,raw,expected", [
    (16, struct.pack("<hh", -2, 0x1234), [-2 << 16, 0x1234 << 16]),
    (24, bytes([0x01, 0x02, 0x83, 0xFF, 0xFF, 0x7F]), [0x83020100 - (1 << 32), 0x7FFFFF00]),
    (32, struct.pack("<ii", -5, 2147483647), [-5, 2147483647]),
])
def test_wav_round_trip_left_aligns_samples(tmp_path, bits, raw, expected):
    p = tmp_path / "x.wav"
    h.write_wav(str(p), 48000, bits, 2, raw)
    w = h.read_wav(str(p))
    assert (w.rate, w.bits, w.channels, w.frames) == (48000, bits, 2, 1)
    assert h.pcm_to_i32(w.data, bits) == expected


def _dsf(path, channels, per_channel_bytes, block=4096):
    """A DSF file whose channel c carries bytes (i + 17 * c) & 0xFF, stored LSB first."""
    nblocks = -(-per_channel_bytes // block)
    data = bytearray()
    for b in range(nblocks):
        for c in range(channels):
            chunk = bytes(((b * block + i) + 17 * c) & 0xFF for i in range(block))
            data += chunk.translate(h._REV)
    fmt = (b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2, channels, 2822400, 1,
                                per_channel_bytes * 8, block, 0))
    body = b"data" + struct.pack("<Q", 12 + len(data)) + bytes(data)
    head = b"DSD " + struct.pack("<QQQ", 28, 28 + len(fmt) + len(body), 0)
    path.write_bytes(head + fmt + body)


def test_dsf_is_read_byte_interleaved_msb_first(tmp_path):
    p = tmp_path / "x.dsf"
    _dsf(p, 2, 5000)
    d = h.read_dsf(str(p))
    assert (d.rate, d.channels, len(d.data)) == (2822400, 2, 10000)
    assert all(d.data[2 * i + c] == (i + 17 * c) & 0xFF for i in range(5000) for c in range(2))


def test_two_half_dop_layout():
    # Interleaved a0 b0 a1 b1 (channel 0: a0 then a1) becomes a0 a1 b0 b1.
    assert h.interleaved_to_dop2(bytes([0xA0, 0xB0, 0xA1, 0xB1]), 2) == bytes([0xA0, 0xA1, 0xB0, 0xB1])
    four = bytes(range(8))  # earlier bytes 0..3 of channels 0..3, later bytes 4..7
    assert h.interleaved_to_dop2(four, 4) == bytes([0, 2, 4, 6, 1, 3, 5, 7])
    with pytest.raises(h.HostError):
        h.interleaved_to_dop2(bytes(6), 3)


def test_sealed_frames_use_counter_and_direction_nonce():
    s = h.Session.__new__(h.Session)
    s.session_key, s.send_counter, s.recv_counter, s._buf = bytes(32), 1, 1, b""
    frame = s.seal("<x/>")
    (n,) = struct.unpack("<I", frame[:4])
    assert n == len(frame) - 4 == 4 + 16
    pt = h.ChaCha20Poly1305(bytes(32)).decrypt(struct.pack("<Q", 1) + b"\0" * 4, frame[4:], None)
    assert pt == b"<x/>" and s.send_counter == 2
    assert h.nonce(7, True) == struct.pack("<Q", 7) + b"\xff" * 4


def _wav_bytes(data_size, declared=None):
    fmt = b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 8, 8, 32)
    return (b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVE" + fmt + b"data"
            + struct.pack("<I", data_size if declared is None else declared) + bytes(data_size))


def _cut(path, keep):
    path.write_bytes(path.read_bytes()[:keep])


@pytest.mark.parametrize("name,make", [
    ("data.wav", lambda p: p.write_bytes(_wav_bytes(800, declared=1600))),
    ("fmt.wav", lambda p: p.write_bytes(_wav_bytes(800)[:30])),
    ("data.dsf", lambda p: (_dsf(p, 2, 5000), _cut(p, 28 + 52 + 12 + 4096 * 2 + 100))),
    ("fmt.dsf", lambda p: (_dsf(p, 2, 5000), _cut(p, 60))),
    ("header.dsf", lambda p: (_dsf(p, 2, 5000), _cut(p, 28 + 52 + 6))),
])
def test_truncated_files_are_clear_errors(tmp_path, name, make):
    p = tmp_path / name
    make(p)
    with pytest.raises(h.HostError, match="truncated"):
        (h.read_dsf if name.endswith(".dsf") else h.read_wav)(str(p))


def test_wav_writer_header_is_valid_after_every_append(tmp_path):
    p = tmp_path / "w.wav"
    chunks = [bytes([i]) * (8 * (i + 1)) for i in range(5)]
    with h.WavWriter(str(p), 48000, 32, 2) as w:
        assert h.read_wav(str(p)).data == b""
        for i in range(len(chunks)):
            w.append(chunks[i])
            # Read through another handle while the writer still holds the file.
            assert h.read_wav(str(p)).data == b"".join(chunks[:i + 1])
    assert h.read_wav(str(p)).frames == sum(map(len, chunks)) // 8


def test_sample_conversions_keep_every_value():
    # Extremes and sign of every width, and a sine that is symmetric and repeated per channel.
    assert h.pcm_to_i32(struct.pack("<3h", -32768, 32767, -1), 16) == [-32768 << 16, 32767 << 16, -1 << 16]
    assert h.pcm_to_i32(bytes([0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0, 0]), 24) == [-(1 << 31), -256]
    s = h.sine_i32(48000, 2, 48, freq=1000.0, level=1.0)
    assert len(s) == 96 and s[0::2] == s[1::2] and s[0] == 0 and s[48] == 0
    assert s[24] == 2147483647 and s[72] == -2147483647
    assert h.i32_bytes([-1, 2147483647]) == struct.pack("<ii", -1, 2147483647)


CLI = ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "..", "tools", "orvane-host")]


@pytest.mark.parametrize("args,refused", [
    (["play", "--level", "3"], "--level"),
    (["play", "--level", "-0.1"], "--level"),
    (["play", "--block-frames", "0"], "--block-frames"),
    (["play", "--rate", "0"], "--rate"),
    (["play", "--netbuftime", "nan"], "--netbuftime"),
    (["record", "x.wav", "--channels", "0"], "--channels"),
    (["record", "x.wav", "--seconds", "-1"], "--seconds"),
    (["--port", "70000", "devices"], "--port"),
    (["--timeout", "0", "devices"], "--timeout"),
])
def test_unusable_option_values_are_refused_by_the_parser(tmp_path, args, refused):
    r = subprocess.run([*CLI, *args], capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 2, r.stderr
    assert f"error: argument {refused}" in r.stderr and "Traceback" not in r.stderr
    assert not (tmp_path / "x.wav").exists()


def test_missing_endpoint_key_is_a_warning(tmp_path, capsys):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    (tmp_path / "host.key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    keys = h.HostKeys.load(str(tmp_path))
    assert keys.endpoint_key is None
    err = capsys.readouterr().err
    assert "warning" in err and "endpoint.pub.pem" in err and "not being verified" in err
