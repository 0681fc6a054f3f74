"""The ALSA test device driven by alsa-utils through the configuration the e2e helper writes."""
import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import alsa_device  # noqa: E402

SILENCE = {"DSD_U32_BE": 0x69, "DSD_U16_LE": 0x69}


def run(tool, conf, *args, timeout=30):
    env = dict(os.environ, ALSA_CONFIG_PATH=conf)
    return subprocess.run([tool, "-q", *args], env=env, capture_output=True, text=True, timeout=timeout)


def pattern(size, seed):
    # Neighbouring bytes differ, so a slip or a doubled block shows.
    return bytes((i * 7 + (i >> 8) * 13 + seed) & 0xFF for i in range(size))


def test_config_is_the_whole_alsa_configuration(tmp_path):
    conf = alsa_device.write_config(tmp_path,
                                    dac1=alsa_device.device(description="Test DAC one"),
                                    mic=alsa_device.device(playback=False, capture=True))
    listed = run("aplay", conf, "-L")
    assert listed.returncode == 0, listed.stderr
    names = [line for line in listed.stdout.splitlines() if line and not line.startswith(" ")]
    # Name hints list the configured PCMs and nothing of the system's (no null, default, cards).
    assert names == ["dac1", "mic"]
    assert "    Test DAC one" in listed.stdout.splitlines()
    missing = run("aplay", conf, "-D", "default", "-t", "raw", "/dev/null")
    assert missing.returncode != 0


@pytest.mark.parametrize("fmt,rate,channels,mmap", [
    ("S16_LE", 44100, 2, False),
    ("S24_3LE", 384000, 2, True),
    ("S32_LE", 768000, 8, False),
    ("DSD_U32_BE", 352800, 2, True),
    ("DSD_U16_LE", 176400, 2, False),
])
def test_aplay_and_arecord_are_bit_exact(tmp_path, fmt, rate, channels, mmap):
    out, inp = tmp_path / "out.raw", tmp_path / "in.raw"
    conf = alsa_device.write_config(
        tmp_path, dac=alsa_device.device(
            capture=True, rates=[rate], formats=[fmt], channels_min=1, channels_max=8,
            pace="max", mmap=mmap, output=str(out), input=str(inp), log=str(tmp_path / "dev.log")))
    width = {"S16_LE": 2, "S24_3LE": 3, "DSD_U16_LE": 2}.get(fmt, 4)
    frames = 20011
    data = pattern(frames * width * channels, 5)
    src = tmp_path / "src.raw"
    src.write_bytes(data)
    params = ["-D", "dac", "-t", "raw", "-f", fmt, "-r", str(rate), "-c", str(channels)]
    if mmap:
        params.append("-M")
    played = run("aplay", conf, *params, str(src))
    assert played.returncode == 0, played.stderr
    got = out.read_bytes()
    # aplay pads its last chunk with silence.
    assert got[:len(data)] == data
    assert set(got[len(data):]) <= {SILENCE.get(fmt, 0)}
    inp.write_bytes(data)
    rec = tmp_path / "rec.raw"
    recorded = run("arecord", conf, *params, "-s", str(frames + 1000), str(rec))
    assert recorded.returncode == 0, recorded.stderr
    got = rec.read_bytes()
    assert got[:len(data)] == data
    assert got[len(data):] == bytes([SILENCE.get(fmt, 0)]) * (1000 * width * channels)
    log = (tmp_path / "dev.log").read_text()
    access = "MMAP_INTERLEAVED" if mmap else "RW_INTERLEAVED"
    assert f"stream=playback access={access} format={fmt} rate={rate} channels={channels} " in log
    assert f"stream=capture access={access} format={fmt} rate={rate} channels={channels} " in log


@pytest.mark.parametrize("setup,args,message", [
    ("refuse", ["-f", "S16_LE", "-r", "384000"], "Unable to install hw params"),
    ("busy", ["-f", "S16_LE", "-r", "48000"], "Device or resource busy"),
    ("absent", ["-f", "S16_LE", "-r", "48000"], "No such device"),
    ("capture", ["-f", "S16_LE", "-r", "48000"], "No such file or directory"),
])
def test_refusals_reach_the_application(tmp_path, setup, args, message):
    (tmp_path / "busy").touch()
    keys = {"rates": [48000, 384000], "formats": ["S16_LE", "S32_LE"], "refuse": ["S16_LE@384000"],
            "busy_file": str(tmp_path / "busy") if setup == "busy" else None,
            "present_file": str(tmp_path / "present") if setup == "absent" else None,
            "log": str(tmp_path / "dev.log")}
    conf = alsa_device.write_config(tmp_path, dac=alsa_device.device(**keys))
    src = tmp_path / "src.raw"
    src.write_bytes(bytes(4096))
    tool = "arecord" if setup == "capture" else "aplay"
    done = run(tool, conf, "-D", "dac", "-t", "raw", "-c", "2", *args, "-d", "1", str(src))
    assert done.returncode != 0
    assert message in done.stderr
    if setup == "refuse":
        assert "format=S16_LE rate=384000 channels=2" in (tmp_path / "dev.log").read_text()
        assert "error=EINVAL" in (tmp_path / "dev.log").read_text()


def test_helper_refuses_what_the_device_would_misread(tmp_path):
    with pytest.raises(KeyError):
        alsa_device.device(channel_max=8)
    with pytest.raises(TypeError):
        alsa_device.device(rates=48000)
    conf = alsa_device.write_config(tmp_path, a={"exclusive": True},
                                    b={"output": str(tmp_path / 'o "quoted".raw')})
    text = open(conf).read()
    assert f'lock_file "{tmp_path}/a.lock"' in text
    assert r'\"quoted\"' in text
    # A fractional speed factor and a 64-bit frame count reach the device as such.
    out = tmp_path / "out.raw"
    conf = alsa_device.write_config(tmp_path, c={"pace": 2.5, "vanish_at": 2 ** 33, "output": str(out),
                                                 "rates": [48000], "formats": ["S16_LE"]})
    src = tmp_path / "src.raw"
    src.write_bytes(pattern(48000, 1))
    start = time.monotonic()
    done = run("aplay", conf, "-D", "c", "-t", "raw", "-f", "S16_LE", "-r", "48000", "-c", "2", str(src))
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:48000] == src.read_bytes()
    # 12000 frames: 0.25 s of audio, 0.1 s at 2.5x (aplay's padding and drain included, well under 1 s).
    assert 0.05 < time.monotonic() - start < 1.5
