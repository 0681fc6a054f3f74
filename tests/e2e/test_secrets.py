"""Secrets in the running daemon's memory: the key's password and sealed replies' plaintext are gone
(wiped, not just freed) once used, read back through /proc/PID/mem."""

import re
from pathlib import Path

import pytest

import orvane_host as oh
from conftest import needs_backend, sanitizers

# A sanitizer's allocator reserves terabytes and keeps freed blocks aside: the plain build is scanned.
pytestmark = pytest.mark.skipif(sanitizers() != "", reason="memory is scanned in the plain build only")
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
MAP_LINE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$")
# What only a sealed getdevices reply of wasapi-endpoints.xml holds, in its written form.
SEALED_PLAINTEXT = [b'usbid="20b1:3008"', b'model="Orvane USB DAC 384"', b'manufacturer="Orvane Audio"']


def private_memory(pid):
    """The readable anonymous memory of the process (heap, stacks, anonymous maps), region by region."""
    with open(f"/proc/{pid}/maps") as maps:
        regions = [MAP_LINE.match(line) for line in maps]
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for m in regions:
            if not m or m[3][0] != "r" or (m[4] and m[4] not in ("[heap]", "[stack]")):
                continue
            start, end = int(m[1], 16), int(m[2], 16)
            try:
                mem.seek(start)
                yield mem.read(end - start)
            except OSError:
                continue


def found(pid, needles):
    """The needles that occur anywhere in that memory."""
    hits = set()
    for region in private_memory(pid):
        hits.update(n for n in needles if n in region)
    return hits


def password_pieces(keydir):
    # Any 8 bytes of it: a freed block keeps its tail even where the allocator wrote its links.
    password = (keydir / "endpoint.pass").read_text().split("\n")[0].encode()
    assert len(password) >= 16
    return [password[i:i + 8] for i in range(len(password) - 7)]


def test_password_is_not_in_memory_after_start_up_and_after_a_session(daemon, keydir):
    d = daemon()
    pieces = password_pieces(keydir)
    assert not found(d.proc.pid, pieces)
    with oh.Session("127.0.0.1", keys=str(keydir), features=1, timeout=15.0) as s:
        s.keepalive()
    d.wait_line("disconnected 127.0.0.1", marker="-")
    assert not found(d.proc.pid, pieces)


@needs_backend("wasapi")
def test_sealed_reply_plaintext_is_not_in_memory_after_the_session(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "wasapi", "ORVANE_VIRTUAL_HW": str(FIXTURES / "wasapi-endpoints.xml")})
    # Plain sessions never carry the identities: the scan finds none before any sealed one.
    with oh.Session("127.0.0.1", keys=str(keydir), timeout=15.0) as s:
        s.devices("output")
    d.wait_line("disconnected 127.0.0.1", marker="-")
    assert not found(d.proc.pid, SEALED_PLAINTEXT)
    for round_ in range(2):
        with oh.Session("127.0.0.1", keys=str(keydir), features=1, timeout=15.0) as s:
            assert any(dev.get("usbid") == "20b1:3008" for dev in s.devices("output"))
        d.wait_line("disconnected 127.0.0.1", marker="-", count=2 + round_)
        assert not found(d.proc.pid, SEALED_PLAINTEXT), f"after sealed session {round_ + 1}"
