"""Discovery responder: replies over IPv4 and IPv6, the trigger, bad datagrams, trace output and the
choice of the multicast interface."""

import platform
import re
import socket
import subprocess

import pytest

import orvane_host as host

DECL = '<?xml version="1.0" encoding="utf-8"?>'
NAME = "studio-endpoint"

# (group, interface for the scope of link-local IPv6 groups)
GROUPS = [("224.0.0.199", None), ("239.192.0.199", None), ("ff02::c7", "v0"), ("ff05::c7", "v0")]


def release_version(d):
    [(_, banner)] = d.find("orvane network audio endpoint ")
    return banner.rsplit(" ", 1)[1]


def ask(payload, group="224.0.0.199", iface=None, wait=1.0):
    if isinstance(payload, str):
        payload = payload.encode()
    return host.send_datagram(payload, target=group, iface=iface, wait=wait)


@pytest.mark.parametrize("group,iface", GROUPS)
def test_discover_reply_on_every_group(daemon, group, iface):
    d = daemon(env={"ORVANE_NAME": NAME})
    [reply] = ask(f"{DECL}<orvane><discover>network audio</discover></orvane>", group, iface)
    version = f"{release_version(d)} linux-{platform.machine()}"
    # Attributes in name order, one NUL after the text and nothing else.
    assert reply.data == (
        f'{DECL}<orvane><discover features="1" name="{NAME}" os="windows" protocol="6" '
        f'result="OK" trigger="0" version="{version}">network audio</discover></orvane>'
    ).encode() + b"\0"
    [(_, line)] = d.wait_line("discovery from ", marker="*")
    sender = r"\[[0-9a-f:]+(%\w+)?\]" if ":" in group else r"127\.0\.0\.1"
    assert re.fullmatch(rf"discovery from {sender}:\d+", line), line


@pytest.mark.parametrize("request_xml,result,kept", [
    ("<x><discover></discover></x>", "NA", {}),
    ("<x><discover/></x>", "NA", {}),
    ("<x><discover>Network Audio</discover></x>", "NA", {}),
    # Attributes the request carried stay, except those the reply sets.
    ('<x><discover zz="keep" result="mine" name="other">network audio</discover></x>', "OK",
     {"zz": "keep"}),
    # Both children: answered as a discovery only.
    ('<x><trigger scope="all">network audio</trigger><discover>network audio</discover></x>', "OK",
     {}),
])
def test_discover_result_and_kept_attributes(daemon, request_xml, result, kept):
    d = daemon(env={"ORVANE_NAME": NAME})
    [reply] = ask(request_xml)
    attrs = reply.attrs
    assert attrs["result"] == result and attrs["name"] == NAME
    assert set(attrs) == {"features", "name", "os", "protocol", "result", "trigger", "version",
                          *kept}
    for k, v in kept.items():
        assert attrs[k] == v
    assert reply.root.tag == "x"
    assert not d.find("trigger from ")


@pytest.mark.parametrize("trigger_xml", [
    '<orvane><trigger scope="all">network audio</trigger></orvane>',
    "<orvane><trigger>network audio</trigger></orvane>",
    '<orvane><trigger scope="one">network audio</trigger></orvane>',
])
def test_trigger_is_logged_and_not_answered(daemon, trigger_xml):
    d = daemon()
    assert ask(trigger_xml, wait=0.5) == []
    [(_, line)] = d.wait_line("trigger from 127.0.0.1:", marker="*")
    assert not d.find("discovery from ")


def test_bad_datagrams_are_logged_and_daemon_keeps_answering(daemon):
    d = daemon()
    assert ask(b"\x01\x02 no xml here", wait=0.3) == []
    assert ask("<orvane><unknown/></orvane>", wait=0.3) == []
    assert ask(b"", wait=0.3) == []
    [(_, line)] = d.wait_line("discovery handling error: ", marker="!")
    assert line == "discovery handling error: clXmlElement::Parse(): start tag not found"
    [reply] = ask("<orvane><discover>network audio</discover></orvane>")
    assert reply.attrs["result"] == "OK"
    # Neither the unknown element nor the empty datagram is reported.
    assert len(d.find("", marker="!")) == 1


def test_trace_prints_datagrams_in_and_out(daemon):
    d = daemon(env={"ORVANE_TRACE": "1"})
    request = "<orvane><discover>network audio</discover></orvane>"
    [reply] = ask(request)
    d.wait_line("discovery from ")
    out = d.stdout_text().splitlines()
    assert out[:2] == [f"m-in: {request}", f"m-out: {reply.text}"]


def test_no_trace_output_without_the_setting(daemon):
    d = daemon()
    ask("<orvane><discover>network audio</discover></orvane>")
    assert d.stop() == 0
    assert d.stdout_text() == ""


# ---------------------------------------------------------------- multicast interface

def _give_v0_an_ipv4_address():
    # Inside the test's own namespace: an adapter with both families besides loopback.
    subprocess.run(["ip", "addr", "add", "10.200.0.1/24", "dev", "v0"], check=True)


def test_mcastif_star_takes_first_interface_not_loopback(daemon):
    _give_v0_an_ipv4_address()
    d = daemon(env={"ORVANE_MCASTIF": "*"})
    texts = [t for m, t in d.lines() if m == " "]
    start = texts.index("Network interfaces:")
    listed = [t for t in texts[start + 1:] if t.startswith("\tif[")]
    assert [t.split("]")[0] for t in listed] == ["\tif[lo", "\tif[v0"]
    v0 = [t for t in listed if t.startswith("\tif[v0]")][0]
    index = socket.if_nametoindex("v0")
    assert v0.startswith("\tif[v0] ipv4=10.200.0.1 ipv6=") and v0.endswith(f" idx={index}")
    # Named on the IPv6 socket; no line for the IPv4 socket with a chosen interface.
    assert [t for t in texts if t.startswith("listen discovery on ")] == ["listen discovery on v0"]
    [reply] = ask("<orvane><discover>network audio</discover></orvane>", "ff02::c7", "v0")
    assert reply.attrs["result"] == "OK"


def test_mcastif_unknown_name_uses_default_interface(daemon):
    _give_v0_an_ipv4_address()
    d = daemon(env={"ORVANE_MCASTIF": "eth9"})
    assert d.find("Network interfaces:", marker=" ", exact=True)
    assert [t for _, t in d.find("listen discovery on ")] == [
        "listen discovery on ::", "listen discovery on 0.0.0.0"]


def test_mcastif_has_no_effect_without_ipv6(daemon):
    _give_v0_an_ipv4_address()
    d = daemon(env={"ORVANE_MCASTIF": "*", "ORVANE_IPV6": "0"})
    assert not d.find("Network interfaces:")
    assert [t for _, t in d.find("listen discovery on ")] == ["listen discovery on 0.0.0.0"]
    assert ask("<orvane><discover>network audio</discover></orvane>", "ff02::c7", "v0",
               wait=0.3) == []
    [reply] = ask("<orvane><discover>network audio</discover></orvane>")
    assert reply.attrs["result"] == "OK"


def test_name_defaults_to_the_host_name(daemon):
    daemon()
    [reply] = ask("<orvane><discover>network audio</discover></orvane>")
    assert reply.attrs["name"] == socket.gethostname()
