"""Discovery responder: replies over IPv4 and IPv6, the trigger, bad datagrams, trace output and the
choice of the multicast interface."""

import ctypes
import os
import platform
import re
import socket
import struct
import subprocess
import time

import pytest

import orvane_host as host
from conftest import DISCOVER, PORT, WINDOWS, discovery_exchange, linux_only

DECL = '<?xml version="1.0" encoding="utf-8"?>'
NAME = "studio-endpoint"

# (group, interface for the scope of link-local IPv6 groups)
GROUPS = [("224.0.0.199", None), ("239.192.0.199", None), ("ff02::c7", "v0"), ("ff05::c7", "v0")]


def release_version(d):
    [(_, banner)] = d.find("orvane network audio endpoint ")
    return banner.rsplit(" ", 1)[1]


def ask(*payloads, group="224.0.0.199", iface=None, expect=0):
    return discovery_exchange(*payloads, target=group, iface=iface, expect=expect)


@pytest.mark.parametrize("group,iface", GROUPS)
def test_discover_reply_on_every_group(daemon, group, iface):
    d = daemon(env={"ORVANE_NAME": NAME})
    [reply] = ask(f"{DECL}<orvane><discover>network audio</discover></orvane>", group=group,
                  iface=iface, expect=1)
    version = f"{release_version(d)} {'windows' if WINDOWS else 'linux'}-{platform.machine()}"
    # Attributes in name order, one NUL after the text and nothing else.
    assert reply.data == (
        f'{DECL}<orvane><discover features="1" name="{NAME}" os="windows" protocol="6" '
        f'result="OK" trigger="0" version="{version}">network audio</discover></orvane>'
    ).encode() + b"\0"
    line = d.wait_line("discovery from ", marker="*")[0][1]
    sender = r"\[[0-9a-f:]+(%\w+)?\]" if ":" in group else r"127\.0\.0\.1"
    assert re.fullmatch(rf"discovery from {sender}:\d+", line), line


@pytest.mark.parametrize("request_xml,result,kept", [
    ("<x><discover></discover></x>", "NA", {}),
    ("<x><discover/></x>", "NA", {}),
    ("<x><discover>Network Audio</discover></x>", "NA", {}),
    # Attributes the request carried stay, except those the reply sets.
    ('<x><discover zz="keep" name="other" os="mine">network audio</discover></x>', "OK",
     {"zz": "keep"}),
    # Both children: answered as a discovery only.
    ('<x><trigger scope="all">network audio</trigger><discover>network audio</discover></x>', "OK",
     {}),
])
def test_discover_result_and_kept_attributes(daemon, request_xml, result, kept):
    d = daemon(env={"ORVANE_NAME": NAME})
    [reply] = ask(request_xml, expect=1)
    attrs = reply.attrs
    assert attrs["result"] == result and attrs["name"] == NAME
    assert set(attrs) == {"features", "name", "os", "protocol", "result", "trigger", "version",
                          *kept}
    for k, v in kept.items():
        assert attrs[k] == v
    assert reply.root.tag == "x"
    assert not d.find("trigger from ")


# A namespace value that closes its quotes, and a value that ends in the escape byte (sent escaped):
# the reply carries them escaped, so that it reads back as one element with the values sent.
INJECTING_NS = "&quot;&gt;&lt;injected/&gt;"


def test_reply_escapes_namespace_and_escape_byte_values(daemon):
    daemon()
    [reply] = ask(f'<x xmlns="{INJECTING_NS}" xmlns:p="{INJECTING_NS}"><discover v="end\x1b\x1b">'
                  f'network audio</discover></x>', expect=1)
    assert reply.data.startswith(f'{DECL}<x xmlns="{INJECTING_NS}" xmlns:p="{INJECTING_NS}"><discover '
                                 .encode())
    assert b"<injected" not in reply.data
    assert b' v="end\x1b\x1b"' in reply.data


@pytest.mark.parametrize("trigger_xml", [
    '<orvane><trigger scope="all">network audio</trigger></orvane>',
    "<orvane><trigger>network audio</trigger></orvane>",
    '<orvane><trigger scope="one">network audio</trigger></orvane>',
])
def test_trigger_is_logged_and_not_answered(daemon, trigger_xml):
    d = daemon()
    assert ask(trigger_xml) == []
    d.wait_line("trigger from 127.0.0.1:", marker="*")
    # Only the exchange's own probe.
    assert len(d.find("discovery from ")) == 1


def test_trigger_walks_sessions_with_and_without_an_engine(daemon, keydir):
    # No command makes an engine wait for a trigger; what shows is that the walk over the
    # connections, with and without an engine, leaves every session and the responder working.
    d = daemon(env={"ORVANE_BACKEND": "null"})
    with host.Session("127.0.0.1", keys=str(keydir), timeout=5) as bare, \
            host.Session("127.0.0.1", keys=str(keydir), timeout=5) as opened:
        opened.initialize(device="", direction="output")
        assert ask(f'{DECL}<orvane><trigger scope="all">network audio</trigger></orvane>') == []
        d.wait_line("trigger from ", marker="*")
        bare.keepalive()
        opened.keepalive()
    assert not d.find("", marker="!")


def test_logged_outside_text_is_cut(daemon):
    d = daemon()
    name = "n" * 5000
    assert ask(f"<x><{name}></other></x>") == []
    [(_, line)] = d.wait_line("discovery handling error: ", marker="!")
    assert line.startswith("discovery handling error: clXmlElement::Parse(): non matching end tags: nnn")
    assert line.endswith("... [cut, " + str(len(f"clXmlElement::Parse(): non matching end tags: {name} != other")) + " bytes]")
    assert len(line) < 400


def test_repeated_discovery_errors_make_one_line_per_interval(daemon):
    d = daemon()
    assert ask(*[f"<x><a{i}></b></x>" for i in range(50)]) == []
    [(_, first)] = d.wait_line("discovery handling error: ", marker="!")
    assert first.endswith("non matching end tags: a0 != b")
    # The other 49 are summed up once the interval is over, with the last of them.
    [_, (_, summary)] = d.wait_line("discovery handling error: ", marker="!", count=2, timeout=15)
    assert summary.endswith("non matching end tags: a49 != b (49 more within 10 s)")
    # Answers go on meanwhile.
    [reply] = ask(REQUEST, expect=1)
    assert reply.attrs["result"] == "OK"
    assert len(d.find("discovery handling error: ")) == 2


def test_bad_datagrams_are_logged_and_daemon_keeps_answering(daemon):
    d = daemon()
    assert ask(b"\x01\x02 no xml here", "<orvane><unknown/></orvane>", b"") == []
    [(_, line)] = d.wait_line("discovery handling error: ", marker="!")
    assert line == "discovery handling error: clXmlElement::Parse(): start tag not found"
    [reply] = ask("<orvane><discover>network audio</discover></orvane>", expect=1)
    assert reply.attrs["result"] == "OK"
    # Neither the unknown element nor the empty datagram is reported.
    assert len(d.find("", marker="!")) == 1


def _udp_from_port(payload, src_port, dst=("127.0.0.1", PORT)):
    """Sends one UDP datagram whose source port is src_port without binding it (a raw socket, as
    root): the way a forged sender looks. Checksum 0: none, as IPv4 allows."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    try:
        raw.sendto(struct.pack("!HHHH", src_port, dst[1], 8 + len(payload), 0) + payload, dst)
    finally:
        raw.close()


REQUEST = b"<orvane><discover>network audio</discover></orvane>"


@pytest.mark.parametrize("case", ["reply of another endpoint", "forged from our own socket"])
def test_replies_and_datagrams_from_our_own_socket_are_not_answered(daemon, case):
    d = daemon(env={"ORVANE_TRACE": "1"})
    if case == "reply of another endpoint":
        [reply] = ask(REQUEST, expect=1)
        # Sent back as another endpoint would bounce it: no answer to an answer.
        assert ask(reply.data) == []
        sender = "127.0.0.1:"
    else:
        # Its answer would go to its own socket, and each answer of that would too.
        _udp_from_port(REQUEST, PORT)
        ask()
        sender = f"127.0.0.1:{PORT} "
    [(_, line)] = d.wait_line("discovery reply from " + sender, marker="*")
    assert line.endswith(" not answered")
    # Nothing bounces: one exchange later there is still exactly one such line, and only the
    # probes were answered.
    ask()
    assert len(d.find("discovery reply from ")) == 1
    probes = 4 if case == "reply of another endpoint" else 2
    assert len(d.find("discovery from ")) == probes


def test_not_answered_silently_without_trace(daemon):
    d = daemon()
    [reply] = ask(REQUEST, expect=1)
    assert ask(reply.data) == []
    assert not d.find("discovery reply from ")
    assert len(d.find("discovery from ")) == 3


def test_reply_larger_than_request_and_our_attributes_is_not_sent(daemon):
    d = daemon(env={"ORVANE_NAME": NAME})
    # Each apostrophe of a value comes back as "&apos;": the echo would be six times the request.
    swollen = "<orvane><discover>network audio</discover><pad v=\"" + "'" * 1000 + "\"/></orvane>"
    # What the writer leaves as it was may come back with our attributes added.
    plain = "<orvane><discover>network audio</discover><pad v=\"" + "p" * 1000 + "\"/></orvane>"
    [reply] = ask(swollen, plain, expect=1)
    assert reply.root.find("pad").get("v") == "p" * 1000
    [(_, line)] = d.wait_line("discovery handling error: reply to 127.0.0.1:", marker="!")
    assert line.endswith(f"bytes for a request of {len(swollen)}")


def test_trace_prints_datagrams_in_and_out(daemon):
    d = daemon(env={"ORVANE_TRACE": "1"})
    request = "<orvane><discover>network audio</discover></orvane>"
    [reply] = host.send_datagram(request.encode(), wait=10.0, max_replies=1)
    # The reply is sent before its trace line is printed.
    deadline = time.monotonic() + 10
    while len(d.stdout_text().splitlines()) < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert d.stdout_text().splitlines() == [f"m-in: {request}", f"m-out: {reply.text}"]


def test_no_trace_output_without_the_setting(daemon):
    d = daemon()
    ask("<orvane><discover>network audio</discover></orvane>", expect=1)
    assert d.stop() == 0
    assert d.stdout_text() == ""


# ---------------------------------------------------------------- multicast interface

def _daemon_udp_sockets(pid, port=PORT):
    """Copies of the daemon's UDP sockets on the port, by family 4 and 6 (pidfd_getfd, as root):
    the outgoing multicast interface is a socket option that no reply shows."""
    inodes = {}
    for table, family in (("udp", 4), ("udp6", 6)):
        with open(f"/proc/thread-self/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes[fields[9]] = family
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    socks = {}
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{name}"))
            if m and m[1] in inodes:
                fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
                assert fd >= 0, os.strerror(ctypes.get_errno())
                socks[inodes[m[1]]] = socket.socket(fileno=fd)
    finally:
        os.close(pidfd)
    assert sorted(socks) == [4, 6]
    return socks


def _multicast_interfaces(pid):
    """(IPv4 address, IPv6 interface index) of the discovery sockets' outgoing multicast."""
    socks = _daemon_udp_sockets(pid)
    try:
        return (socket.inet_ntoa(socks[4].getsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, 4)),
                socks[6].getsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF))
    finally:
        for sock in socks.values():
            sock.close()


def _give_v0_an_ipv4_address():
    # Inside the test's own namespace: an adapter with both families besides loopback.
    subprocess.run(["ip", "addr", "add", "10.200.0.1/24", "dev", "v0"], check=True)


@linux_only("interfaces are named as the system lists them, by adapter GUID on Windows")
@pytest.mark.parametrize("setting,chosen,address", [("*", "v0", "10.200.0.1"),
                                                   ("v1", "v1", "10.200.1.1")])
def test_mcastif_chooses_an_interface_other_than_loopback(daemon, setting, chosen, address):
    _give_v0_an_ipv4_address()
    # v1 comes after v0 by name: a setting naming it must not take the first one. Its own addresses, so that it is listed without waiting for a link-local one.
    subprocess.run(["ip", "addr", "add", "10.200.1.1/24", "dev", "v1"], check=True)
    subprocess.run(["ip", "-6", "addr", "add", "fd01::1/64", "dev", "v1", "nodad"], check=True)
    d = daemon(env={"ORVANE_MCASTIF": setting})
    texts = [t for m, t in d.lines() if m == " "]
    start = texts.index("Network interfaces:")
    listed = [t for t in texts[start + 1:] if t.startswith("\tif[")]
    assert [t.split("]")[0] for t in listed] == ["\tif[lo", "\tif[v0", "\tif[v1"]
    v0 = [t for t in listed if t.startswith("\tif[v0]")][0]
    index = socket.if_nametoindex("v0")
    assert v0.startswith("\tif[v0] ipv4=10.200.0.1 ipv6=") and v0.endswith(f" idx={index}")
    # Named on the IPv6 socket; no line for the IPv4 socket with a chosen interface.
    assert [t for t in texts if t.startswith("listen discovery on ")] == [
        f"listen discovery on {chosen}"]
    assert _multicast_interfaces(d.proc.pid) == (address, socket.if_nametoindex(chosen))
    [reply] = ask(DISCOVER, group="ff02::c7", iface="v0", expect=1)
    assert reply.attrs["result"] == "OK"


def test_mcastif_unknown_name_uses_default_interface(daemon):
    _give_v0_an_ipv4_address()
    d = daemon(env={"ORVANE_MCASTIF": "eth9"})
    assert d.find("Network interfaces:", marker=" ", exact=True)
    assert [t for _, t in d.find("listen discovery on ")] == [
        "listen discovery on ::", "listen discovery on 0.0.0.0"]
    assert _multicast_interfaces(d.proc.pid) == ("0.0.0.0", 0)


def test_discovery_socket_options(daemon):
    d = daemon()
    socks = _daemon_udp_sockets(d.proc.pid)
    try:
        for sock in socks.values():
            assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
        assert socks[4].getsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP) == 1
        assert socks[6].getsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP) == 1
        assert socks[6].getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY) == 1
    finally:
        for sock in socks.values():
            sock.close()


def test_mcastif_has_no_effect_without_ipv6(daemon):
    _give_v0_an_ipv4_address()
    d = daemon(env={"ORVANE_MCASTIF": "*", "ORVANE_IPV6": "0"})
    assert not d.find("Network interfaces:")
    assert [t for _, t in d.find("listen discovery on ")] == ["listen discovery on 0.0.0.0"]
    # Nothing listens on the IPv6 groups: a plain wait, short as nothing can answer.
    assert host.send_datagram(DISCOVER.encode(), target="ff02::c7", iface="v0", wait=0.3) == []
    [reply] = ask(DISCOVER, expect=1)
    assert reply.attrs["result"] == "OK"


def test_name_defaults_to_the_host_name(daemon):
    daemon()
    [reply] = ask(DISCOVER, expect=1)
    assert reply.attrs["name"] == socket.gethostname()
