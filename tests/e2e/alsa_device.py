"""Writes an ALSA configuration for the ALSA test device (tests/alsa-device/README.md).

    path = alsa_device.write_config(tmp_path,
                                    dac1=alsa_device.device(formats=["S16_LE", "DSD_U32_BE"],
                                                            output=tmp_path / "out.raw", pace=20),
                                    mic=alsa_device.device(playback=False, capture=True,
                                                           input=tmp_path / "in.raw"))
    env["ALSA_CONFIG_PATH"] = path

The file is the whole ALSA configuration: nothing of the system's (no card, no "default") is read.
"""

import os
import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SO_NAME = "libasound_module_pcm_orvane_test.so"

# Every key the device reads, and the Python types each accepts.
KEYS = {
    "playback": (bool,), "capture": (bool,),
    "rates": (list, tuple), "formats": (list, tuple),
    "channels_min": (int,), "channels_max": (int,), "channels": (list, tuple),
    "refuse": (list, tuple),
    "output": (str, os.PathLike), "input": (str, os.PathLike),
    "pace": (str, int, float), "mmap": (bool,), "pointer_step": (int,),
    "underrun_at": (int,), "suspend_at": (int,), "vanish_at": (int,),
    "present_file": (str, os.PathLike), "busy_file": (str, os.PathLike),
    "lock_file": (str, os.PathLike), "log": (str, os.PathLike),
    "periods_min": (int,), "periods_max": (int,),
    "period_bytes_min": (int,), "period_bytes_max": (int,), "buffer_bytes_max": (int,),
    "description": (str,),
}


def plugin_path(build=None):
    """The built plugin: $ORVANE_BUILD (default build/)/tests/alsa-device/<so>."""
    base = Path(build or os.environ.get("ORVANE_BUILD", REPO / "build")).resolve()
    so = base / "tests" / "alsa-device" / SO_NAME
    if not so.is_file():
        raise FileNotFoundError(f"ALSA test device not built: {so}")
    return so


def device(**keys):
    """One device's keys, checked: an unknown key or a wrong type raises at once."""
    for key, value in keys.items():
        if key not in KEYS:
            raise KeyError(f"unknown ALSA test device key {key!r}")
        if value is not None and not isinstance(value, KEYS[key]):
            raise TypeError(f"{key}: {type(value).__name__} is not accepted")
    return {k: v for k, v in keys.items() if v is not None}


def _quote(text):
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'


def _value(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, (list, tuple)):
        return "[ " + " ".join(_value(v) for v in value) + " ]"
    return _quote(os.fspath(value))


def config_text(devices, build=None):
    lines = [f"pcm_type.orvane_test {{ lib {_quote(plugin_path(build))} }}"]
    for name, keys in devices.items():
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise ValueError(f"bad PCM name {name!r}")
        keys = dict(keys)
        description = keys.pop("description", f"orvane test device {name}")
        lines.append(f"pcm.{name} {{")
        lines.append("  type orvane_test")
        # Name hints list a PCM only when its definition asks to be shown.
        lines.append(f"  hint {{ show on description {_quote(description)} }}")
        for key, value in keys.items():
            if key in ("formats", "refuse") and isinstance(value, (list, tuple)):
                value = [str(v) for v in value]
            lines.append(f"  {key} {_value(value)}")
        lines.append("}")
    return "\n".join(lines) + "\n"


def write_config(directory, filename="asound.conf", build=None, **devices):
    """Writes DIRECTORY/FILENAME defining each keyword as a PCM; returns its path for ALSA_CONFIG_PATH.
    A value is a dict of keys (see device()); exclusive=True in it gives the device a lock file in
    DIRECTORY, so that a second open while one is open fails with EBUSY as on a hw device."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    checked = {}
    for name, keys in devices.items():
        keys = dict(keys)
        if keys.pop("exclusive", False):
            keys.setdefault("lock_file", str(directory / f"{name}.lock"))
        checked[name] = device(**keys)
    path = directory / filename
    path.write_text(config_text(checked, build))
    return str(path)
