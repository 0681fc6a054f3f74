"""Hosts that vanish at any point: sessions cut mid-line, mid-authenticate, mid-sealed-frame, mid-stream,
mid-block and during capture, some at once, beside connections that never send a first line. Afterwards
the daemon serves a fresh session that plays bit for bit, and holds no more descriptors, threads or
memory than before (within a small margin)."""

import os
import random
import threading
import time
from pathlib import Path

import pytest

import orvane_host as oh
from conftest import needs_backend, sanitizers

HOST = "127.0.0.1"
SEED = 15
KINDS = ["first-line", "authenticate", "line", "sealed-frame", "unread-reply", "stream", "block", "capture"]

WASAPI_HW = """<?xml version="1.0" encoding="utf-8"?>
<virtual-hardware speed="4">
  <endpoint id="out" flow="render" name="Out (chaos DAC)" period-default="10" period-minimum="2">
    <format container="32" valid="32" rates="48000"/>
    <record file="rec-out-%n.raw" format="raw"/>
  </endpoint>
  <endpoint id="in" flow="capture" name="In (chaos ADC)" period-default="10" period-minimum="2">
    <format container="32" valid="32" rates="48000"/>
    <source type="sine" frequency="997" amplitude="0.5"/>
  </endpoint>
</virtual-hardware>
"""
ASIO_HW = """<?xml version="1.0" encoding="utf-8"?>
<virtual-hardware speed="4">
  <asio-driver name="Chaos" clsid="{A5190000-0000-0000-0000-000000000001}" pcm-rates="48000"
               buffer-preferred="512">
    <channel direction="output"/>
    <channel direction="output"/>
    <channel direction="input"/>
    <channel direction="input"/>
    <record file="rec-out-%n.raw" format="raw"/>
    <source type="sine" frequency="997" amplitude="0.5"/>
  </asio-driver>
</virtual-hardware>
"""
# backend: (virtual hardware, output device, input device, concurrent sessions per wave, sessions)
BACKENDS = {
    "null": (None, "", "", 4, 64),
    "wasapi": (WASAPI_HW, "out", "in", 4, 48),
    # One host at a time: the sessions follow one another, beside the half-open connections.
    "asio": (ASIO_HW, "Chaos", "Chaos", 1, 32),
}
HALF_OPEN = 6
SANITIZED = "address" in sanitizers()
TALLY_LOCK = threading.Lock()


def figures(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": len(os.listdir(f"/proc/{pid}/task")),
            "rss_kib": rss}


def connect(keydir, features=None, attempts=20, timeout=5.0):
    """An authenticated session; a host that finds the single slot taken tries again for up to 2 s."""
    for _ in range(attempts):
        try:
            return oh.Session(HOST, keys=str(keydir), features=features, timeout=timeout)
        except oh.HostError:
            time.sleep(0.1)
    raise oh.HostError("no session within 2 s")


def chaos_session(kind, keydir, rnd, out_dev, in_dev, tally):
    """One session that ends, abruptly, at a random point of kind; counts how it ended."""
    outcome = kind
    s = None
    try:
        if kind in ("first-line", "authenticate"):
            s = oh.Session(HOST, keys=str(keydir), timeout=2.0, authenticate=False)
            line, _ = s.authenticate_line(features=rnd.choice([None, 1]))
            data = line.encode() + b"\n"
            s.send_raw(data[:rnd.randrange(1, len(data))] if kind == "first-line" else data)
            return
        # A host that finds the single slot still taken by the last one tries again.
        s = connect(keydir, features={"line": None, "sealed-frame": 1}.get(kind, rnd.choice([None, 1])), timeout=2.0)
        if kind == "line":
            text = oh.to_text(oh.document("getdevices", direction="output")).encode()
            s.send_raw(text[:rnd.randrange(1, len(text))])
        elif kind == "sealed-frame":
            frame = s.seal(oh.to_text(oh.document("keepalive")))
            s.send_raw(frame[:rnd.randrange(1, len(frame))])
        elif kind == "unread-reply":
            s.send_message(oh.to_text(oh.document("getdevices", direction="output")))
        elif kind in ("stream", "block"):
            s.initialize(device=out_dev, channels=2)
            s.start(rate=48000, bits=32, channels=2, netbuftime=0.25,
                    stream=rnd.choice(["pcm", "dop", "dop2"]))
            block = bytes(rnd.randrange(256) for _ in range(512 * 8))
            for _ in range(rnd.randrange(0, 6)):
                s.send_block(block)
            if kind == "block":
                s.read_trigger()
                size = len(block) // 4 if s.stream_mode == 1 else len(block)
                s.send_raw(s.header(oh.FLAG_DATA, size) + block[:rnd.randrange(0, len(block))])
        elif kind == "capture":
            s.initialize(device=in_dev, direction="input", channels=2)
            s.start(rate=48000, bits=32, channels=2, netbuftime=0.25, stream="pcm")
            for _ in range(rnd.randrange(0, 4)):
                s.request(1024)
            # Asked, and gone before (or while) the answer arrives.
            s.send_header(oh.FLAG_DATA, 4096)
            if rnd.random() < 0.5:
                s.recv_exact(rnd.randrange(1, 64))
        outcome = kind
    except oh.HostError:
        # Refused, or an answer that did not come in time (two captures on one exclusive device).
        outcome = f"{kind} (cut short)"
    finally:
        if s is not None:
            s.close()
        with TALLY_LOCK:
            tally[outcome] = tally.get(outcome, 0) + 1


def play_bit_for_bit(d, keydir, backend, out_dev):
    """A fresh session plays random samples; on virtual hardware the newest recording holds them exactly."""
    rnd = random.Random(SEED)
    # Whole device periods (480 frames) and driver buffers (512): a last partial period stays queued.
    frames = 3 * 7680
    data = bytes(rnd.randrange(256) for _ in range(frames * 8))
    with connect(keydir) as s:
        before = len(d.find("ASIO output PCM output queue underrun", marker="?", exact=True))
        s.initialize(device=out_dev, channels=2)
        # Devices start once the queue is full, so it must be shorter than the stream; the null engine
        # never drains its queue, so there the whole stream must fit.
        s.start(rate=48000, bits=32, channels=2, netbuftime=1.0 if backend == "null" else 0.25, stream="pcm")
        for i in range(0, len(data), 8192):
            assert s.send_block(data[i:i + 8192]).status == 0
        s.end_stream()
        if backend == "null":
            assert s.keepalive().get("result") == "1"
            return
        if backend == "asio":
            d.wait_line("ASIO output PCM output queue underrun", marker="?", exact=True, count=before + 1)
            s.stop()
        deadline = time.monotonic() + 10
        while True:
            newest = max(Path(d.workdir).glob("rec-out-*.raw"), key=lambda p: int(p.stem.split("-")[-1]))
            if data in newest.read_bytes():
                break
            assert time.monotonic() < deadline, f"{newest.name} does not hold the stream"
            time.sleep(0.1)
        if backend == "wasapi":
            s.stop()


def settle(pid, base, timeout=10.0):
    """The figures once descriptors and threads are back where they were (or the time is up)."""
    deadline = time.monotonic() + timeout
    while True:
        now = figures(pid)
        if (now["fds"] <= base["fds"] and now["threads"] <= base["threads"]) or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


@pytest.mark.parametrize("backend", [pytest.param(b, marks=needs_backend(b)) for b in sorted(BACKENDS)])
def test_vanishing_hosts_leave_a_daemon_that_plays_and_holds_nothing(daemon, keydir, tmp_path, backend):
    hw, out_dev, in_dev, wave, sessions = BACKENDS[backend]
    env = {"ORVANE_BACKEND": backend, "KORALEN_TRACE": "1"}
    if hw:
        (tmp_path / "hw.xml").write_text(hw)
        env["ORVANE_VIRTUAL_HW"] = tmp_path / "hw.xml"
    if SANITIZED:
        # A small quarantine, so that freed memory counts as freed in the RSS figure.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
    d = daemon(env=env)
    # The first session creates what lives as long as the daemon (engine list, thread pools).
    play_bit_for_bit(d, keydir, backend, out_dev)
    margin = {"fds": 2, "threads": 1, "rss_kib": (48 if SANITIZED else 16) * 1024}
    time.sleep(0.5)
    base = figures(d.proc.pid)

    rnd = random.Random(f"{SEED}-{backend}")
    tally = {}
    half_open = [oh.Session(HOST, timeout=5.0, authenticate=False) for _ in range(HALF_OPEN)]
    try:
        # Only authenticated sessions are served: the connections without a first line take no slot.
        with connect(keydir) as s:
            assert s.keepalive().get("result") == "1"
        started = time.monotonic()
        for first in range(0, sessions, wave):
            threads = [threading.Thread(target=chaos_session,
                                        args=(rnd.choice(KINDS), keydir, random.Random(rnd.random()),
                                              out_dev, in_dev, tally))
                       for _ in range(min(wave, sessions - first))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
                assert not t.is_alive()
        chaos_seconds = time.monotonic() - started
    finally:
        for h in half_open:
            h.close()

    assert d.proc.poll() is None, d.stderr_text()
    play_bit_for_bit(d, keydir, backend, out_dev)
    after = settle(d.proc.pid, base)
    print(f"\nchaos {backend}: {sessions} sessions ({wave} at a time) + {HALF_OPEN} half-open in "
          f"{chaos_seconds:.1f} s; ended by kind: {dict(sorted(tally.items()))}; before {base}, after {after}")
    for k in base:
        assert after[k] <= base[k] + margin[k], f"{k}: {base[k]} before, {after[k]} after"
