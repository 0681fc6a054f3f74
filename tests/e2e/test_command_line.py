"""The daemon's command line: actions that end at once, refusals, the device list."""

import pytest

from conftest import REPO, WINDOWS, built_backends, listening, needs_backend

BANNER = "orvane network audio endpoint "
USAGE = "usage: "


@pytest.mark.parametrize("args,code,out,err", [
    (("--help",), 0, "--list-devices", None),
    (("-h", "--port", "abc"), 0, "--port PORT", None),
    (("--version",), 0, BANNER, None),
    (("-V",), 0, BANNER, None),
    (("--bogus",), 64, None, "unknown option '--bogus'"),
    (("-x",), 64, None, "unknown option '-x'"),
    (("--port",), 64, None, "option '--port' needs a value"),
    (("-k",), 64, None, "option '-k' needs a value"),
    (("--help=yes",), 64, None, "unknown option '--help=yes'"),
    (("serve",), 64, None, "unexpected argument 'serve'"),
])
def test_actions_and_refusals_end_before_serving(daemon, tmp_path, args, code, out, err):
    # No keys and no log: none of these may get as far as the start-up.
    d = daemon(env={"ORVANE_KEYDIR": tmp_path / "nokeys"}, args=args, wait=False)
    assert d.wait_exit() == code
    if out is not None:
        assert out in d.stdout_text() and d.stderr_text() == ""
    if err is not None:
        lines = d.stderr_text().splitlines()
        assert err in lines[0] and lines[1].startswith(USAGE) and len(lines) == 3, lines
        assert d.stdout_text() == ""
    if args[0] in ("--version", "-V"):
        assert d.stdout_text().splitlines() == [d.stdout_text().strip()]
        assert d.stdout_text().startswith(BANNER)
    assert not d.log_path.exists() and not listening(43210)


HW = REPO / "examples" / "virtual-hw.xml"


# Every backend of the build, in listing order.
ALL_SECTIONS = [f"{b} {d}:" for b in ("asio", "wasapi", "alsa", "null") if b in built_backends()
                for d in ("output", "input")]


@pytest.mark.parametrize("args,sections", [
    (("--list-devices", "--virtual-hw", str(HW)), ALL_SECTIONS),
    pytest.param(("-l", "-b", "WASAPI", "--virtual-hw", str(HW)), ["wasapi output:", "wasapi input:"],
                 marks=needs_backend("wasapi")),
    (("-l", "--backend", "null"), ["null output:", "null input:"]),
])
def test_list_devices_by_backend_and_direction(daemon, tmp_path, args, sections):
    d = daemon(env={"ORVANE_KEYDIR": tmp_path / "nokeys"}, args=args, wait=False)
    assert d.wait_exit() == 0, d.stderr_text()
    lines = d.stdout_text().splitlines()
    assert [x for x in lines if not x.startswith("  ")] == sections
    if "wasapi output:" in sections:
        wasapi_out = lines[lines.index("wasapi output:") + 1:lines.index("wasapi input:")]
        assert wasapi_out[0] == '  id "": Default endpoint'
        # USB devices carry their identity; others only what they have.
        assert ('  id "{0.0.0.00000000}.{6f3c1e2a-5b7d-4c8e-9a01-2b3c4d5e6f70}": Speakers (Orvane USB DAC); '
                "usbid 20b1:3008; manufacturer Orvane Audio; model Orvane USB DAC 384") in wasapi_out
    if "null output:" in sections:
        assert lines[lines.index("null output:") + 1] == "  (no devices)"
    assert not listening(43210)


@needs_backend("asio")
def test_list_devices_without_hardware_and_unknown_backend(daemon, tmp_path):
    d = daemon(env={"ORVANE_KEYDIR": tmp_path / "nokeys", "ORVANE_VIRTUAL_HW": None},
               args=("-l", "-b", "asio"), wait=False)
    assert d.wait_exit() == 0
    assert d.stdout_text().splitlines()[1].startswith("  (no devices: ")
    d = daemon(env={"ORVANE_KEYDIR": tmp_path / "nokeys"}, args=("-l", "-b", "coreaudio"), wait=False)
    assert d.wait_exit() == 64
    assert d.stderr_text() == "orvane: backend 'coreaudio' is not built in\n" and d.stdout_text() == ""
