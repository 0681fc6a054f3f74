"""Listener: socket set-up with the IPv4-only fall-back and retries, the single-connection rule of the
"asio" backend, reaping, and ending with sessions open."""

import ctypes
import os
import resource
import select
import signal
import socket
import time

import pytest

import orvane_host as host
from conftest import DISCOVER, PORT, discovery_exchange, errno_text, linux_only, listening


def session(keydir, addr="127.0.0.1", **kw):
    return host.Session(addr, PORT, keys=str(keydir), timeout=5.0, **kw)


def closed_at_once(addr="127.0.0.1", family=socket.AF_INET):
    """Connects and reports whether the daemon closes the connection without a word."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        # A served connection stays silent for its first message's 10 s; a refused one is closed
        # within one loop turn.
        s.settimeout(5.0)
        s.connect((addr, PORT))
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def test_asio_backend_serves_one_host_at_a_time(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "asio"})
    first = session(keydir)
    first.keepalive()
    assert closed_at_once()
    assert closed_at_once("::1", socket.AF_INET6)
    # The refused ones are no connections of the log, but are told in it (the second one only in
    # the count of a later line: a peer can repeat this at will).
    assert len(d.find("connection from ", marker="+")) == 1
    d.wait_line("host 127.0.0.1 refused: the asio backend serves one host at a time", marker="#",
                exact=True)
    first.close()
    d.wait_line("disconnected ", marker="-")
    # Served again once the ended connection was reaped (within one loop turn).
    deadline = time.monotonic() + 10
    while True:
        try:
            second = session(keydir)
            break
        except host.HostError:
            assert time.monotonic() < deadline, "no host served after the first one left"
            time.sleep(0.1)
    second.keepalive()
    second.close()


def test_asio_slot_is_held_only_by_an_authenticated_host(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "asio"})
    silent = socket.create_connection(("127.0.0.1", PORT))
    late = session(keydir, authenticate=False)
    d.wait_line("connection from ", marker="+", count=2)
    # Two connections that have not authenticated lock nobody out.
    with session(keydir) as first:
        first.keepalive()
        # One accepted earlier is refused once it authenticates after the first.
        with pytest.raises(host.HostError):
            late.authenticate()
        d.wait_line("host 127.0.0.1 refused: the asio backend serves one host at a time",
                    marker="#", exact=True)
        first.keepalive()
    late.close()
    silent.close()


def _accepted_socket(pid, peer):
    """A copy of the daemon's socket whose peer is `peer` (pidfd_getfd, as root)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
            fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
            assert fd >= 0, os.strerror(ctypes.get_errno())
            sock = socket.socket(fileno=fd)
            try:
                if sock.type == socket.SOCK_STREAM and sock.getpeername() == peer:
                    return sock
            except OSError:
                pass
            sock.close()
    finally:
        os.close(pidfd)
    pytest.fail(f"no daemon socket with peer {peer}")


@linux_only("the daemon's socket descriptors are read; wine's server holds them and refuses the probe count")
def test_vanished_host_is_given_up_within_about_a_minute(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "null"})
    with session(keydir) as s:
        s.keepalive()
        sock = _accepted_socket(d.proc.pid, s.sock.getsockname())
        with sock:
            assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
            idle = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE)
            interval = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL)
            count = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT)
    assert (interval, count) == (10, 3)
    # Silence, then the unanswered probes.
    assert 30 <= idle + interval * count <= 75, idle


def test_oldest_unauthenticated_connections_are_dropped_beyond_32(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "null"})
    silent = []
    try:
        for _ in range(40):
            silent.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        d.wait_line("connection from ", marker="+", count=40)
        d.wait_line("too many unauthenticated connections, dropped 127.0.0.1", marker="#", exact=True)
        # Exactly the eight oldest are closed by the daemon; the others stay.
        deadline = time.monotonic() + 5
        closed = set()
        while len(closed) < 8 and time.monotonic() < deadline:
            ready = select.select([c for c in silent if c not in closed], [], [], 0.5)[0]
            for c in ready:
                assert c.recv(1) == b""
                closed.add(c)
        assert closed == set(silent[:8])
        # A host is served while they sit there: the oldest waiting one makes room for it.
        with session(keydir) as s:
            s.keepalive()
        assert silent[8].recv(1) == b""
        # Anyone can make this line: the other eight drops are counted in one more.
        d.wait_line("too many unauthenticated connections, dropped 127.0.0.1 (8 more within 10 s)",
                    marker="#", exact=True, timeout=15)
    finally:
        for c in silent:
            c.close()


@pytest.mark.parametrize("backend", ["null", "ASIO", "wasapi"])
def test_other_backends_serve_many_hosts_at_once(daemon, keydir, backend):
    daemon(env={"ORVANE_BACKEND": backend})
    sessions = [session(keydir), session(keydir, "::1"), session(keydir, features=1)]
    for s in sessions:
        s.keepalive()
    for s in sessions:
        s.close()


def _disable_ipv6():
    # Only this test's namespace loses IPv6.
    for name in ("all", "default", "lo", "v0", "v1"):
        with open(f"/proc/sys/net/ipv6/conf/{name}/disable_ipv6", "w") as f:
            f.write("1")


def test_ipv6_failure_falls_back_to_ipv4_only(daemon, keydir):
    _disable_ipv6()
    d = daemon(wait=False)
    [(_, fallback)] = d.wait_line("Socket failure, falling back to IPv4-only!", marker="#")
    lines = d.lines()
    failure = lines.index(("#", fallback)) - 1
    assert lines[failure][0] == "!" and lines[failure][1].startswith("clSocket::")
    d.wait_listening(PORT)
    assert not listening(PORT, family=6)
    [reply] = discovery_exchange(DISCOVER, expect=1)
    assert reply.attrs["result"] == "OK"
    with session(keydir) as s:
        s.keepalive()
    assert len(d.find("", marker="!")) == 1
    assert [t for _, t in d.find("listen discovery on ")] == ["listen discovery on 0.0.0.0"]


def _occupy_port():
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("0.0.0.0", PORT))
    blocker.listen(1)
    return blocker


def test_setup_is_retried_after_a_pause(daemon):
    blocker = _occupy_port()
    d = daemon(env={"ORVANE_IPV6": "0"}, wait=False)
    [(_, failure)] = d.wait_line("clSocket::Bind(): bind()", marker="!")
    assert failure == "clSocket::Bind(): bind(): " + errno_text("Address already in use")
    blocker.close()
    d.wait_listening(PORT)
    # IPv6 was off from the start: no fall-back line.
    assert not d.find("Socket failure", marker="#")
    assert d.stop() == 0


def test_stop_signal_during_setup_pause_ends_without_more_tries(daemon):
    blocker = _occupy_port()
    d = daemon(env={"ORVANE_IPV6": "0"}, wait=False)
    d.wait_line("clSocket::Bind(): bind()", marker="!")
    # Counted just before the signal: a slow test may have let another attempt pass.
    tries = len(d.find("clSocket::Bind(): bind()", marker="!"))
    started = time.monotonic()
    assert d.stop(timeout=5) == 0
    assert time.monotonic() - started < 1.0
    assert len(d.find("clSocket::Bind(): bind()", marker="!")) == tries
    blocker.close()


def _fill_output_queue(s):
    """Streams silence until the daemon stops asking for more (its queue is full)."""
    block = bytes(4 * 2 * 2205)
    for _ in range(200):
        try:
            s.read_trigger(timeout=0.5)
        except host.HostError:
            return True
        s.send_raw(s.header(host.FLAG_DATA, len(block) // 4) + block)
    return False


@pytest.mark.parametrize("sig", [signal.SIGINT,
                                 pytest.param(signal.SIGTERM, marks=linux_only("the termination signal"))])
def test_stop_signal_with_sessions_open_ends_every_connection(daemon, keydir, sig):
    d = daemon(env={"ORVANE_BACKEND": "null"})
    idle = session(keydir)
    streaming = session(keydir, "::1", features=1)
    streaming.initialize(device="", direction="output")
    streaming.start(rate=44100, bits=32, channels=2, netbuftime=0.05, stream="pcm")
    # The connection now blocks in a push that would wait 10 s.
    assert _fill_output_queue(streaming)
    started = time.monotonic()
    assert d.stop(sig, timeout=5) == 0
    assert time.monotonic() - started < 3.0
    assert len(d.find("disconnected ", marker="-")) == 2
    for s in (idle, streaming):
        assert s.is_closed(timeout=1.0)
        s.close()


@linux_only("a descriptor limit to exhaust")
def test_failed_accept_is_logged_and_the_loop_goes_on(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "null"})
    # No descriptor left for the next accepted connection.
    open_fds = len(os.listdir(f"/proc/{d.proc.pid}/fd"))
    soft, hard = resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (open_fds, hard))
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=2):
        [(_, line)] = d.wait_line("clSocket::Accept(): ", marker="!")[:1]
        assert "Too many open files" in line
        [reply] = discovery_exchange(DISCOVER, expect=1)
        assert reply.attrs["result"] == "OK"
        # The socket rests a second after each failure instead of failing on every turn.
        d.wait_line("clSocket::Accept(): ", marker="!", count=2)
        failures = len(d.find("clSocket::Accept(): ", marker="!"))
        assert failures <= int(time.monotonic() - started) + 1
    resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
    with session(keydir) as s:
        s.keepalive()
    assert d.stop() == 0


@pytest.mark.slow
@pytest.mark.timeout(110)
def test_setup_gives_up_after_61_tries_and_ends_with_3_naming_port_and_reason(daemon):
    # The IPv4 port is taken for good: the first try fails with IPv6 on and falls back, the
    # other 60 fail over IPv4 alone, one second apart.
    blocker = _occupy_port()
    started = time.monotonic()
    d = daemon(wait=False)
    assert d.wait_exit(timeout=95) == 3
    elapsed = time.monotonic() - started
    blocker.close()
    lines = d.lines()
    failures = [i for i, (m, t) in enumerate(lines) if m == "!"]
    assert len(failures) == 61 and all(lines[i][1].startswith("clSocket::Bind(): bind()")
                                       for i in failures), lines
    assert d.find("Socket failure, falling back to IPv4-only!", marker="#") == [
        lines[failures[0] + 1]]
    assert 59.5 < elapsed < 90
    assert lines[-1] == ("#", f"giving up: cannot listen on port {PORT}: "
                              "clSocket::Bind(): bind(): " + errno_text("Address already in use"))
