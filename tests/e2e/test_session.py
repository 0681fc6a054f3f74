"""One control session end to end: authentication, plain and sealed framing, trace output, limits."""

import base64
import socket
import struct
import threading
import time

import pytest
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import orvane_host as oh
from conftest import assert_serves_fresh_session


@pytest.fixture
def ep(daemon):
    """A daemon on the null engine."""
    return daemon(env={"ORVANE_BACKEND": "null"})


def open_session(keydir, **kw):
    return oh.Session("127.0.0.1", keys=str(keydir), timeout=10.0, **kw)


def test_plain_session_without_features(ep, keydir):
    with open_session(keydir) as s:
        assert not s.secure and s.endpoint_verified
        assert s.auth_reply.get("endpoint_id") == "com.brevik.orvane"
        assert s.keepalive().get("result") == "1"
        # A plain reply is one line of text.
        s.send_message(oh.to_text(oh.document("keepalive")))
        assert s.recv_line().startswith(oh.XML_DECL + "<orvane><operation ")


@pytest.mark.parametrize("features", [1, 3])
def test_sealed_session_counts_both_directions(ep, keydir, features):
    with open_session(keydir, features=features) as s:
        assert s.secure and s.endpoint_verified
        for _ in range(3):
            assert s.keepalive().get("result") == "1"
        assert (s.send_counter, s.recv_counter) == (4, 4)


def test_sealed_nonce_tails_tell_directions_apart(ep, keydir):
    with open_session(keydir, features=1) as s:
        text = oh.to_text(oh.document("keepalive")).encode()
        key = ChaCha20Poly1305(s.session_key)
        # Counter 1 with the host's tail (zeros); the reply opens with counter 1 and the endpoint's.
        sealed = key.encrypt(struct.pack("<Q", 1) + b"\0" * 4, text, None)
        s.send_raw(struct.pack("<I", len(sealed)) + sealed)
        (n,) = struct.unpack("<I", s.recv_exact(4))
        reply = key.decrypt(struct.pack("<Q", 1) + b"\xff" * 4, s.recv_exact(n), None)
        assert b'result="1"' in reply
        # Counter 2 with the endpoint's tail is not a host message.
        sealed = key.encrypt(struct.pack("<Q", 2) + b"\xff" * 4, text, None)
        s.send_raw(struct.pack("<I", len(sealed)) + sealed)
        assert s.is_closed(5)
    ep.wait_line("protocol error: ", marker="!")
    assert_serves_fresh_session(keydir)


def test_endpoint_signature_verifies_with_endpoint_key(ep, keydir):
    keys = oh.HostKeys.load(str(keydir))
    s = oh.Session("127.0.0.1", host_keys=keys, authenticate=False, timeout=10.0)
    line, eph = s.authenticate_line(None)
    s.send_raw(line.encode() + b"\n")
    root = oh.parse_reply(s.recv_line())
    assert list(root.attrib) == ["endpoint_id", "public_key", "signature"]
    pub = base64.b64decode(root.get("public_key"))
    sig = base64.b64decode(root.get("signature"))
    assert len(pub) == 65 and pub[0] == 4 and len(sig) == 64
    assert oh.verify_raw_signature(keys.endpoint_key, pub, sig)
    assert not oh.verify_raw_signature(keys.endpoint_key, pub[:-1] + bytes([pub[-1] ^ 1]), sig)
    s.close()


NO_VERIFY = "signature does not verify with the host key"


@pytest.mark.parametrize("case,check", [
    ("features 2", "features without sealed sessions"),
    ("features 1 signed over key alone", NO_VERIFY),
    ("other host key", NO_VERIFY),
    ("getdevices first", None),
    ("no signature", NO_VERIFY),
])
def test_refused_authentication_closes_without_reply(ep, keydir, case, check):
    s = open_session(keydir, authenticate=False)
    if case == "features 2":
        line, _ = s.authenticate_line(2)
    elif case == "features 1 signed over key alone":
        line, _ = s.authenticate_line(1, sign_features=False)
    elif case == "other host key":
        line, _ = s.authenticate_line(None, signing_key=ec.generate_private_key(ec.SECP256R1()))
    elif case == "getdevices first":
        line = oh.to_text(oh.document("getdevices"))
    else:
        line = oh.XML_DECL + '<authenticate public_key="BAAA"/>'
    s.send_raw(line.encode() + b"\n")
    assert s.is_closed(5)
    s.close()
    ep.wait_line("disconnected 127.0.0.1", marker="-")
    assert not ep.find("protocol error")
    # One line naming the check, nothing of the keys or the line sent.
    refused = [t for _, t in ep.find("authentication failed")]
    assert refused == ([f"authentication failed from 127.0.0.1: {check}"] if check else [])
    assert_serves_fresh_session(keydir)


def test_replayed_authenticate_refused(ep, keydir):
    first = open_session(keydir, authenticate=False)
    line, eph = first.authenticate_line(1)
    first.authenticate(1, line=line, eph=eph)
    assert first.keepalive().get("result") == "1"
    first.close()
    again = open_session(keydir, authenticate=False)
    again.send_raw(line.encode() + b"\n")
    assert again.is_closed(5)
    again.close()
    ep.wait_line("authentication failed from 127.0.0.1: ephemeral key already used (replay)", marker="!",
                 exact=True)
    assert_serves_fresh_session(keydir)
    assert len(ep.find("authentication failed")) == 1


@pytest.mark.parametrize("tamper", ["replay", "alter"])
def test_replayed_or_altered_sealed_message_ends_session(ep, keydir, tamper):
    with open_session(keydir, features=1) as s:
        frame = s.seal(oh.to_text(oh.document("keepalive")))
        s.send_raw(frame)
        assert 'result="1"' in s.recv_message()
        if tamper == "alter":
            frame = s.seal(oh.to_text(oh.document("keepalive")))
            frame = frame[:10] + bytes([frame[10] ^ 0x40]) + frame[11:]
        s.send_raw(frame)
        assert s.is_closed(5)
    ep.wait_line("protocol error: ", marker="!")
    assert_serves_fresh_session(keydir)


@pytest.mark.parametrize("length", [0, 15, 16 * 1024 * 1024 + 1])
def test_sealed_length_out_of_range_ends_session(ep, keydir, length):
    with open_session(keydir, features=1) as s:
        s.send_raw(struct.pack("<I", length))
        assert s.is_closed(5)
    ep.wait_line(f"protocol error: clOrvaneConnection::ReadSealed(): sealed length {length} out of range",
                 marker="!", exact=True)
    assert_serves_fresh_session(keydir)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(ln.split()[1]) for ln in f if ln.startswith("VmRSS:"))


def test_announced_sealed_bodies_that_never_come_hold_no_memory_and_end_after_10_s(ep, keydir):
    sessions = [open_session(keydir, features=1) for _ in range(20)]
    try:
        before = rss_kib(ep.proc.pid)
        begin = time.monotonic()
        for s in sessions:
            s.send_raw(struct.pack("<I", 16 * 1024 * 1024) + b"x" * 100)
        time.sleep(1.0)
        # 20 bodies of 16 MiB allocated up front would be 320 MiB.
        grown = rss_kib(ep.proc.pid) - before
        assert grown < 32 * 1024, f"RSS grew by {grown} KiB"
        for s in sessions:
            assert s.is_closed(max(0.1, begin + 14.0 - time.monotonic()))
        assert time.monotonic() - begin > 9.0
    finally:
        for s in sessions:
            s.close()
    ep.wait_line("disconnected ", marker="-", count=20)
    timed_out = ep.find("protocol error: clOrvaneConnection::ReadSealed(): sealed message not complete "
                        "within 10000 ms", marker="!", exact=True)
    assert len(timed_out) == 20
    assert_serves_fresh_session(keydir)


def test_silent_and_trickling_first_lines_dropped_after_10_s(ep, keydir):
    silent = socket.create_connection(("127.0.0.1", 43210))
    trickle = oh.Session("127.0.0.1", keys=str(keydir), authenticate=False)
    line, _ = trickle.authenticate_line(None)
    data = line.encode() + b"\n"
    begin = time.monotonic()
    # Half the line at once, then a byte every half second: data keeps arriving, the line is never
    # complete in time (40 more bytes would take 20 s).
    half = len(data) // 2
    trickle.send_raw(data[:half])
    closed_after = None
    for i in range(40):
        if trickle.is_closed(0.5):
            closed_after = time.monotonic() - begin
            break
        try:
            trickle.send_raw(data[half + i: half + i + 1])
        except OSError:
            assert trickle.is_closed(2)
            closed_after = time.monotonic() - begin
            break
    assert closed_after is not None and 9.0 < closed_after < 16.0, closed_after
    silent.settimeout(5)
    assert silent.recv(1) == b""
    silent.close()
    trickle.close()
    ep.wait_line("disconnected ", marker="-", count=2)
    # Only the trickling one reports something; the silent one leaves just the connection lines.
    assert [t for _, t in ep.find("protocol error: ", marker="!")] == [
        "protocol error: clSocket::PeekRecvLine(): timed out"]
    assert_serves_fresh_session(keydir)


@pytest.mark.parametrize("length,served", [(4096, True), (4097, False), (200000, False)])
def test_first_line_is_capped_at_4_kib(ep, keydir, length, served):
    s = open_session(keydir, authenticate=False)
    line, eph = s.authenticate_line(None)
    # Padded with an attribute nobody reads, to exactly `length` bytes before the line feed.
    pad = length - len(line) - len(' pad=""')
    line = line.replace("<authenticate ", f'<authenticate pad="{"p" * pad}" ', 1)
    assert len(line) == length
    if served:
        s.authenticate(line=line, eph=eph)
        assert s.keepalive().get("result") == "1"
    else:
        try:
            s.send_raw(line.encode() + b"\n")
        except OSError:
            pass  # closed while the rest was still on its way
        assert s.is_closed(5)
        ep.wait_line("protocol error: clSocket::PeekRecvLine(): line too long", marker="!", exact=True)
    s.close()
    assert_serves_fresh_session(keydir)


def test_outside_value_in_a_protocol_error_is_cut(ep, keydir):
    s = open_session(keydir, authenticate=False)
    value = "x" * 1000
    s.send_raw(f'<authenticate features="{value}"/>\n'.encode())
    assert s.is_closed(5)
    s.close()
    [(_, line)] = ep.wait_line("protocol error: ", marker="!")
    assert line.startswith("protocol error: clString::ToUInt(): not an integer 'xxx")
    assert line.endswith(f"... [cut, {len('clString::ToUInt(): not an integer ') + len(value) + 2} bytes]")
    assert len(line) < 400


@pytest.mark.parametrize("features", [None, 1])
def test_reply_escapes_namespace_and_escape_byte_values(ep, keydir, features):
    ns = "&quot;&gt;&lt;injected/&gt;"
    with open_session(keydir, features=features) as s:
        s.send_message(f'{oh.XML_DECL}<orvane xmlns="{ns}"><operation type="keepalive" v="end\x1b\x1b"/>'
                       f'</orvane>')
        reply = s.recv_message()
    assert reply == (f'{oh.XML_DECL}<orvane xmlns="{ns}"><operation result="1" type="keepalive" '
                     f'v="end\x1b\x1b"/></orvane>')


def test_unknown_type_answered_zero_then_closed(ep, keydir):
    with open_session(keydir) as s:
        op = s.command("dance", check=False, extra="kept")
        assert op.get("result") == "0" and op.get("extra") == "kept"
        assert s.is_closed(5)
    assert_serves_fresh_session(keydir)


def test_trace_lines_only_in_plain_sessions(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "null", "ORVANE_TRACE": "1"})
    with open_session(keydir, features=1) as s:
        s.keepalive()
    with open_session(keydir) as s:
        s.keepalive()
    deadline = time.monotonic() + 5
    while "out: " not in d.stdout_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = [ln for ln in d.stdout_text().splitlines() if ln.startswith(("in: ", "out: "))]
    request = oh.to_text(oh.document("keepalive"))
    assert lines == ["in: " + request,
                     "out: " + oh.XML_DECL + '<orvane><operation result="1" type="keepalive"/></orvane>']


def test_twenty_concurrent_sessions(ep, keydir):
    errors = []
    # Every session is open and served before any of them ends.
    together = threading.Barrier(20, timeout=60)

    def run(i):
        try:
            with open_session(keydir, features=1 if i % 2 else None) as s:
                s.initialize(channels=2)
                together.wait()
                assert len(s.formats()["formats"]) == 35
                for _ in range(5):
                    s.keepalive()
                together.wait()
        except Exception as e:  # noqa: BLE001 - reported below
            together.abort()
            errors.append(f"{i}: {e!r}")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert not errors
    ep.wait_line("disconnected ", marker="-", count=20)
    assert len(ep.find("connection from ", marker="+")) == 20
