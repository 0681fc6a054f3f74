"""End-to-end harness: every test runs in a private network namespace of its own.

Before each test the pytest process itself (the worker, under pytest-xdist) moves into a fresh
network namespace with unshare(CLONE_NEWNET) and brings up loopback (with IPv4 multicast routed
over it) and a veth pair v0/v1 carrying fd00::1/64, so IPv6 multicast has a link. The daemon it
starts and every socket the test opens live in that namespace: nothing reaches a real network.

Fixtures:
  keydir       a key set made once per session with orvane-keygen (host.key.pem for the host side)
  netns        the fresh namespace (autouse)
  daemon       factory: daemon(env={...}, keydir=..., cwd=..., logfile=True) -> Daemon
  build_dir    the build directory ($ORVANE_BUILD, default build/)
  wineprefix   with a Windows build (build_dir holds orvane.exe): the test's own wine prefix, whose
               wine server runs in the test's namespace; the daemon runs as scripts/wine.sh orvane.exe.
               $ORVANE_WINE_TEMPLATE names an initialised prefix to copy; without it one is made per run.

Helper: assert_serves_fresh_session(keydir) after a failure case.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

import orvane_host as host  # noqa: E402

CLONE_NEWNET = 0x40000000
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer|"
                              r"runtime error: |SUMMARY: UndefinedBehaviorSanitizer")
PORT = 43210


def build_dir():
    return Path(os.environ.get("ORVANE_BUILD", REPO / "build")).resolve()


def sanitizers():
    """The sanitizers the daemon under test was built with ("" for a plain build)."""
    cache = build_dir() / "CMakeCache.txt"
    text = cache.read_text() if cache.exists() else ""
    m = re.search(r"^ORVANE_SANITIZE:STRING=(.*)$", text, re.M)
    return m[1].strip() if m else ""


def windows():
    """True when the build under test is the Windows one: its daemon runs under wine."""
    return (build_dir() / "orvane.exe").exists() and not (build_dir() / "orvane").exists()


WINDOWS = windows()
WINE = REPO / "scripts" / "wine.sh"
WINESERVER = "/usr/lib/wine/wineserver"


def daemon_binary():
    return build_dir() / ("orvane.exe" if WINDOWS else "orvane")


def daemon_command(*args):
    """The command line that runs the daemon of the build under test."""
    return ([str(WINE)] if WINDOWS else []) + [str(daemon_binary()), *args]


def keygen_binary():
    # The key files are the same on both platforms: the Windows run makes them with the Linux tool
    # when it is built, and with its own under wine otherwise.
    if WINDOWS and (REPO / "build" / "orvane-keygen").exists():
        return REPO / "build" / "orvane-keygen"
    return build_dir() / ("orvane-keygen.exe" if WINDOWS else "orvane-keygen")


def built_backends():
    """The backends the daemon under test has: its platform's engine table."""
    table = REPO / "protocol" / ("win32" if WINDOWS else "posix") / "EngineTable.cpp"
    return set(re.findall(r'\{"(\w+)", EngineTable_New<', table.read_text()))


def needs_backend(name):
    return pytest.mark.skipif(WINDOWS and name not in built_backends(),
                              reason=f"the Windows build has no {name} engine yet")


def errno_text(text):
    """The run-time library's text for an error a socket call reports: the Windows library has none
    for Winsock's codes."""
    return "Unknown error" if WINDOWS else text


def make_file_command(path):
    """A device-switch script that creates the file, for the platform's command interpreter."""
    return f"type nul > {path}" if WINDOWS else f"touch {path}"


def linux_only(reason):
    """Marks a test about a facility the Windows daemon does not have."""
    return pytest.mark.skipif(WINDOWS, reason=f"Linux only: {reason}")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes about a minute by design; started first")


def pytest_collection_modifyitems(config, items):
    # Stable: the rest keeps its order.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


# ---------------------------------------------------------------- namespace

_libc = ctypes.CDLL(None, use_errno=True)
# The namespace the test run started in: no daemon is ever started there.
_outer_netns = os.readlink("/proc/thread-self/ns/net")


def in_private_netns():
    return os.readlink("/proc/thread-self/ns/net") != _outer_netns


def _ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def enter_fresh_netns():
    """Moves this process into a new network namespace set up as DESIGN's recipe says."""
    if _libc.unshare(CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        pytest.fail(f"unshare(CLONE_NEWNET) failed: {os.strerror(err)}; the end-to-end tests "
                    "need a private network namespace (run them as root)", pytrace=False)
    # The veth pair's link-local addresses would be tentative for about 2 s (duplicate address
    # detection), and a reply sent out of an interface whose address is still tentative fails.
    with open("/proc/sys/net/ipv6/conf/default/accept_dad", "w") as f:
        f.write("0")
    _ip("link", "set", "lo", "up")
    _ip("link", "set", "lo", "multicast", "on")
    _ip("route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1")
    _ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
    _ip("link", "set", "v0", "up")
    _ip("link", "set", "v1", "up")
    _ip("-6", "addr", "add", "fd00::1/64", "dev", "v0", "nodad")
    assert in_private_netns()


@pytest.fixture(autouse=True)
def netns(request):
    enter_fresh_netns()
    if WINDOWS:
        # Wine's sockets are made by its server, in the server's namespace: each test gets a prefix
        # of its own, so the first wine program of the test starts a server here.
        request.getfixturevalue("wineprefix")
    yield


# ---------------------------------------------------------------- wine

def _make_wine_template(path):
    env = dict(os.environ, WINEPREFIX=str(path))
    # Inside a namespace of its own as well: nothing of wine's start-up reaches a network.
    subprocess.run([str(REPO / "scripts" / "netns.sh"), "sh", "-c",
                    f'"{WINE}" wineboot -i >/dev/null 2>&1; {WINESERVER} -w'], env=env, check=True)
    if not (path / "system.reg").exists():
        pytest.fail(f"wineboot made no prefix in {path}", pytrace=False)


@pytest.fixture(scope="session")
def wine_template(tmp_path_factory):
    """An initialised wine prefix that the tests copy: $ORVANE_WINE_TEMPLATE, or one made once per
    run (under a lock, for the parallel workers)."""
    given = os.environ.get("ORVANE_WINE_TEMPLATE")
    if given:
        return Path(given)
    import fcntl
    root = tmp_path_factory.getbasetemp().parent
    path = root / "wine-template"
    with open(root / "wine-template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (path / "system.reg").exists():
            _make_wine_template(path)
    return path


_wineprefix = None


def _link_or_copy(template):
    """The system's program files are linked (wine only reads them); everything else is copied, as
    wine writes into a file with more than one link in place: the registry, above all."""
    programs = [Path(template) / "drive_c" / "windows", Path(template) / "drive_c" / "Program Files"]

    def copy(src, dst):
        if Path(src).suffix.lower() != ".ini" and any(Path(src).is_relative_to(d) for d in programs):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)
    return copy


@pytest.fixture
def wineprefix(tmp_path, wine_template):
    """A private prefix whose wine server runs in this test's namespace and is ended with the test."""
    global _wineprefix
    prefix = tmp_path / "wineprefix"
    shutil.copytree(wine_template, prefix, symlinks=True, copy_function=_link_or_copy(wine_template))
    _wineprefix = prefix
    env = dict(os.environ, WINEPREFIX=str(prefix))
    server = subprocess.Popen([WINESERVER, "-f", "-p"], env=env, stdin=subprocess.DEVNULL)
    if os.readlink(f"/proc/{server.pid}/ns/net") != os.readlink("/proc/thread-self/ns/net"):
        server.kill()
        pytest.fail("the wine server is not in the test's network namespace", pytrace=False)
    yield prefix
    subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait(10)


def listening(port, family=4):
    """True when a TCP socket of this namespace listens on the port (IPv4 or IPv6 table)."""
    table = "/proc/thread-self/net/tcp" if family == 4 else "/proc/thread-self/net/tcp6"
    try:
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state = fields[1], fields[3]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                    return True
    except FileNotFoundError:
        pass
    return False


def assert_serves_fresh_session(keydir, addr="127.0.0.1"):
    """After a failure case: the daemon of this namespace still authenticates and answers a new host."""
    import orvane_host

    with orvane_host.Session(addr, PORT, keys=str(keydir), timeout=10.0) as s:
        assert s.keepalive().get("result") == "1"


# ---------------------------------------------------------------- keys

@pytest.fixture(scope="session")
def keydir(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys") / "set"
    make_keys(d)
    return d


def make_keys(d):
    binary = keygen_binary()
    if not binary.exists():
        pytest.fail(f"{binary} is not built", pytrace=False)
    # The Windows tool runs in a namespace of its own too, as nothing of wine may start outside one.
    wine = [str(REPO / "scripts" / "netns.sh"), str(WINE)] if binary.suffix == ".exe" else []
    subprocess.run([*wine, str(binary), str(d)], check=True, stdout=subprocess.DEVNULL)
    return Path(d)


# ---------------------------------------------------------------- discovery

DISCOVER = '<?xml version="1.0" encoding="utf-8"?><orvane><discover>network audio</discover></orvane>'
# A request of its own root name: its reply marks the end of an exchange.
_PROBE = b"<endofexchange><discover>network audio</discover></endofexchange>"


def discovery_exchange(*payloads, target="224.0.0.199", iface=None, port=PORT, expect=0,
                       timeout=10.0):
    """Sends the datagrams in order from one socket, then a probe discover; returns the replies
    to the datagrams (DiscoveryReply objects, the probe's own reply left out).

    The daemon answers one socket's datagrams in turn, so by the time the probe's reply is in,
    whatever it answers to the earlier ones is in too: a test that expects no answer needs no
    fixed wait. `expect` replies are waited for as well, in case loopback delivers out of order.
    """
    s, addr = host._udp_socket(target, port, iface)
    replies = []
    probed = False
    try:
        for payload in payloads:
            s.sendto(payload.encode() if isinstance(payload, str) else payload, addr)
        s.sendto(_PROBE, addr)
        deadline = time.monotonic() + timeout
        while not probed or len(replies) < expect:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"discovery exchange with {target}: {len(replies)} of {expect} "
                            f"replies, probe answered: {probed}, within {timeout} s",
                            pytrace=False)
            if not select.select([s], [], [], left)[0]:
                continue
            data, sender = s.recvfrom(65536)
            reply = host.DiscoveryReply(sender, data)
            try:
                reply.root = ET.fromstring(data.rstrip(b"\0"))
            except ET.ParseError:
                pass
            if reply.root is not None and reply.root.tag == "endofexchange":
                probed = True
            else:
                replies.append(reply)
    finally:
        s.close()
    return replies


# ---------------------------------------------------------------- daemon

def parse_log_line(line):
    """A log file line "M YYYY/MM/DD HH:MM:SS text" -> (marker, text); None for other lines."""
    if len(line) < 22 or line[1] != " " or line[21] != " ":
        return None
    return line[0], line[22:]


def parse_stderr_line(line):
    """A standard error line "[ident] (pid): text" -> text; None for other lines."""
    if not line.startswith("["):
        return None
    pos = line.find("): ")
    if pos < 0:
        return None
    return line[pos + 3:]


class Daemon:
    def __init__(self, proc, workdir, log_path, stderr_path, stdout_path):
        self.proc = proc
        self.workdir = workdir
        self.log_path = log_path
        self.stderr_path = stderr_path
        self.stdout_path = stdout_path

    # -- output
    def log_text(self):
        if self.log_path is None or not self.log_path.exists():
            return ""
        return self.log_path.read_text(errors="replace")

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def stdout_text(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def lines(self):
        """(marker, text) of every log line: from the log file, or from standard error (marker None)."""
        out = []
        if self.log_path is not None:
            for line in self.log_text().splitlines():
                parsed = parse_log_line(line)
                if parsed:
                    out.append(parsed)
        else:
            for line in self.stderr_text().splitlines():
                text = parse_stderr_line(line)
                if text is not None:
                    out.append((None, text))
        return out

    def find(self, text, marker=None, exact=False):
        """Log lines whose text starts with (or, exact, equals) text, with the marker if given."""
        found = []
        for m, t in self.lines():
            if marker is not None and m != marker:
                continue
            if (t == text) if exact else t.startswith(text):
                found.append((m, t))
        return found

    def wait_line(self, text, marker=None, exact=False, timeout=10.0, count=1):
        """Waits until count lines match; returns them. Fails when the daemon ends first."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(text, marker, exact)
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                found = self.find(text, marker, exact)
                if len(found) >= count:
                    return found
                pytest.fail(f"daemon ended (status {self.proc.returncode}) before log line "
                            f"{marker!r} {text!r}\nlog:\n{self.log_text()}\nstderr:\n"
                            f"{self.stderr_text()}", pytrace=False)
            if time.monotonic() > deadline:
                pytest.fail(f"no log line {marker!r} {text!r} within {timeout} s\nlog:\n"
                            f"{self.log_text()}\nstderr:\n{self.stderr_text()}", pytrace=False)
            time.sleep(0.02)

    def wait_listening(self, port=PORT, family=4, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not listening(port, family):
            if self.proc.poll() is not None:
                pytest.fail(f"daemon ended (status {self.proc.returncode}) before listening\n"
                            f"log:\n{self.log_text()}\nstderr:\n{self.stderr_text()}",
                            pytrace=False)
            if time.monotonic() > deadline:
                pytest.fail(f"daemon not listening on {port} within {timeout} s\nlog:\n"
                            f"{self.log_text()}\nstderr:\n{self.stderr_text()}", pytrace=False)
            time.sleep(0.02)
        return self

    # -- process
    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"daemon still running after {timeout} s\nlog:\n{self.log_text()}",
                        pytrace=False)

    def stop(self, sig=None, timeout=10.0):
        """Sends sig and returns the exit status (a negative number: killed by that signal).

        By default the stop request of the platform: SIGTERM, or for the Windows daemon SIGINT,
        which wine hands to the console control handlers as Ctrl-C."""
        if sig is None:
            sig = signal.SIGINT if WINDOWS else signal.SIGTERM
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def base_env(keydir):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if WINDOWS:
        # The test's own prefix (the netns fixture made it); wine needs a home for its settings.
        env["WINEPREFIX"] = str(_wineprefix)
        env["HOME"] = os.environ.get("HOME", "/root")
    # Sanitizer builds find their options this way.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if keydir is not None:
        env["ORVANE_KEYDIR"] = str(keydir)
    return env


@pytest.fixture
def daemon(tmp_path, keydir):
    """Factory that starts the daemon; every daemon started is stopped at the end of the test.

    env: settings added to a clean environment (ORVANE_KEYDIR is the session key set unless
    given; a value None removes a variable). logfile: True writes the log to workdir/orvane.log
    (ORVANE_LOGFILE), False leaves it on standard error. cwd: the working directory (default a
    fresh directory of the test). wrapper: a command line that runs the daemon (setarch ...).
    """
    started = []

    def start(env=None, logfile=True, cwd=None, args=(), wait=True, wrapper=()):
        workdir = Path(cwd) if cwd else tmp_path / f"run{len(started)}"
        workdir.mkdir(parents=True, exist_ok=True)
        full_env = base_env(keydir)
        log_path = None
        if logfile:
            log_path = workdir / "orvane.log"
            full_env["ORVANE_LOGFILE"] = str(log_path)
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = str(value)
        stderr_path = workdir / "stderr.txt"
        stdout_path = workdir / "stdout.txt"
        if not in_private_netns():
            pytest.fail("refusing to start the daemon outside a private network namespace",
                        pytrace=False)
        binary = daemon_binary()
        if not binary.exists():
            pytest.fail(f"{binary} is not built", pytrace=False)
        with open(stderr_path, "wb") as err, open(stdout_path, "wb") as out:
            proc = subprocess.Popen([*wrapper, *daemon_command(*args)], cwd=workdir, env=full_env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        d = Daemon(proc, workdir, log_path, stderr_path, stdout_path)
        started.append(d)
        if wait:
            d.wait_listening()
        return d

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.send_signal(signal.SIGINT if WINDOWS else signal.SIGTERM)
            try:
                d.proc.wait(5)
            except subprocess.TimeoutExpired:
                d.kill()
    # A sanitized daemon reports on standard error (leaks at exit): any report fails the test.
    for d in started:
        report = SANITIZER_REPORT.search(d.stderr_text())
        if report:
            pytest.fail(f"sanitizer report from the daemon in {d.workdir}:\n"
                        f"{d.stderr_text()[report.start():][:4000]}", pytrace=False)


# A recording device writes as it plays: its file reaches its size once the stream has been played.
def wait_size(path, size, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not path.exists() or path.stat().st_size < size:
        assert time.monotonic() < deadline, f"{path} has {path.stat().st_size if path.exists() else 0} " \
                                            f"of {size} bytes after {timeout} s"
        time.sleep(0.02)
    return path.read_bytes()
