"""The control commands over the null engine, the configuration's device entries and the failure rows."""

from xml.sax.saxutils import escape

import pytest

import orvane_host as oh
from conftest import assert_serves_fresh_session, make_file_command

PCM_RATES = [32000, 44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000, 256000, 352800, 384000,
             512000, 705600, 768000, 1024000, 1411200, 1536000]
SDM_RATES = [2048000, 2822400, 3072000, 4096000, 5644800, 6144000, 8192000, 11289600, 12000000, 12288000,
             16384000, 22579200, 24000000, 24576000, 32768000, 45158400, 49152000]


def open_session(keydir, **kw):
    return oh.Session("127.0.0.1", keys=str(keydir), timeout=10.0, **kw)


@pytest.fixture
def ep(daemon):
    return daemon(env={"ORVANE_BACKEND": "null"})


def test_getformats_lists_the_null_engines_35_formats(ep, keydir):
    with open_session(keydir) as s:
        s.initialize()
        f = s.formats()
    assert f["volume_range"] == {"min": "0.00000000000000000", "max": "0.00000000000000000"}
    assert f["initial_format"]["channels"] == "2" and f["initial_format"]["dsd"] == "0"
    expected = [{"rate": str(r), "bits": "32", "channels": "2", "dsd": "0", "pcm": "1", "sdm": "1"}
                for r in PCM_RATES]
    expected += [{"rate": str(r), "bits": "1", "channels": "2", "dsd": "1", "pcm": "1", "sdm": "1"}
                 for r in SDM_RATES]
    assert f["formats"] == expected


def test_input_adds_dop_carried_dsd_rates(ep, keydir):
    with open_session(keydir) as s:
        s.initialize(direction="input", channels=4)
        formats = s.formats()["formats"]
    extra = formats[35:]
    assert [int(x["rate"]) for x in extra] == [r * 16 for r in PCM_RATES if r >= 125000]
    assert all(x["bits"] == "1" and x["dsd"] == "1" and x["channels"] == "4" for x in extra)
    assert {"rate": "2822400", "bits": "1", "channels": "4", "dsd": "1", "pcm": "1", "sdm": "1"} in extra
    assert str(96000 * 16) not in [x["rate"] for x in extra]


@pytest.mark.parametrize("version_req,expected", [(None, None), (4, None), (5, "6"), (6, "6")])
def test_initialize_version_req(daemon, keydir, version_req, expected):
    daemon(env={"ORVANE_BACKEND": "null", "ORVANE_POSITION": "1", "ORVANE_PICTURE": "2"})
    with open_session(keydir) as s:
        op = s.initialize(version_req=version_req)
    assert op.get("version") == expected
    if expected:
        assert (op.get("position"), op.get("metadata"), op.get("picture")) == ("1", "0", "1")
    else:
        assert op.get("position") is None


def test_configuration_device_entries(daemon, keydir, tmp_path):
    marker = tmp_path / "switched"
    script = make_file_command(marker)
    config = tmp_path / "orvane.xml"
    config.write_text(
        '<orvane>\n'
        f'  <output name="Living room" type="Null" script="{escape(script)}" channels="6"/>\n'
        '  <output name="Desk"/>\n'
        '  <input name="Line in"/>\n'
        '</orvane>\n')
    d = daemon(env={"ORVANE_BACKEND": "null", "ORVANE_CONFIG": config})
    with open_session(keydir) as s:
        assert s.devices("output") == [{"id": "Living room", "description": "Living room"},
                                       {"id": "Desk", "description": "Desk"}]
        assert s.devices("input") == [{"id": "Line in", "description": "Line in"}]
        # A name no entry has reaches the engine as given; nothing runs.
        s.initialize(device=f"x; touch {marker}", channels=3)
        assert not marker.exists()
        assert s.formats()["formats"][0]["channels"] == "3"
        # The entry's script runs; its settings, not the message's, reach the engine.
        s.initialize(device="Living room", channels=3)
        assert marker.exists()
        assert s.formats()["formats"][0]["channels"] == "6"
    d.wait_line(f"\trun device switch script: {script} (0)", marker=" ", exact=True)
    assert d.find("create null engine", marker=" ")


def test_getdevices_through_null_engine_lists_nothing(ep, keydir):
    for features in (None, 1):
        with open_session(keydir, features=features) as s:
            assert s.devices("output") == []
            assert s.devices("input") == []


@pytest.mark.parametrize("attrs", [
    {"rate": 44100, "bits": 32, "channels": 2, "netbuftime": None, "stream": "pcm"},
    {"rate": 44100, "bits": 32, "channels": 2, "netbuftime": 0.5, "stream": "PCM"},
])
def test_start_missing_attribute_or_unknown_stream(ep, keydir, attrs):
    with open_session(keydir) as s:
        s.initialize()
        op = s.command("start", check=False, **attrs)
        assert op.get("result") == "0" and op.get("error") is None
        assert s.is_closed(5)
    assert_serves_fresh_session(keydir)


@pytest.mark.parametrize("attrs,error", [
    ({"channels": 0, "netbuftime": 0.5}, "channels == 0"),
    ({"channels": 2, "netbuftime": 0}, "not finite and positive"),
    ({"channels": 2, "netbuftime": "nan"}, "not finite and positive"),
    ({"channels": 2, "netbuftime": 100000}, "above 1 GiB"),
])
def test_start_refuses_unusable_buffers(ep, keydir, attrs, error):
    with open_session(keydir) as s:
        s.initialize()
        op = s.command("start", check=False, rate=44100, bits=32, stream="pcm", **attrs)
        assert op.get("result") == "0" and error in op.get("error")
        assert s.is_closed(5)
    ep.wait_line("start failure: ", marker="#")
    assert_serves_fresh_session(keydir)


@pytest.mark.parametrize("command", ["start", "stop"])
def test_start_and_stop_before_initialize(ep, keydir, command):
    with open_session(keydir) as s:
        attrs = {"rate": 44100, "bits": 32, "channels": 2, "netbuftime": 0.5} if command == "start" else {}
        op = s.command(command, check=False, **attrs)
        assert op.get("result") == "0" and "no engine" in op.get("error")
        assert s.is_closed(5)
    assert_serves_fresh_session(keydir)


def test_getformats_before_initialize_ends_session(ep, keydir):
    with open_session(keydir) as s:
        s.send_message(oh.to_text(oh.document("getformats")))
        assert s.is_closed(5)
    ep.wait_line("protocol error: clOrvaneConnection::GetFormats(): no engine", marker="!")
    assert_serves_fresh_session(keydir)


@pytest.mark.parametrize("stream,word", [("dop", "[pcm]"), ("dsd", "[dsd]"), (None, "[pcm]")])
def test_start_logs_format_and_stays_or_streams(ep, keydir, stream, word):
    rate = 2822400 if stream == "dsd" else 176400
    with open_session(keydir) as s:
        s.initialize()
        op = s.start(rate=rate, bits=1 if stream == "dsd" else 32, channels=2, stream=stream)
        assert op.get("rate") == str(rate)
        if stream is None:
            assert s.keepalive().get("result") == "1"
        else:
            s.end_stream()
            assert s.stop().get("result") == "1"
    ep.wait_line(f"start {rate}/{1 if stream == 'dsd' else 32}/2 {word}", marker="+", exact=True)


def test_unknown_engine_type_fails_initialize(daemon, keydir):
    d = daemon(env={"ORVANE_BACKEND": "Bogus"})
    with open_session(keydir) as s:
        op = s.command("initialize", check=False)
        assert op.get("result") == "0" and op.get("error") == "unrecognized engine type"
        assert s.is_closed(5)
    d.wait_line("initialization failure: unrecognized engine type", marker="#")
    d.wait_line("create bogus engine", marker=" ")
    assert_serves_fresh_session(keydir)
