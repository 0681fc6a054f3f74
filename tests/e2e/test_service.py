"""Running under a service manager: readiness and stop notices, journal lines, log reopening."""

import os
import select
import shutil
import signal
import socket
import time

import pytest

import orvane_host as host
from conftest import PORT, listening
from conftest import linux_only

pytestmark = linux_only("systemd notices, the journal, syslog and SIGHUP")


def _notify_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(path))
    return s


def _notices(sock, timeout, count=None):
    """Notices received within timeout (or until count arrived), each a list of its lines."""
    got = []
    deadline = time.monotonic() + timeout
    while count is None or len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            break
        got.append(sock.recv(4096).decode().split("\n"))
    return got


def test_ready_only_once_the_port_answers_and_stopping_on_sigterm(daemon, tmp_path):
    sock = _notify_socket(tmp_path / "notify")
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("0.0.0.0", PORT))
    blocker.listen(1)
    try:
        d = daemon(env={"NOTIFY_SOCKET": tmp_path / "notify", "ORVANE_BACKEND": "null"}, wait=False)
        d.wait_line("clSocket::Bind(): bind()", marker="!")
        # Set-up is being retried: not ready.
        assert _notices(sock, 1.5) == []
    finally:
        blocker.close()
    [ready] = _notices(sock, 10, count=1)
    assert "READY=1" in ready and f"STATUS=Listening on port {PORT}" in ready
    # The taken port made it fall back to IPv4 alone.
    assert listening(PORT)
    with socket.create_connection(("127.0.0.1", PORT), timeout=5):
        pass
    assert d.stop(signal.SIGTERM) == 0
    assert _notices(sock, 5, count=1) == [["STOPPING=1"]]
    assert _notices(sock, 0.2) == []


@pytest.mark.parametrize("matching", [True, False])
def test_journal_stream_drops_the_stderr_prefix(daemon, tmp_path, matching):
    workdir = tmp_path / "run"
    workdir.mkdir()
    stderr_file = workdir / "stderr.txt"
    stderr_file.touch()
    st = os.stat(stderr_file)
    # The harness truncates the same file: its device and inode stay.
    stream = f"{st.st_dev}:{st.st_ino}" if matching else f"{st.st_dev}:{st.st_ino + 1}"
    d = daemon(env={"JOURNAL_STREAM": stream, "ORVANE_BACKEND": "null"}, logfile=False, cwd=workdir)
    d.stop()
    lines = d.stderr_text().splitlines()
    banner = [x for x in lines if "orvane network audio endpoint " in x]
    assert len(banner) == 1
    if matching:
        # Priority instead of ident, pid and time; info for " ", error for "#" and so on.
        assert banner[0].startswith("<6>orvane network audio endpoint ")
        assert f"<6>listen TCP port {PORT} on 0.0.0.0" in lines
        assert all(x.startswith(("<3>", "<4>", "<5>", "<6>")) for x in lines), lines
    else:
        assert banner[0].startswith(f"[{d.proc.args[-1]}] ({d.proc.pid}): orvane network audio endpoint ")


def test_sighup_reopens_a_moved_log_file_and_keeps_an_unmoved_one(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "null"})
    moved = d.log_path.with_name("orvane.log.1")
    os.rename(d.log_path, moved)
    d.proc.send_signal(signal.SIGHUP)
    d.wait_line("log reopened", exact=True)
    with host.Session("127.0.0.1", keys=str(keydir), timeout=5) as s:
        s.keepalive()
    d.wait_line("disconnected 127.0.0.1", marker="-")
    old = moved.read_text()
    assert "orvane network audio endpoint " in old and "connection from" not in old
    # Appended, never truncated: a SIGHUP without logrotate loses nothing.
    d.proc.send_signal(signal.SIGHUP)
    d.wait_line("log reopened", exact=True, count=2)
    assert d.find("connection from 127.0.0.1", marker="+")
    assert d.proc.poll() is None
    assert d.stop() == 0


# The daemon alone gets a /dev of its own whose log socket is the test's: glibc's syslog always
# writes to /dev/log, and none exists here. Device nodes it may need stay reachable.
_OWN_DEV_LOG = ('d=$0; mkdir -p "$d/realdev"; mount --bind /dev "$d/realdev"; mount -t tmpfs tmpfs /dev; '
                'for n in null zero random urandom full; do ln -s "$d/realdev/$n" /dev/$n; done; '
                'ln -s "$d/log" /dev/log; exec "$@"')


def test_syslog_setting_sends_lines_with_priority_and_pid(daemon, tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(tmp_path / "log"))
    d = daemon(env={"ORVANE_SYSLOG": "1", "ORVANE_BACKEND": "null", "ORVANE_CONFIG": tmp_path / "none.xml"},
               logfile=False, wrapper=("unshare", "-m", "sh", "-c", _OWN_DEV_LOG, str(tmp_path)))
    want = {f"listen TCP port {PORT} on 0.0.0.0": 30, "Configuration file read failure: ": 27}
    seen = {}
    deadline = time.monotonic() + 10
    while len(seen) < len(want) and time.monotonic() < deadline:
        if not select.select([sock], [], [], 0.5)[0]:
            continue
        text = sock.recv(65536).decode()
        for line, priority in want.items():
            if line in text:
                seen[line] = text
                assert text.startswith(f"<{priority}>"), text
                assert f"orvane[{d.proc.pid}]: " in text, text
    assert set(seen) == set(want), seen
    assert d.stderr_text() == ""
    assert d.stop() == 0
