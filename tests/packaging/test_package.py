"""Manual pages, the systemd unit and the Debian package as an administrator meets them.

The package test installs the .deb of scripts/package.sh ($ORVANE_DEB) on this machine with dpkg,
runs the installed programs (none of them serves: no socket is opened), removes the package and
cleans up what it made. It needs root and refuses to touch an existing orvane installation.
"""

import glob
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ORVANE_BUILD", REPO / "build")).resolve()
PAGES = ["orvane.8", "orvane-keygen.1", "orvane-host.1", "orvane.xml.5"]
STATE = Path("/var/lib/orvane")
KEYS = ["host.pub.pem", "endpoint.key.pem", "endpoint.pass", "endpoint.pub.pem", "host.key.pem"]


def run(*args, check=True, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)
    if check:
        assert r.returncode == 0, f"{args}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


@pytest.mark.parametrize("page", PAGES)
def test_manual_page_renders_without_warnings(page):
    path = BUILD / "packaging" / "man" / page
    assert path.exists(), f"{path} is not built (scdoc missing?)"
    env = {**os.environ, "LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80"}
    r = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(path), env=env)
    assert r.stderr == "" and r.stdout
    text = run("man", "-l", str(path), env={**env, "MANPAGER": "cat"}).stdout
    assert "NAME" in text and page.rsplit(".", 1)[0] in text


def _dpkg(*args):
    # Another dpkg run (an apt-get of a parallel set-up) holds the lock for a while at most.
    for _ in range(60):
        r = run("dpkg", *args, check=False)
        if "lock" not in r.stderr:
            return r
        time.sleep(2)
    return r


@pytest.fixture
def deb():
    if os.geteuid() != 0 or shutil.which("dpkg") is None:
        pytest.skip("installing a package needs root and dpkg")
    path = os.environ.get("ORVANE_DEB") or next(iter(glob.glob(str(REPO / "build-deb" / "*.deb"))), None)
    if not path or not Path(path).exists():
        pytest.fail("no .deb: run scripts/package.sh (the test command does)", pytrace=False)
    if run("dpkg", "-s", "orvane", check=False).returncode == 0 or STATE.exists():
        pytest.skip("orvane is installed here already; not touching it")
    had_user = run("getent", "passwd", "orvane", check=False).returncode == 0
    yield path
    _dpkg("--purge", "orvane")
    shutil.rmtree(STATE, ignore_errors=True)
    if not had_user:
        run("deluser", "--system", "orvane", check=False)


def test_deb_installs_runs_and_leaves_the_keys_on_removal(deb):
    r = _dpkg("-i", deb)
    assert r.returncode == 0, r.stdout + r.stderr
    # The administrator is told where the host's key to copy is.
    assert f"copy {STATE}/host.key.pem" in r.stdout
    modes = {k: (STATE / k).stat().st_mode & 0o777 for k in KEYS}
    assert modes == {"host.pub.pem": 0o644, "endpoint.key.pem": 0o600, "endpoint.pass": 0o600,
                     "endpoint.pub.pem": 0o644, "host.key.pem": 0o600}
    assert (STATE / "endpoint.key.pem").owner() == "orvane"
    before = {k: (STATE / k).read_bytes() for k in KEYS}

    assert run("/usr/sbin/orvane", "--version").stdout.startswith("orvane network audio endpoint ")
    hw = "/usr/share/doc/orvane/examples/virtual-hw.xml"
    listing = run("/usr/sbin/orvane", "--list-devices", "--virtual-hw", hw).stdout.splitlines()
    assert "wasapi output:" in listing and '  id "": Default endpoint' in listing
    # The ALSA engine opens libasound only when used, so the package names it itself.
    assert "libasound2" in run("dpkg-deb", "-f", deb, "Depends").stdout
    alsa = run("/usr/sbin/orvane", "--list-devices", env={**os.environ, "ORVANE_BACKEND": "alsa"})
    lines = alsa.stdout.splitlines()
    # A library that failed to open would list "(no devices: ...)" under the heading.
    assert "alsa output:" in lines and '  id "": Default device' in lines, alsa.stdout
    assert not any(line.startswith("  (no devices") for line in lines), alsa.stdout
    assert run("/usr/bin/orvane-keygen", "--help").stdout.startswith("usage:")
    assert "discover" in run("/usr/bin/orvane-host", "--help").stdout
    for page in ("orvane", "orvane-keygen", "orvane-host", "orvane.xml"):
        assert run("man", "-w", page).stdout.startswith("/usr/share/man/")
    conffiles = run("dpkg-query", "--showformat=${Conffiles}", "--show", "orvane").stdout
    assert "/etc/default/orvane" in conffiles and "/etc/logrotate.d/orvane" in conffiles
    if shutil.which("logrotate"):
        run("logrotate", "--debug", "/etc/logrotate.d/orvane")
    if shutil.which("systemd-analyze"):
        unit = "/usr/lib/systemd/system/orvane.service"
        r = run("systemd-analyze", "verify", unit, check=False)
        assert r.returncode == 0 and "orvane.service" not in r.stderr, r.stderr

    # Installed again over itself: an existing key set is never replaced.
    r = _dpkg("-i", deb)
    assert r.returncode == 0 and "new key set" not in r.stdout
    assert {k: (STATE / k).read_bytes() for k in KEYS} == before

    r = _dpkg("-r", "orvane")
    assert r.returncode == 0, r.stderr
    assert not Path("/usr/sbin/orvane").exists() and not Path("/usr/bin/orvane-host").exists()
    assert {k: (STATE / k).read_bytes() for k in KEYS} == before
