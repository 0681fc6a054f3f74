"""The host tool's command line against a daemon on the null engine."""

import signal
import struct
import subprocess
import sys
import time

import pytest

import orvane_host as oh
from conftest import REPO, make_keys

CLI = [sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
       str(REPO / "tools" / "orvane-host")]

CONFIG = """<?xml version="1.0" encoding="utf-8"?>
<orvane><output name="Living room" type="null"/><output name="Desk"/></orvane>"""


def cli(keydir, *args, timeout=60):
    return subprocess.run([*CLI, "--keys", str(keydir), "--timeout", "10", *args],
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def null_daemon(daemon, tmp_path):
    cfg = tmp_path / "orvane.xml"
    cfg.write_text(CONFIG)
    return daemon(env={"ORVANE_BACKEND": "null", "ORVANE_CONFIG": cfg, "ORVANE_NAME": "cli-test"})


def test_discover_devices_and_formats(null_daemon, keydir):
    r = cli(keydir, "discover", "--wait", "0.5")
    assert r.returncode == 0, r.stderr
    assert "name='cli-test' result=OK" in r.stdout and "protocol=6" in r.stdout

    for secure in ([], ["--secure"]):
        r = cli(keydir, *secure, "devices")
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == ["'Living room': Living room", "'Desk': Desk"]

    r = cli(keydir, "--secure", "formats", "--device", "Desk")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "initial" in lines[0]
    assert len(lines) == 1 + 35
    assert lines[1] == "  PCM 32000 Hz, 32 bits, 2 channels"
    assert lines[-1] == "  DSD 49152000 Hz, 1 bits, 2 channels"

    r = cli(keydir, "raw", '<?xml version="1.0"?><x><operation type="keepalive" extra="kept"/></x>')
    assert r.returncode == 0, r.stderr
    assert 'extra="kept"' in r.stdout and 'result="1"' in r.stdout


def test_clear_errors(daemon, keydir, tmp_path):
    # Nobody listens yet.
    r = cli(keydir, "devices")
    assert r.returncode == 1 and "cannot reach the endpoint" in r.stderr
    r = cli(keydir, "discover", "--wait", "0.3")
    assert r.returncode == 1 and "no endpoint answered" in r.stderr

    daemon(env={"ORVANE_BACKEND": "null"})
    stranger = make_keys(tmp_path / "stranger")
    r = cli(stranger, "devices")
    assert r.returncode == 1 and "authentication rejected" in r.stderr

    r = cli(keydir, "initialize", "--device", "x", "--channels", "2")
    assert r.returncode == 0 and 'result="1"' in r.stdout


def test_unknown_engine_type_reports_the_error(daemon, keydir):
    daemon(env={"ORVANE_BACKEND": "nosuch"})
    r = cli(keydir, "initialize")
    assert r.returncode == 1
    assert r.stderr.startswith("orvane-host: initialize failed: ")
    assert "unrecognized engine type" in r.stderr


def _wav(path, rate, bits, channels, frames):
    data = bytearray()
    for i in range(frames * channels):
        v = (i * 977) % (1 << bits) - (1 << (bits - 1))
        data += v.to_bytes(bits // 8, "little", signed=True)
    block = bits // 8 * channels
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " +
                     struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, bits) +
                     b"data" + struct.pack("<I", len(data)) + bytes(data))


def _dsf(path, channels, per_channel_bytes, block=4096):
    nblocks = -(-per_channel_bytes // block)
    data = bytes(range(256)) * (nblocks * block * channels // 256)
    fmt = (b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2, channels, 2822400, 1,
                                per_channel_bytes * 8, block, 0))
    body = b"data" + struct.pack("<Q", 12 + len(data)) + data
    path.write_bytes(b"DSD " + struct.pack("<QQQ", 28, 28 + len(fmt) + len(body), 0) + fmt + body)


def test_play_and_record(null_daemon, keydir, tmp_path):
    # The null engine never drains its queue: every stream here fits in its network buffer.
    r = cli(keydir, "play", "--rate", "48000", "--channels", "2", "--seconds", "0.1",
            "--netbuftime", "1", "--block-frames", "1000")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "played 5 blocks, 38400 bytes; rate changes seen: none"

    for bits in (16, 24, 32):
        w = tmp_path / f"s{bits}.wav"
        _wav(w, 44100, bits, 2, 2048)
        r = cli(keydir, "play", str(w), "--netbuftime", "1")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("played 2 blocks, 16384 bytes")

    d = tmp_path / "s.dsf"
    _dsf(d, 2, 4096)
    for mode in ("dsd", "dop", "dop2"):
        r = cli(keydir, "play", str(d), "--mode", mode, "--netbuftime", "1")
        assert r.returncode == 0, (mode, r.stderr)
        assert r.stdout.startswith("played 2 blocks, 8192 bytes"), (mode, r.stdout)

    out = tmp_path / "rec.wav"
    r = cli(keydir, "record", str(out), "--rate", "48000", "--seconds", "0.05")
    assert r.returncode == 0, r.stderr
    assert "recorded 3 blocks, 24576 bytes" in r.stdout
    body = out.read_bytes()
    assert body[:4] == b"RIFF" and body[44:] == bytes(24576)

    raw = tmp_path / "rec.dsd"
    r = cli(keydir, "record", str(raw), "--mode", "dsd", "--rate", "2822400", "--seconds", "0.01")
    assert r.returncode == 0, r.stderr
    assert set(raw.read_bytes()) == {0xAA}


def test_example_configuration_lists_its_entries(daemon, keydir):
    # Not the default backend "asio": it serves one connection at a time, and the first
    # session may not have been reaped yet when the second one connects.
    d = daemon(env={"ORVANE_CONFIG": REPO / "examples" / "orvane.xml", "ORVANE_BACKEND": "wasapi",
                    "ORVANE_VIRTUAL_HW": REPO / "examples" / "virtual-hw.xml"})
    r = cli(keydir, "devices")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["'USB DAC': USB DAC", "'S/PDIF': S/PDIF",
                                     "'ASIO interface': ASIO interface", "'USB DAC on Linux': USB DAC on Linux"]
    r = cli(keydir, "devices", "--direction", "input")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["'Headset microphone': Headset microphone",
                                     "'ASIO interface': ASIO interface"]
    assert not d.find("Configuration file read failure")


def _wait_for_size(path, size, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if path.exists() and path.stat().st_size >= size:
            return True
        time.sleep(0.02)
    return False


def test_interrupted_recording_keeps_a_valid_file_and_ends_with_130(null_daemon, keydir, tmp_path):
    out = tmp_path / "long.wav"
    proc = subprocess.Popen([*CLI, "--keys", str(keydir), "record", str(out), "--rate", "48000",
                             "--seconds", "600"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert _wait_for_size(out, 1 << 20, proc), proc.stderr.read() if proc.poll() is not None else ""
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
    assert proc.returncode == 130 and err == "orvane-host: interrupted\n"
    w = oh.read_wav(str(out))
    # Every byte in the file after the header is a whole frame the header counts.
    assert (w.rate, w.bits, w.channels) == (48000, 32, 2)
    assert len(w.data) == out.stat().st_size - 44 and len(w.data) % 8 == 0 and len(w.data) >= 1 << 20
