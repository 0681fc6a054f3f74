"""The daemon process: settings, log forms, key material, configuration file, stop signals."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

import orvane_host as host
from conftest import (DISCOVER, REPO, WINDOWS, base_env, daemon_command, discovery_exchange, in_private_netns,
                      keygen_binary, linux_only, listening, make_keys)

BANNER = "orvane network audio endpoint "
ASIO_NOTICE = "ASIO Technology by Steinberg Media Technologies GmbH."
STDERR_LINE = re.compile(r"^\[(?P<ident>[^\]]*)\] \((?P<pid>\d+)\): (?P<text>.*)$")
FILE_LINE = re.compile(r"^(?P<marker>.) \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?P<text>.*)$")


# ---------------------------------------------------------------- settings

@pytest.mark.parametrize("env,args,message", [
    ({"ORVANE_PORT": "abc"}, (), "ORVANE_PORT: clString::ToUInt(): not an integer 'abc'"),
    ({"ORVANE_POSITION": "x"}, (), "ORVANE_POSITION: clString::ToInt(): not an integer 'x'"),
    ({"ORVANE_IPV6": "1.5"}, (), "ORVANE_IPV6: clString::ToInt(): not an integer '1.5'"),
    # Read while the daemon object is built, before there is a log.
    ({"ORVANE_TRACE": "on"}, (), "ORVANE_TRACE: clString::ToInt(): not an integer 'on'"),
    # Two bad values: the one read first is reported (position, metadata, picture, port, IPv6).
    ({"ORVANE_PICTURE": "p", "ORVANE_METADATA": "m"}, (), "ORVANE_METADATA: clString::ToInt(): not an integer 'm'"),
    ({"ORVANE_PORT": "abc", "ORVANE_PICTURE": "p"}, (), "ORVANE_PICTURE: clString::ToInt(): not an integer 'p'"),
    ({"ORVANE_IPV6": "v", "ORVANE_PORT": "abc"}, (), "ORVANE_PORT: clString::ToUInt(): not an integer 'abc'"),
    # Never cut to 16 bits: 70000 would listen on 4464.
    ({"ORVANE_PORT": "70000"}, (), "ORVANE_PORT: port out of range 1..65535 '70000'"),
    ({"ORVANE_PORT": "0"}, (), "ORVANE_PORT: port out of range 1..65535 '0'"),
    ({"ORVANE_PORT": "-1"}, (), "ORVANE_PORT: port out of range 1..65535 '-1'"),
    # An option is its variable, checked the same way, and wins over it.
    ({"ORVANE_PORT": "4000"}, ("--port", "65536"), "ORVANE_PORT: port out of range 1..65535 '65536'"),
    ({}, ("--trace", "yes"), "ORVANE_TRACE: clString::ToInt(): not an integer 'yes'"),
])
def test_bad_integer_setting_ends_with_minus_one(daemon, tmp_path, env, args, message):
    # No keys: settings are read before the banner and the keys, so neither is reached.
    d = daemon(env={**env, "ORVANE_KEYDIR": tmp_path / "nokeys"}, args=args, wait=False)
    assert d.wait_exit() == 255
    lines = d.stderr_text().splitlines()
    assert len(lines) == 1, lines
    m = STDERR_LINE.match(lines[0])
    # The Windows daemon logs its Windows process id, which wine does not show the test.
    assert m and m["text"] == f"exception: {message} (0)" and (WINDOWS or int(m["pid"]) == d.proc.pid), lines
    assert m["ident"].endswith("orvane.exe" if WINDOWS else "orvane")
    assert not d.find(BANNER) and not d.find("", marker="#")
    assert not listening(43210) and not listening(4464)


@linux_only("the kernel release of uname")
def test_kernel_older_than_3_ends_with_one(daemon):
    # setarch makes uname report a 2.6 release; the daemon is never built.
    d = daemon(wrapper=("setarch", "--uname-2.6"), wait=False)
    assert d.wait_exit() == 1
    assert d.stderr_text() == "" and not d.log_path.exists()


@pytest.mark.skipif(not WINDOWS, reason="the Windows version check")
def test_windows_older_than_vista_ends_with_one(daemon, wineprefix):
    # Wine answers the version its settings name: Windows XP, major version 5.
    subprocess.run([str(REPO / "scripts" / "wine.sh"), "reg", "add", r"HKCU\Software\Wine", "/v", "Version",
                    "/d", "winxp64", "/f"], env=dict(os.environ, WINEPREFIX=str(wineprefix)), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = daemon(wait=False)
    assert d.wait_exit() == 1
    assert d.stderr_text() == "" and not d.log_path.exists()


@pytest.mark.parametrize("value,reported", [("0", "0"), ("2", "1"), ("0x10", "1"), (None, "0")])
def test_switches_are_reported_by_initialize(daemon, keydir, value, reported):
    d = daemon(env={"ORVANE_BACKEND": "null", "ORVANE_POSITION": value, "ORVANE_METADATA": value,
                    "ORVANE_PICTURE": value})
    with host.Session("127.0.0.1", keys=str(keydir), timeout=5) as s:
        op = s.initialize(device="", direction="output", version_req=6)
    assert (op.get("position"), op.get("metadata"), op.get("picture")) == (reported,) * 3
    assert d.proc.poll() is None


@pytest.mark.parametrize("ipv6", ["1", "0"])
def test_options_win_over_their_variables_and_each_socket_logs_its_port(daemon, keydir, tmp_path, ipv6):
    workdir = tmp_path / "run"
    workdir.mkdir()
    config = tmp_path / "devices.xml"
    config.write_text('<orvane><output name="from-option"/></orvane>')
    d = daemon(env={"ORVANE_PORT": "5000", "ORVANE_NAME": "from-variable", "ORVANE_IPV6": "0" if ipv6 == "1" else "1",
                    "ORVANE_KEYDIR": tmp_path / "nokeys", "ORVANE_LOGFILE": tmp_path / "ignored.log",
                    "ORVANE_CONFIG": tmp_path / "missing.xml", "ORVANE_BACKEND": "asio"},
               args=("--port", "5001", "-n", "from-option", "--ipv6", ipv6, "--keydir", str(keydir),
                     "-L", str(workdir / "orvane.log"), "-c", str(config), "--backend", "null"),
               cwd=workdir, wait=False)
    d.wait_listening(5001)
    assert not listening(5000) and not (tmp_path / "ignored.log").exists()
    assert not d.find(CONFIG_FAILURE) and not d.find(ASIO_NOTICE)
    expected = ["listen TCP port 5001 on ::", "listen TCP port 5001 on 0.0.0.0"]
    assert [t for _, t in d.find("listen TCP port")] == (expected if ipv6 == "1" else expected[1:])
    [reply] = discovery_exchange(DISCOVER, port=5001, expect=1)
    assert reply.attrs["result"] == "OK" and reply.attrs["name"] == "from-option"
    with host.Session("127.0.0.1", 5001, keys=str(keydir), timeout=5) as s:
        assert s.devices("output") == [{"id": "from-option", "description": "from-option"}]


def test_ipv6_off_opens_no_ipv6_socket(daemon):
    d = daemon(env={"ORVANE_IPV6": "0"})
    assert not listening(43210, family=6)
    assert d.proc.poll() is None


# ---------------------------------------------------------------- log

def test_log_on_stderr_has_ident_and_pid(daemon):
    d = daemon(logfile=False)
    d.wait_line(BANNER)
    first = d.stderr_text().splitlines()[0]
    m = STDERR_LINE.match(first)
    assert m, first
    if WINDOWS:
        assert m["ident"].endswith("\\orvane.exe")
    else:
        assert m["ident"].endswith("/orvane") and int(m["pid"]) == d.proc.pid
    assert m["text"].startswith(BANNER) and len(m["text"]) > len(BANNER)


def test_log_file_lines_have_marker_and_time_and_runs_are_separated(daemon, tmp_path):
    log = tmp_path / "shared.log"
    for run in range(2):
        d = daemon(env={"ORVANE_LOGFILE": log}, logfile=False)
        assert d.stop() == 0
    text = log.read_text()
    lines = text.split("\n")
    # Each run starts with an empty line.
    assert lines[0] == ""
    banner_lines = [FILE_LINE.match(line) for line in lines if BANNER in line]
    assert len(banner_lines) == 2 and all(m and m["marker"] == " " for m in banner_lines), lines
    starts = [i for i, line in enumerate(lines) if BANNER in line]
    assert lines[starts[1] - 1] == ""
    assert d.stderr_text() == ""


def test_log_file_in_missing_directory_leaves_a_silent_daemon(daemon, tmp_path):
    path = tmp_path / "missing" / "orvane.log"
    d = daemon(env={"ORVANE_LOGFILE": path}, logfile=False)
    assert d.proc.poll() is None
    assert d.stop() == 0
    assert d.stderr_text() == "" and d.stdout_text() == ""
    assert not path.parent.exists()


@pytest.mark.parametrize("backend,notice", [
    (None, True), ("", True), ("asio", True), ("ASIO", False), ("null", False), ("wasapi", False),
])
def test_asio_notice_only_for_backend_asio(daemon, backend, notice):
    d = daemon(env={"ORVANE_BACKEND": backend})
    assert d.stop() == 0
    assert bool(d.find(ASIO_NOTICE, marker=" ", exact=True)) == notice


# ---------------------------------------------------------------- stop

# Wine hands SIGINT to the Windows daemon as Ctrl-C; Windows has no termination signal.
@pytest.mark.parametrize("sig", [signal.SIGINT,
                                 pytest.param(signal.SIGTERM, marks=linux_only("the termination signal"))])
def test_stop_signal_ends_with_zero(daemon, sig):
    d = daemon()
    d.wait_line(BANNER)
    assert d.stop(sig, timeout=5) == 0
    assert not listening(43210) and not listening(43210, family=6)


def test_log_reader_going_away_does_not_end_the_daemon(keydir, tmp_path):
    # As `orvane 2>&1 | tee log` when tee ends: every log line then meets a closed pipe.
    assert in_private_netns()
    read_end, write_end = os.pipe()
    os.close(read_end)
    env = base_env(keydir)
    env["ORVANE_BACKEND"] = "null"
    proc = subprocess.Popen(daemon_command(), cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                            stdout=write_end, stderr=write_end)
    os.close(write_end)
    try:
        deadline = time.monotonic() + 10
        while not listening(43210):
            assert proc.poll() is None, f"the daemon ended with {proc.returncode}"
            assert time.monotonic() < deadline, "the daemon does not listen"
            time.sleep(0.02)
        # A session logs a few more lines, each of them a failed write.
        with host.Session("127.0.0.1", keys=str(keydir), timeout=5) as s:
            assert s.keepalive().get("result") == "1"
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT if WINDOWS else signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


# ---------------------------------------------------------------- keys

def _copy_keys(src, dst):
    shutil.copytree(src, dst)
    return dst


def _break_missing_host(d):
    os.remove(d / "host.pub.pem")
    return "host.pub.pem"


def _break_unreadable_key(d):
    # Root reads any file whatever its mode; a directory in its place cannot be read by anyone.
    os.remove(d / "endpoint.key.pem")
    os.mkdir(d / "endpoint.key.pem")
    return "endpoint.key.pem"


def _break_garbage_host(d):
    (d / "host.pub.pem").write_text("-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n")
    return "host.pub.pem"


def _break_wrong_password(d):
    (d / "endpoint.pass").write_text("not-the-password\n")
    return "endpoint.key.pem"


def _break_missing_password(d):
    os.remove(d / "endpoint.pass")
    return "endpoint.pass"


def _break_other_set_password(d, other):
    shutil.copy(other / "endpoint.pass", d / "endpoint.pass")
    return "endpoint.key.pem"


@pytest.mark.parametrize("breaker", [
    _break_missing_host, _break_unreadable_key, _break_garbage_host, _break_wrong_password,
    _break_missing_password,
])
def test_unloadable_key_ends_with_minus_one_and_one_line(daemon, keydir, tmp_path, breaker):
    keys = _copy_keys(keydir, tmp_path / "keys")
    password = (keydir / "endpoint.pass").read_text().split("\n")[0]
    name = breaker(keys)
    # Keys come before the configuration file and the backend: neither is reached.
    d = daemon(env={"ORVANE_KEYDIR": keys, "ORVANE_CONFIG": tmp_path / "nowhere.xml"}, wait=False)
    assert d.wait_exit() == 255
    failures = d.find("", marker="#")
    assert len(failures) == 1, d.log_text()
    assert d.find(BANNER) and not d.find(ASIO_NOTICE)
    assert str(keys / name) in failures[0][1]
    assert password not in d.log_text() and password not in d.stderr_text()
    assert not listening(43210)


def test_keygen_set_loads_and_foreign_password_is_refused(daemon, tmp_path):
    # A fresh set from orvane-keygen serves; the same set with another set's password does not.
    fresh = make_keys(tmp_path / "fresh")
    d = daemon(env={"ORVANE_KEYDIR": fresh})
    assert d.stop() == 0
    other = make_keys(tmp_path / "other")
    name = _break_other_set_password(fresh, other)
    d = daemon(env={"ORVANE_KEYDIR": fresh}, wait=False)
    assert d.wait_exit() == 255
    assert str(fresh / name) in d.find("", marker="#")[0][1]


@pytest.mark.parametrize("name,mode,reason", [
    ("host.pub.pem", 0o664, "mode 0664 lets others write it"),
    ("host.pub.pem", 0o646, "mode 0646 lets others write it"),
    ("endpoint.key.pem", 0o640, "mode 0640 lets others read it"),
    ("endpoint.key.pem", 0o604, "mode 0604 lets others read it"),
    ("endpoint.pass", 0o644, "mode 0644 lets others read it"),
    ("endpoint.pass", 0o620, "mode 0620 lets others write it"),
    (".", 0o777, "mode 0777 lets others write it"),
    (".", 0o730, "mode 0730 lets others write it"),
])
def test_key_material_others_may_touch_is_refused(daemon, keydir, tmp_path, name, mode, reason):
    if WINDOWS and not mode & (0o002 if reason.endswith("write it") else 0o004):
        pytest.skip("wine's access list of a unix file has no entry for the file's group")
    keys = _copy_keys(keydir, tmp_path / "keys")
    os.chmod(keys / name, mode)
    d = daemon(env={"ORVANE_KEYDIR": keys}, wait=False)
    assert d.wait_exit() == 255
    failures = d.find("", marker="#")
    assert len(failures) == 1, d.log_text()
    what = f"key directory {keys}" if name == "." else f"key file {keys / name}"
    if WINDOWS:
        # Read off the access list wine makes from the mode: group and others count as one.
        kind = reason.split(" lets ")[1]
        assert re.fullmatch(rf"{re.escape(what)}: mode [0-7]{{4}} lets {kind}", failures[0][1]), failures
    else:
        assert failures[0][1] == f"{what}: {reason}"
    assert not listening(43210)


def test_key_material_with_safe_modes_serves(daemon, keydir, tmp_path):
    # Readable public keys and a directory others may enter are fine; only writes and secrets count.
    keys = _copy_keys(keydir, tmp_path / "keys")
    os.chmod(keys, 0o755)
    for name, mode in [("host.pub.pem", 0o444), ("endpoint.key.pem", 0o400), ("endpoint.pass", 0o600)]:
        os.chmod(keys / name, mode)
    d = daemon(env={"ORVANE_KEYDIR": keys})
    assert not d.find("", marker="#")
    assert d.stop() == 0


def test_keygen_modes_and_no_overwrite(tmp_path):
    keys = make_keys(tmp_path / "k")
    modes = {p.name: p.stat().st_mode & 0o777 for p in keys.iterdir()}
    assert modes == {"host.pub.pem": 0o644, "endpoint.pub.pem": 0o644, "host.key.pem": 0o600,
                     "endpoint.key.pem": 0o600, "endpoint.pass": 0o600}
    assert "ENCRYPTED PRIVATE KEY" in (keys / "endpoint.key.pem").read_text()
    assert "BEGIN PRIVATE KEY" in (keys / "host.key.pem").read_text()
    # One file already there: nothing is written, nothing is changed.
    partial = tmp_path / "p"
    partial.mkdir()
    (partial / "endpoint.pass").write_text("keep\n")
    run = subprocess.run([str(keygen_binary()), str(partial)], capture_output=True, text=True)
    assert run.returncode != 0 and "endpoint.pass" in run.stderr
    assert [p.name for p in partial.iterdir()] == ["endpoint.pass"]
    assert (partial / "endpoint.pass").read_text() == "keep\n"
    help_run = subprocess.run([str(keygen_binary()), "--help"], capture_output=True, text=True)
    assert help_run.returncode == 0 and "usage:" in help_run.stdout


def test_keygen_takes_back_a_set_it_cannot_complete(tmp_path):
    # A file system with room for two of the five files, in a mount namespace of its own.
    mnt = tmp_path / "small"
    mnt.mkdir()
    run = subprocess.run(["unshare", "-m", "sh", "-c",
                          'mount -t tmpfs -o size=8k tmpfs "$1" && "$2" "$1/k"; rc=$?; '
                          'ls -A "$1/k"; exit $rc', "sh", str(mnt), str(keygen_binary())],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 1 and "No space left on device" in run.stderr, run
    # Nothing is left that would make the next run refuse.
    assert run.stdout == ""


def test_default_key_directory_is_keys_in_the_current_directory(daemon, keydir, tmp_path):
    cwd = tmp_path / "cwd"
    _copy_keys(keydir, cwd / "keys")
    d = daemon(env={"ORVANE_KEYDIR": None}, cwd=cwd)
    assert d.stop() == 0


# ---------------------------------------------------------------- configuration

CONFIG_FAILURE = "Configuration file read failure: "


def test_no_configuration_logs_nothing(daemon):
    d = daemon()
    assert d.stop() == 0
    assert not [t for _, t in d.lines() if "onfiguration" in t]


def test_missing_config_file_is_reported_and_daemon_runs(daemon, tmp_path):
    path = tmp_path / "nowhere.xml"
    d = daemon(env={"ORVANE_CONFIG": path})
    [(marker, text)] = d.find(CONFIG_FAILURE, marker="#")
    assert text.startswith(CONFIG_FAILURE + "clXmlElement::ParseFile(): clFileIO::Open(): "
                           f'CreateFile("{path}")')
    assert d.proc.poll() is None


def test_start_up_steps_log_in_order(daemon, tmp_path):
    d = daemon(env={"ORVANE_CONFIG": tmp_path / "nowhere.xml"})
    texts = [t for _, t in d.lines()]
    # Banner, configuration file, backend, then the sockets (IPv6 first).
    order = [BANNER, CONFIG_FAILURE, ASIO_NOTICE, "listen discovery on ::", "listen TCP port 43210 on ::",
             "listen discovery on 0.0.0.0", "listen TCP port 43210 on 0.0.0.0"]
    assert len(texts) == len(order) and all(map(str.startswith, texts, order)), texts


def test_config_syntax_error_keeps_entries_read_before_it(daemon, keydir, tmp_path):
    path = tmp_path / "bad.xml"
    path.write_text('<orvane>\n  <output name="first"/>\n  <output name="second"></input>\n'
                    '  <output name="third"/>\n</orvane>\n')
    d = daemon(env={"ORVANE_CONFIG": path, "ORVANE_BACKEND": "null"})
    [(_, text)] = d.find(CONFIG_FAILURE, marker="#")
    assert text == CONFIG_FAILURE + \
        "clXmlElement::Parse(): non matching end tags: output != input"
    with host.Session("127.0.0.1", keys=str(keydir), timeout=5) as s:
        assert s.devices("output") == [{"id": "first", "description": "first"}]


def test_valid_config_entries_are_offered(daemon, keydir, tmp_path):
    path = tmp_path / "good.xml"
    path.write_text('<orvane><output name="a"/><input name="mic"/><output name="b" type="null"/>'
                    '</orvane>')
    d = daemon(env={"ORVANE_CONFIG": path, "ORVANE_BACKEND": "null"})
    assert not d.find(CONFIG_FAILURE)
    with host.Session("127.0.0.1", keys=str(keydir), timeout=5) as s:
        assert [e["id"] for e in s.devices("output")] == ["a", "b"]
        assert [e["id"] for e in s.devices("input")] == ["mic"]


def _script_daemon(daemon, tmp_path, script):
    path = tmp_path / "switch.xml"
    path.write_text(f'<orvane><output name="dac" script="{script}"/></orvane>')
    return daemon(env={"ORVANE_CONFIG": path, "ORVANE_BACKEND": "null"})


def _ignored_signals(status_text):
    """The standard signals (1 to 31) that the process ignores, as a mask; the C library's own
    real-time ones are left out."""
    return int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", status_text, re.M)[1], 16) & 0x7FFFFFFF


@linux_only("a POSIX shell script, its descriptors and signals")
def test_device_switch_script_runs_alone_and_its_exit_code_is_logged(daemon, keydir, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    # The daemon's own pid is not known yet: the script finds it as its parent.
    script = (f"ls -l /proc/$$/fd &gt;{out}/fds; cat /proc/$$/status &gt;{out}/self; "
              f"cat /proc/$PPID/status &gt;{out}/daemon; exit 3")
    d = _script_daemon(daemon, tmp_path, script)
    with host.Session("127.0.0.1", keys=str(keydir), timeout=10) as s:
        assert s.initialize(device="dac").get("result") == "1"
    plain = script.replace("&gt;", ">")
    d.wait_line(f"\trun device switch script: {plain} (3)", marker=" ", exact=True)
    # Neither the log nor any other descriptor of the daemon reaches the script (the shell may
    # hold copies of its own standard streams).
    ours = {os.readlink(f"/proc/{d.proc.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{d.proc.pid}/fd")
            if int(fd) > 2}
    assert any(t.endswith("orvane.log") for t in ours)
    theirs = dict(re.findall(r" (\d+) -> (.*)$", (out / "fds").read_text(), re.M))
    assert not ours & {t for fd, t in theirs.items() if int(fd) > 2}, theirs
    # It starts with no signal ignored, and the daemon ignores no stop signal meanwhile.
    assert _ignored_signals((out / "self").read_text()) == 0
    assert f"Pid:\t{d.proc.pid}\n" in (out / "daemon").read_text()
    ignored = _ignored_signals((out / "daemon").read_text())
    assert ignored & (1 << (signal.SIGINT - 1) | 1 << (signal.SIGQUIT - 1)) == 0


@linux_only("a POSIX shell script")
def test_interrupt_while_the_script_runs_stops_the_daemon(daemon, keydir, tmp_path):
    started = tmp_path / "started"
    d = _script_daemon(daemon, tmp_path, f"touch {started}; sleep 2")
    s = host.Session("127.0.0.1", keys=str(keydir), timeout=10)

    def initialize():
        try:
            s.initialize(device="dac")
        except host.HostError:
            pass  # the daemon may end the session before it answers

    worker = threading.Thread(target=initialize, daemon=True)
    worker.start()
    deadline = time.monotonic() + 10
    while not started.exists():
        assert time.monotonic() < deadline, "the script did not start"
        time.sleep(0.02)
    assert d.stop(signal.SIGINT, timeout=10) == 0
    worker.join(10)
    s.close()


def test_orvane_xml_in_current_directory_is_read(daemon, keydir, tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "orvane.xml").write_text('<orvane><output name="here"/></orvane>')
    d = daemon(cwd=cwd, env={"ORVANE_BACKEND": "null"})
    assert not d.find(CONFIG_FAILURE)
    with host.Session("127.0.0.1", keys=str(keydir), timeout=5) as s:
        assert [e["id"] for e in s.devices("output")] == ["here"]


def test_orvane_xml_errors_are_reported_like_any_file(daemon, tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "orvane.xml").write_text("<orvane><output name='x'/></orvane>")
    d = daemon(cwd=cwd)
    [(_, text)] = d.find(CONFIG_FAILURE, marker="#")
    assert "missing starting" in text
