"""The host tool's own file and packing code, without an endpoint."""
import os
import struct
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
