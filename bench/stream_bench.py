#!/usr/bin/python3
"""Streaming cost of the daemon through the WASAPI or the ALSA engine, against a receive-only baseline.

For each format and run, 30 s of audio go from one sender (bench/orvane_bench_sender over a session
the host tool has started) to
  1. the daemon (ORVANE_BACKEND=wasapi) playing to a virtual endpoint whose clock runs at a fixed
     speed factor (20x real time by default), and
  2. orvane_bench_baseline, which only receives the same stream bytes over TCP, paced by a virtual
     queue of the same size drained at the same rate;
and the CPU seconds (user + system, all threads) each receiving process spends per second of audio
are compared, the daemon's without the threads of the virtual hardware (the emulated device). A run
in which either device ran dry is not a valid figure. Both run in a private network namespace made
by this script (run it as root); nothing leaves the machine.

With --engine alsa the daemon (ORVANE_BACKEND=alsa) plays to the ALSA test device (tests/alsa-device)
at the same pace, in PCM and in native DSD.

Run by hand:  /usr/bin/python3 bench/stream_bench.py [--build build] [--seconds 30] [--runs 5] [--engine alsa]
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

import orvane_host as oh  # noqa: E402

CLONE_NEWNET = 0x40000000
DAEMON_PORT = 43210
BASELINE_PORT = 43300

# (label, start attributes, stream channels). DSD512 as DoP: 22579200 one-bit samples per second in
# PCM frames of 16 at 1411200 Hz.
CASES = [
    ("PCM 384 kHz / 32 bits / 2 ch", dict(rate=384000, bits=32, channels=2, stream="pcm")),
    ("PCM 768 kHz / 32 bits / 8 ch", dict(rate=768000, bits=32, channels=8, stream="pcm")),
    ("DSD512 as DoP / 2 ch", dict(rate=1411200, bits=32, channels=2, stream="dop")),
]

# The same for the ALSA engine: DSD512 as native DSD_U32_BE words at 705600 Hz.
ALSA_CASES = [
    ("PCM 768 kHz / 32 bits / 8 ch", dict(rate=768000, bits=32, channels=8, stream="pcm")),
    ("DSD512 native / 2 ch", dict(rate=22579200, bits=1, channels=2, stream="dsd")),
]

HARDWARE = """<virtual-hardware speed="{speed}">
  <endpoint id="two" flow="render" name="Out (2 ch)" channels="2" period-default="{period}" period-minimum="1">
    <format container="32" valid="32" rates="384000 1411200"/>
  </endpoint>
  <endpoint id="eight" flow="render" name="Out (8 ch)" channels="8" period-default="{period}" period-minimum="1">
    <format container="32" valid="32" channels="8" rates="768000"/>
  </endpoint>
</virtual-hardware>
"""


def enter_private_netns():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        sys.exit(f"unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())} (run as root)")
    # The daemon joins its discovery groups: loopback carries IPv4 multicast, a veth pair IPv6.
    for cmd in (["link", "set", "lo", "up"], ["link", "set", "lo", "multicast", "on"],
                ["route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"],
                ["link", "add", "v0", "type", "veth", "peer", "name", "v1"], ["link", "set", "v0", "up"],
                ["link", "set", "v1", "up"], ["-6", "addr", "add", "fd00::1/64", "dev", "v0", "nodad"]):
        subprocess.run(["ip", *cmd], check=True)


# Threads of the virtual hardware (the stand-in for the device and its driver, named after their class):
# their time is the emulated device's, not the daemon's, and is reported apart.
EMULATION_THREADS = ("VirtualClockThr",)


def thread_cpu(pid):
    """{tid: (thread name, CPU nanoseconds so far)} for every thread of the process."""
    threads = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            ns = int((task / "schedstat").read_text().split()[0])
            threads[task.name] = ((task / "comm").read_text().strip(), ns)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return threads


def cpu_by_name(before, after):
    """CPU seconds per thread name between two snapshots of thread_cpu (threads may come and go)."""
    names = {}
    for tid, (name, ns) in after.items():
        spent = ns - before.get(tid, (name, 0))[1]
        names[name] = names.get(name, 0) + spent / 1e9
    return names


def block_of(case, seconds):
    """One data block of the stream: (payload bytes, header size field)."""
    rate, channels = case["rate"], case["channels"]
    frames = int(rate * seconds)
    if case["stream"] == "pcm":
        payload = (bytes(range(1, 256)) * (frames * channels * 4 // 255 + 1))[:frames * channels * 4]
        return payload, frames * channels
    if case["stream"] == "dsd":
        # Native DSD: one byte per channel per 8 one-bit samples.
        payload = (bytes([0x69, 0x96, 0xA5]) * (rate // 8 * channels // 3 + 1))[:int(rate // 8 * seconds) * channels]
        return payload, len(payload)
    # DoP: two SDM bytes per channel per PCM frame.
    payload = (bytes([0x69, 0x96, 0xA5]) * (2 * frames * channels // 3 + 1))[:2 * frames * channels]
    return payload, len(payload)


def received_bytes_per_second(case):
    """Stream bytes per second of audio as they arrive (before any packing on the receiver)."""
    if case["stream"] == "dsd":
        return case["rate"] // 8 * case["channels"]
    return case["rate"] * case["channels"] * (4 if case["stream"] == "pcm" else 2)


def stream_python(s, payload, size, blocks):
    # Every block is the same: built once, so that the sender keeps ahead of the device.
    message = s.header(oh.FLAG_DATA, size) + payload
    for _ in range(blocks):
        s.read_trigger(timeout=30)
        s.send_raw(message)
    s.read_trigger(timeout=30)
    s.send_header(oh.FLAG_DATA, 0)


def stream(sender, work, s, payload, size, blocks, pin=None):
    """Streams `blocks` blocks and the end over the started session s, with the C sender when built."""
    if sender is None:
        stream_python(s, payload, size, blocks)
        return
    (work / "message.bin").write_bytes(s.header(oh.FLAG_DATA, size) + payload)
    (work / "end.bin").write_bytes(s.header(oh.FLAG_DATA, 0))
    # The first trigger may already sit in the session's buffer behind the start reply.
    s.read_trigger(timeout=30)
    assert not s._buf, "bytes after the first trigger"
    s.sock.settimeout(None)  # the sender needs a blocking descriptor
    fd = s.sock.fileno()
    subprocess.run([str(sender), str(fd), str(work / "message.bin"), str(blocks), str(work / "end.bin")],
                   pass_fds=(fd,), check=True, stdout=subprocess.DEVNULL, timeout=600, preexec_fn=pin)
    s.sock.settimeout(30.0)


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for table in ("/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"):
            with open(table) as f:
                next(f)
                if any(int(ln.split()[1].rsplit(":", 1)[1], 16) == port and ln.split()[3] == "0A" for ln in f):
                    return
        time.sleep(0.02)
    sys.exit(f"nothing listens on port {port}")


def memory_kib(pid):
    """VmRSS and VmLck of a process, in KiB (the queues are locked, so VmLck is about their size)."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmLck"):
                fields[name] = int(value.split()[0])
    return fields["VmRSS"], fields["VmLck"]


def rss_by_mapping(pid):
    """{file name or [heap], [stack], [anon]: resident KiB}; a library's unnamed pages (its bss) count
    as [anon]."""
    rss, name = {}, "[anon]"
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                name = Path(fields[5]).name.split(".so")[0] if len(fields) > 5 else "[anon]"
            elif fields[0] == "Rss:":
                rss[name] = rss.get(name, 0) + int(fields[1])
    return rss


def alsa_config(build, work, speed):
    sys.path.insert(0, str(REPO / "tests" / "e2e"))
    import alsa_device
    rates = [768000, 705600]
    pace = speed if speed == "max" else float(speed)
    # No output file: the device discards what it is served, at the pace asked for.
    return alsa_device.write_config(work / "alsa", build=build,
                                    two=alsa_device.device(rates=rates, formats=["DSD_U32_BE"], pace=pace),
                                    eight=alsa_device.device(rates=rates, formats=["S32_LE"], channels_max=8,
                                                             pace=pace))


def pinned(cpu_list):
    """Pins a process to the CPUs of a list like "4-7" or "2,3" (as taskset -c would), or nothing."""
    if not cpu_list:
        return None
    cpus = set()
    for part in cpu_list.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return lambda: os.sched_setaffinity(0, cpus)


def speed_factor(speed):
    return 0.0 if speed == "max" else float(speed)


def run_daemon_case(build, sender, work, keydir, case, args):
    """{thread name: CPU s per s of audio}, underruns inside the measured window, and the memory
    (KiB): idle RSS, RSS at the end of the stream, locked memory then."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ORVANE_BACKEND": args.engine,
           "ORVANE_VIRTUAL_HW": str(work / "hw.xml"), "ORVANE_KEYDIR": str(keydir),
           "ORVANE_LOGFILE": str(work / "orvane.log"), "ORVANE_PORT": str(DAEMON_PORT),
           # Underruns are logged with it: a device that ran dry played silence besides the audio.
           "KORALEN_TRACE": "1"}
    if args.engine == "alsa":
        env.update({"ALSA_CONFIG_PATH": alsa_config(build, work, args.speed),
                    "ORVANE_ALSA_PROC": str(work / "no-proc"), "ORVANE_ALSA_SYS": str(work / "no-sys"),
                    # A device thread spinning at pace "max" stays off the real-time class of a shared machine.
                    "ORVANE_ALSA_RTPRIO": "0"})
    (work / "orvane.log").unlink(missing_ok=True)
    proc = subprocess.Popen([str(build / "orvane")], cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pinned(args.cpus))
    try:
        wait_port(DAEMON_PORT)
        # Once it listens the daemon gives its start-up heap back: idle is a moment later.
        time.sleep(0.2)
        idle_rss, _ = memory_kib(proc.pid)
        idle_mappings = rss_by_mapping(proc.pid)
        payload, size = block_of(case, args.block)
        blocks = int(round(args.seconds / args.block))
        with oh.Session("127.0.0.1", DAEMON_PORT, keys=str(keydir), timeout=30.0) as s:
            s.initialize(device="eight" if case["channels"] == 8 else "two", channels=case["channels"])
            s.start(netbuftime=args.netbuftime, **case)
            log = work / "orvane.log"
            before = log.read_text(errors="replace").count("output queue underrun")
            cpu0 = thread_cpu(proc.pid)
            stream(sender, work, s, payload, size, blocks, pinned(args.sender_cpus))
            # Only underruns while the stream ran count: the device runs dry after its end.
            text = log.read_text(errors="replace")
            underruns = text[:text.find("output leave streaming mode")].count("output queue underrun") - before
            session_rss, locked = memory_kib(proc.pid)
            # The queue is played out, as the baseline plays out its own.
            speed = speed_factor(args.speed)
            time.sleep(args.netbuftime / speed + 0.05 if speed > 0 else 0.05)
            cpu1 = thread_cpu(proc.pid)
            s.stop()
        audio = blocks * args.block
        return ({name: cpu / audio for name, cpu in cpu_by_name(cpu0, cpu1).items()}, underruns,
                (idle_rss, session_rss, locked, idle_mappings))
    finally:
        proc.terminate()
        proc.wait(10)


def run_baseline_case(build, sender, work, case, args):
    """CPU s per s of audio of the paced baseline, and the times its virtual device ran dry."""
    command = [str(build / "bench" / "orvane_bench_baseline"), str(BASELINE_PORT), case["stream"]]
    speed = speed_factor(args.speed)
    if speed > 0:
        rate = received_bytes_per_second(case)
        command += [str(rate * speed), str(rate * args.netbuftime)]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, preexec_fn=pinned(args.cpus))
    try:
        assert proc.stdout.readline().strip() == "ready"
        payload, size = block_of(case, args.block)
        blocks = int(round(args.seconds / args.block))
        s = oh.Session("127.0.0.1", BASELINE_PORT, timeout=30.0, authenticate=False)
        cpu0 = sum(ns for _, ns in thread_cpu(proc.pid).values()) / 1e9
        stream(sender, work, s, payload, size, blocks, pinned(args.sender_cpus))
        # The process ends once its queue is played out and reports its own CPU time last: a process
        # that ends before a poll could read /proc would otherwise count nothing.
        out, _ = proc.communicate(timeout=60)
        cpu1 = int(out.split("cpu_ns")[1].split()[0]) / 1e9
        underruns = int(out.split("underruns")[1].split()[0])
        s.close()
        return (cpu1 - cpu0) / (blocks * args.block), underruns
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)


def median(values):
    v = sorted(values)
    return (v[len(v) // 2] + v[(len(v) - 1) // 2]) / 2 if v else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(REPO / "build"), help="build directory (default: build)")
    ap.add_argument("--seconds", type=float, default=30.0, help="audio per run (default: 30)")
    ap.add_argument("--runs", type=int, default=5, help="runs per format and receiver (default: 5)")
    ap.add_argument("--block", type=float, default=0.05, help="audio per data block in seconds (default: 0.05)")
    ap.add_argument("--speed", default="20",
                    help="the endpoint's clock: a factor over real time, or max (as fast as the engine "
                         "serves; underruns then pollute the figure) (default: 20)")
    ap.add_argument("--period", type=float, default=10.0, help="the endpoint's period in ms (default: 10)")
    ap.add_argument("--netbuftime", type=float, default=0.5,
                    help="the daemon's queue in seconds of audio (default: 0.5)")
    ap.add_argument("--sender", choices=("c", "python"), default="c",
                    help="c: bench/orvane_bench_sender streams the blocks; python: the host tool does")
    ap.add_argument("--case", action="append", help="only the formats whose label contains this text")
    ap.add_argument("--threads", action="store_true", help="print the daemon's CPU per thread name as well")
    ap.add_argument("--engine", choices=["wasapi", "alsa"], default="wasapi",
                    help="wasapi: virtual endpoints; alsa: the ALSA test device (default: wasapi)")
    ap.add_argument("--memory", action="store_true",
                    help="print the daemon's idle RSS, its RSS in the session and what of that is neither "
                         "idle nor locked (the queues and scratch blocks are locked), and the idle RSS by mapping")
    ap.add_argument("--cpus", help="run the daemon and the baseline alike on these CPUs only (e.g. 4-7 or "
                                   "2,3), as taskset -c would")
    ap.add_argument("--sender-cpus", help="run the C sender on these CPUs only: the loopback receive path "
                                          "runs partly on the sender's CPU, so where it lands moves the receivers' "
                                          "figures")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    needed = [build / "orvane", build / "orvane-keygen", build / "bench" / "orvane_bench_baseline"]
    sender = build / "bench" / "orvane_bench_sender" if args.sender == "c" else None
    for binary in needed + ([sender] if sender else []):
        if not binary.exists():
            sys.exit(f"{binary} is not built")
    cases = [(label, case) for label, case in (ALSA_CASES if args.engine == "alsa" else CASES)
             if not args.case or any(c.lower() in label.lower() for c in args.case)]

    enter_private_netns()
    with tempfile.TemporaryDirectory(prefix="orvane-bench-", dir=os.environ.get("ORVANE_BENCH_TMP")) as tmp:
        work = Path(tmp)
        keydir = work / "keys"
        subprocess.run([str(build / "orvane-keygen"), str(keydir)], check=True, stdout=subprocess.DEVNULL)
        (work / "hw.xml").write_text(HARDWARE.replace("{speed}", args.speed).replace("{period}", f"{args.period:g}"))
        print(f"{args.seconds:g} s of audio per run, {args.runs} runs, blocks of {args.block:g} s, queue of "
              f"{args.netbuftime:g} s, endpoint period {args.period:g} ms, speed {args.speed}, "
              f"{args.sender} sender" + (f" on CPUs {args.sender_cpus}" if args.sender_cpus else "") +
              (f", receivers on CPUs {args.cpus}" if args.cpus else ""))
        print("own: the daemon without its virtual hardware's threads (" + ", ".join(EMULATION_THREADS) +
              "), which stand in for the device; baseline: a receive-only process paced like the daemon. "
              "CPU s per s of audio; a run with underruns is left out of min and median.")
        print(f"{'format':30} {'run':>3} {'daemon':>8} {'dev emu':>8} {'own':>8} {'baseline':>9} "
              f"{'own/bl':>6} {'underruns':>10}")
        for label, case in cases:
            ratios = []
            for run in range(1, args.runs + 1):
                per_thread, underruns, memory = run_daemon_case(build, sender, work, keydir, case, args)
                base_cpu, base_underruns = run_baseline_case(build, sender, work, case, args)
                daemon_cpu = sum(per_thread.values())
                emu_cpu = sum(cpu for name, cpu in per_thread.items() if name in EMULATION_THREADS)
                own_cpu = daemon_cpu - emu_cpu
                own_ratio = own_cpu / base_cpu if base_cpu > 0 else float("inf")
                valid = underruns == 0 and base_underruns == 0
                if valid:
                    ratios.append(own_ratio)
                print(f"{label:30} {run:3d} {daemon_cpu:8.5f} {emu_cpu:8.5f} {own_cpu:8.5f} {base_cpu:9.5f} "
                      f"{own_ratio:6.2f} {underruns:4d}/{base_underruns:<4d}{'' if valid else ' (left out)'}",
                      flush=True)
                if args.memory:
                    idle_rss, session_rss, locked, idle_mappings = memory
                    print(f"    RSS idle {idle_rss} KiB, in session {session_rss} KiB, locked {locked} KiB, "
                          f"beyond idle and locked {session_rss - idle_rss - locked} KiB")
                    if run == 1:
                        print("    idle by mapping (KiB): " + ", ".join(
                            f"{name} {kib}" for name, kib in sorted(idle_mappings.items(), key=lambda item: -item[1])
                            if kib >= 32))
                if args.threads:
                    print("    " + ", ".join(f"{name} {cpu:.5f}" for name, cpu in
                                             sorted(per_thread.items(), key=lambda item: -item[1]) if cpu > 0))
            if ratios:
                print(f"{label:30} own/bl min {min(ratios):.2f} median {median(ratios):.2f} "
                      f"({len(ratios)} valid runs)")
            else:
                print(f"{label:30} no valid run")


if __name__ == "__main__":
    main()
