#!/usr/bin/python3
"""Reference host for orvane endpoints.

An independent host-side implementation of the endpoint's network protocol: multicast discovery and
trigger datagrams, the authenticate exchange (plain or sealed sessions), the XML control commands and
both binary stream directions. It is the user's way to check an endpoint and the driver of the
end-to-end tests, so every step is also reachable on its own (raw lines, raw sealed frames, raw
stream headers) to let a test send what a faulty host would.

Library use:

    s = Session("127.0.0.1", keys="keys", features=1)   # connects and authenticates
    s.devices("output")                                   # [{'id': ..., 'description': ...}, ...]
    s.initialize(device="", direction="output", version_req=6)
    s.start(rate=44100, bits=32, channels=2, netbuftime=0.5, stream="pcm")
    s.play_pcm(frames_iter)                               # or read_trigger()/send_header()/...
    s.close()

Command line: see `orvane-host --help`.
"""

from __future__ import annotations

import argparse
import base64
import os
import select
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Iterable, Iterator, Optional

import numpy as np
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

DEFAULT_PORT = 43210
GROUPS_V4 = ("224.0.0.199", "239.192.0.199")
GROUPS_V6 = ("ff02::c7", "ff05::c7")
XML_DECL = '<?xml version="1.0" encoding="utf-8"?>'
ENDPOINT_ID = "com.brevik.orvane"

# Stream header flags.
FLAG_DATA = 1
FLAG_VOLUME = 2
FLAG_POSITION = 4
FLAG_METADATA = 8
FLAG_PICTURE = 16

STREAM_MODES = {"pcm": 1, "dsd": 2, "sdm": 3, "dop": 3, "sdm2": 4, "dop2": 4}


class HostError(Exception):
    """A failure the user should see as one clear line."""


class CommandFailed(HostError):
    """The endpoint answered a command with result "0"."""

    def __init__(self, op: str, reply: ET.Element):
        self.reply = reply
        self.operation = reply.find("operation") if reply is not None else None
        self.error = self.operation.get("error", "") if self.operation is not None else ""
        super().__init__(f"{op} failed" + (f": {self.error}" if self.error else ""))


class SessionClosed(HostError):
    """The endpoint closed the connection."""


# ----------------------------------------------------------------------------------------------
# Keys


@dataclass
class HostKeys:
    """The host's signing key and, when known, the endpoint's verification key."""

    host_key: ec.EllipticCurvePrivateKey
    endpoint_key: Optional[ec.EllipticCurvePublicKey] = None

    @classmethod
    def load(cls, key_dir: str, host_key: str = "host.key.pem", endpoint_pub: str = "endpoint.pub.pem"):
        path = os.path.join(key_dir, host_key)
        try:
            with open(path, "rb") as f:
                hk = serialization.load_pem_private_key(f.read(), password=None)
        except (OSError, ValueError) as e:
            raise HostError(f"cannot load the host key {path}: {e}") from None
        ek = None
        epath = os.path.join(key_dir, endpoint_pub)
        if not os.path.exists(epath):
            print(f"orvane-host: warning: no {epath}: the endpoint is not being verified",
                  file=sys.stderr)
        else:
            try:
                with open(epath, "rb") as f:
                    ek = serialization.load_pem_public_key(f.read())
            except (OSError, ValueError) as e:
                raise HostError(f"cannot load the endpoint key {epath}: {e}") from None
        return cls(hk, ek)


def raw_signature(key: ec.EllipticCurvePrivateKey, data: bytes) -> bytes:
    """ECDSA P-256/SHA-256 as the fixed-length r||s form the endpoint speaks."""
    r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify_raw_signature(key: ec.EllipticCurvePublicKey, data: bytes, sig: bytes) -> bool:
    if len(sig) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def point_bytes(key: ec.EllipticCurvePublicKey) -> bytes:
    return key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def session_key_from(priv: ec.EllipticCurvePrivateKey, peer_point: bytes) -> bytes:
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), peer_point)
    secret = priv.exchange(ec.ECDH(), peer)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"").derive(secret)


def nonce(counter: int, from_endpoint: bool) -> bytes:
    return struct.pack("<Q", counter) + (b"\xff" * 4 if from_endpoint else b"\x00" * 4)


# ----------------------------------------------------------------------------------------------
# XML helpers


def document(op_type: Optional[str], root: str = "orvane", **attrs) -> ET.Element:
    """A control document: <root><operation type=... attrs/></root>."""
    r = ET.Element(root)
    op = ET.SubElement(r, "operation")
    if op_type is not None:
        op.set("type", op_type)
    for k, v in attrs.items():
        if v is None:
            continue
        op.set(k, fmt_attr(v))
    return r


def fmt_attr(v) -> str:
    if isinstance(v, bool):
        return "1" if v else "0"
    return str(v)


def to_text(el: ET.Element) -> str:
    return XML_DECL + ET.tostring(el, encoding="unicode", short_empty_elements=True)


def parse_reply(text: str) -> ET.Element:
    try:
        return ET.fromstring(text.encode("utf-8"))
    except ET.ParseError as e:
        raise HostError(f"endpoint sent malformed XML ({e}): {text[:200]!r}") from None


# ----------------------------------------------------------------------------------------------
# Discovery


@dataclass
class DiscoveryReply:
    sender: tuple
    data: bytes  # the datagram exactly as received
    root: Optional[ET.Element] = None

    @property
    def text(self) -> str:
        return self.data.rstrip(b"\0").decode("utf-8", "replace")

    @property
    def attrs(self) -> dict:
        d = self.root.find("discover") if self.root is not None else None
        return dict(d.attrib) if d is not None else {}


def _udp_socket(target: str, port: int, iface: Optional[str]):
    info = socket.getaddrinfo(target, port, type=socket.SOCK_DGRAM)[0]
    fam, addr = info[0], info[4]
    s = socket.socket(fam, socket.SOCK_DGRAM)
    if fam == socket.AF_INET6:
        ifindex = socket.if_nametoindex(iface) if iface else 0
        if ifindex:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, ifindex)
            addr = (addr[0], addr[1], addr[2], ifindex)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 1)
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        if target.startswith(("224.", "239.")):
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1")
                         if iface == "lo" else socket.inet_aton("0.0.0.0"))
    return s, addr


def send_datagram(payload: bytes, target: str = GROUPS_V4[0], port: int = DEFAULT_PORT,
                  iface: Optional[str] = None, wait: float = 1.0, max_replies: int = 16) -> list:
    """Sends one datagram and gathers the replies that arrive within `wait` seconds."""
    s, addr = _udp_socket(target, port, iface)
    replies = []
    try:
        s.sendto(payload, addr)
        deadline = time.monotonic() + wait
        while len(replies) < max_replies:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([s], [], [], left)
            if not r:
                break
            data, sender = s.recvfrom(65536)
            rep = DiscoveryReply(sender, data)
            try:
                rep.root = ET.fromstring(data.rstrip(b"\0"))
            except ET.ParseError:
                pass
            replies.append(rep)
    finally:
        s.close()
    return replies


def discover(target: str = GROUPS_V4[0], port: int = DEFAULT_PORT, iface: Optional[str] = None,
             wait: float = 1.0, text: str = "network audio", root: str = "orvane") -> list:
    """Asks who is there; returns the DiscoveryReply objects."""
    payload = f'{XML_DECL}<{root}><discover>{text}</discover></{root}>'.encode()
    return send_datagram(payload, target, port, iface, wait)


def trigger(target: str = GROUPS_V4[0], port: int = DEFAULT_PORT, iface: Optional[str] = None,
            scope: Optional[str] = "all", text: str = "network audio", wait: float = 0.0) -> list:
    """Releases engines that wait for a trigger. The endpoint sends no answer."""
    sc = f' scope="{scope}"' if scope is not None else ""
    payload = f'{XML_DECL}<orvane><trigger{sc}>{text}</trigger></orvane>'.encode()
    return send_datagram(payload, target, port, iface, wait)


# ----------------------------------------------------------------------------------------------
# Session


@dataclass
class Trigger:
    status: int
    fill: float
    raw: bytes


@dataclass
class InputBlock:
    status: int
    fill: float
    header: bytes
    data: bytes


class Session:
    """One control session with an endpoint.

    `features`: None sends no features attribute (a plain session); 1 asks for a sealed session.
    `authenticate=False` leaves the connection open before the first message, for tests that send
    their own first line.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT, keys: Optional[str] = None,
                 features: Optional[int] = None, timeout: float = 15.0, authenticate: bool = True,
                 host_keys: Optional[HostKeys] = None):
        self.host, self.port, self.timeout = host, port, timeout
        self.keys = host_keys or (HostKeys.load(keys) if keys else None)
        self.features = features
        self.secure = False
        self.send_counter = 1
        self.recv_counter = 1
        self.session_key: Optional[bytes] = None
        self.endpoint_verified: Optional[bool] = None
        self.auth_reply: Optional[ET.Element] = None
        self._buf = b""
        try:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        except OSError as e:
            raise HostError(f"cannot reach the endpoint at {host} port {port}: {e}") from None
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if authenticate:
            self.authenticate(features)

    # -- context manager
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # -- raw transport
    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def recv_exact(self, n: int, timeout: Optional[float] = None) -> bytes:
        """Exactly n bytes (first from what a line read left over); SessionClosed on EOF."""
        out = bytearray()
        if self._buf:
            take = self._buf[:n]
            self._buf = self._buf[len(take):]
            out += take
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HostError(f"timed out waiting for {n} bytes (got {len(out)})")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(min(n - len(out), 1 << 20))
            except socket.timeout:
                raise HostError(f"timed out waiting for {n} bytes (got {len(out)})") from None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise SessionClosed(f"endpoint closed the connection ({len(out)} of {n} bytes read)")
            out += chunk
        return bytes(out)

    def recv_line(self, timeout: Optional[float] = None) -> str:
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HostError("timed out waiting for a reply line")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise HostError("timed out waiting for a reply line") from None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise SessionClosed("endpoint closed the connection")
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return line.rstrip(b"\r\0").decode("utf-8")

    def is_closed(self, timeout: float = 2.0) -> bool:
        """True when the endpoint closes the connection within `timeout` without sending data."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        return data == b""

    # -- authentication
    def authenticate_line(self, features: Optional[int] = None, sign_features: Optional[bool] = None,
                          signing_key: Optional[ec.EllipticCurvePrivateKey] = None):
        """Builds (line, ephemeral private key) for an authenticate message."""
        if self.keys is None and signing_key is None:
            raise HostError("no host key: give the key directory (--keys)")
        eph = ec.generate_private_key(ec.SECP256R1())
        pub = point_bytes(eph.public_key())
        signed = pub
        if sign_features is None:
            sign_features = bool(features)
        if sign_features and features:
            signed += struct.pack("<I", features & 0xFFFFFFFF)
        sig = raw_signature(signing_key or self.keys.host_key, signed)
        el = ET.Element("authenticate")
        if features is not None:
            el.set("features", str(features))
        el.set("public_key", base64.b64encode(pub).decode())
        el.set("signature", base64.b64encode(sig).decode())
        return to_text(el), eph

    def authenticate(self, features: Optional[int] = None, line: Optional[str] = None, eph=None):
        """Runs the authenticate exchange; the session is sealed when bit 0 of features is set."""
        if line is None:
            line, eph = self.authenticate_line(features)
        self.send_raw(line.encode() + b"\n")
        try:
            reply = self.recv_line()
        except SessionClosed:
            raise HostError("authentication rejected: the endpoint closed the connection") from None
        root = parse_reply(reply)
        if root.tag != "authenticate":
            raise HostError(f"unexpected authenticate reply: {reply[:200]!r}")
        self.auth_reply = root
        try:
            epub = base64.b64decode(root.get("public_key", ""), validate=True)
            esig = base64.b64decode(root.get("signature", ""), validate=True)
        except ValueError:
            raise HostError("authenticate reply carries malformed Base64") from None
        if self.keys is not None and self.keys.endpoint_key is not None:
            self.endpoint_verified = verify_raw_signature(self.keys.endpoint_key, epub, esig)
            if not self.endpoint_verified:
                raise HostError("the endpoint's signature does not verify with endpoint.pub.pem")
        self.session_key = session_key_from(eph, epub)
        self.secure = bool(features is not None and features & 1)
        return root

    # -- framing
    def seal(self, text: str) -> bytes:
        ct = ChaCha20Poly1305(self.session_key).encrypt(nonce(self.send_counter, False), text.encode(), None)
        self.send_counter += 1
        return struct.pack("<I", len(ct)) + ct

    def open_sealed(self, timeout: Optional[float] = None) -> str:
        (n,) = struct.unpack("<I", self.recv_exact(4, timeout))
        ct = self.recv_exact(n, timeout)
        pt = ChaCha20Poly1305(self.session_key).decrypt(nonce(self.recv_counter, True), ct, None)
        self.recv_counter += 1
        return pt.decode("utf-8")

    def send_message(self, text: str):
        if self.secure:
            self.send_raw(self.seal(text))
        else:
            self.send_raw(text.encode() + b"\n")

    def recv_message(self, timeout: Optional[float] = None) -> str:
        return self.open_sealed(timeout) if self.secure else self.recv_line(timeout)

    def transact(self, doc: ET.Element, timeout: Optional[float] = None) -> ET.Element:
        """Sends a document and returns the reply's root (whatever its result)."""
        self.send_message(to_text(doc))
        return parse_reply(self.recv_message(timeout))

    def command(self, op_type: Optional[str], check: bool = True, timeout: Optional[float] = None,
                **attrs) -> ET.Element:
        """Runs one command; returns the reply's `operation` element. CommandFailed on result 0."""
        reply = self.transact(document(op_type, **attrs), timeout)
        op = reply.find("operation")
        if op is None:
            raise HostError("reply without an operation element")
        if check and op.get("result") != "1":
            raise CommandFailed(op_type or "(no type)", reply)
        return op

    # -- commands
    def devices(self, direction: str = "output") -> list:
        op = self.command("getdevices", direction=direction)
        return [dict(d.attrib) for d in op.findall("device")]

    def initialize(self, device: Optional[str] = "", direction: Optional[str] = "output",
                   version_req: Optional[int] = 6, **attrs) -> ET.Element:
        return self.command("initialize", device=device, direction=direction, version_req=version_req,
                            **attrs)

    def formats(self) -> dict:
        op = self.command("getformats")
        vr = op.find("volume_range")
        init = op.find("initial_format")
        return {
            "volume_range": dict(vr.attrib) if vr is not None else {},
            "initial_format": dict(init.attrib) if init is not None else {},
            "formats": [dict(f.attrib) for f in op.findall("format")],
        }

    def start(self, rate: int, bits: int, channels: int, netbuftime: float = 0.5,
              stream: Optional[str] = "pcm", **attrs) -> ET.Element:
        op = self.command("start", rate=rate, bits=bits, channels=channels, netbuftime=netbuftime,
                          stream=stream, **attrs)
        self.stream_mode = STREAM_MODES.get(stream or "", 0)
        self.stream_channels = channels
        return op

    def stop(self) -> ET.Element:
        return self.command("stop")

    def keepalive(self) -> ET.Element:
        return self.command("keepalive")

    # -- output streaming
    def read_trigger(self, timeout: Optional[float] = None) -> Trigger:
        raw = self.recv_exact(16, timeout)
        status, fill = struct.unpack("<If", raw[:8])
        return Trigger(status, fill, raw)

    @staticmethod
    def header(flags: int, size: int = 0, position: int = 0, metadata: int = 0, picture: int = 0,
               volume: float = 1.0) -> bytes:
        return struct.pack("<IIIII8xf", flags, size, position, metadata, picture, volume)

    def send_header(self, flags: int, size: int = 0, **kw):
        self.send_raw(self.header(flags, size, **kw))

    def send_block(self, data: bytes, mode: Optional[int] = None, volume: Optional[float] = None):
        """Waits for the trigger, then sends one data block (PCM bytes in mode 1, SDM bytes else)."""
        mode = mode or self.stream_mode
        t = self.read_trigger()
        size = len(data) // 4 if mode == 1 else len(data)
        flags = FLAG_DATA | (FLAG_VOLUME if volume is not None else 0)
        self.send_raw(self.header(flags, size, volume=volume if volume is not None else 0.0) + data)
        return t

    def end_stream(self) -> Trigger:
        """Sends the size-0 block that leaves streaming mode; returns the trigger it answered."""
        t = self.read_trigger()
        self.send_header(FLAG_DATA, 0)
        return t

    def play(self, blocks: Iterable[bytes], progress=None) -> dict:
        """Streams every block, then ends the stream. Returns counts and the rates the status carried."""
        stats = {"blocks": 0, "bytes": 0, "rate_changes": []}
        for b in blocks:
            t = self.send_block(b)
            if t.status:
                stats["rate_changes"].append(t.status)
            stats["blocks"] += 1
            stats["bytes"] += len(b)
            if progress:
                progress(stats, t)
        t = self.end_stream()
        if t.status:
            stats["rate_changes"].append(t.status)
        # What the endpoint's queue still held when the stream ended, as a share of it.
        stats["queued"] = min(max(t.fill, 0.0), 1.0)
        return stats

    # -- input streaming
    def request(self, n: int, bytes_per_unit: int = 4, volume: Optional[float] = None) -> InputBlock:
        """Asks for n samples (PCM, 4 bytes each) or n bytes (SDM: bytes_per_unit=1)."""
        flags = FLAG_DATA | (FLAG_VOLUME if volume is not None else 0)
        self.send_header(flags, n, volume=volume if volume is not None else 0.0)
        if n == 0:
            return InputBlock(0, 0.0, b"", b"")
        hdr = self.recv_exact(32)
        status, fill = struct.unpack("<If", hdr[:8])
        data = self.recv_exact(n * bytes_per_unit)
        return InputBlock(status, fill, hdr, data)

    def end_input(self):
        self.send_header(FLAG_DATA, 0)


# ----------------------------------------------------------------------------------------------
# Audio files and signals


def pcm_array(data: bytes, bits: int) -> np.ndarray:
    """Little-endian PCM of 16, 24 or 32 bits to left-aligned signed 32-bit samples."""
    if bits == 16:
        return np.frombuffer(data, "<i2", len(data) // 2).astype(np.int32) << 16
    if bits == 24:
        raw = np.frombuffer(data, np.uint8, len(data) // 3 * 3).reshape(-1, 3).astype(np.uint32)
        return ((raw[:, 0] << 8) | (raw[:, 1] << 16) | (raw[:, 2] << 24)).view(np.int32)
    if bits == 32:
        return np.frombuffer(data, "<i4", len(data) // 4).astype(np.int32)
    raise HostError(f"unsupported PCM bit depth {bits}")


def pcm_to_i32(data: bytes, bits: int) -> list:
    return pcm_array(data, bits).tolist()


def i32_bytes(samples) -> bytes:
    return np.asarray(samples, dtype="<i4").tobytes()


@dataclass
class WavInfo:
    rate: int
    bits: int
    channels: int
    data: bytes = field(repr=False)

    @property
    def frames(self) -> int:
        return len(self.data) // (self.bits // 8 * self.channels)


def read_wav(path: str) -> WavInfo:
    with open(path, "rb") as f:
        b = f.read()
    if len(b) < 12 or b[:4] != b"RIFF" or b[8:12] != b"WAVE":
        raise HostError(f"{path}: not a WAV file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(b):
        cid, size = b[pos:pos + 4], struct.unpack("<I", b[pos + 4:pos + 8])[0]
        body = b[pos + 8:pos + 8 + size]
        if len(body) < size:
            raise HostError(f"{path}: truncated WAV file: chunk {cid.decode('latin-1')!r} declares "
                            f"{size} bytes, {len(body)} are there")
        if cid == b"fmt ":
            fmt = body
        elif cid == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if fmt is None or data is None or len(fmt) < 16:
        raise HostError(f"{path}: WAV file without fmt or data chunk")
    tag, ch, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE and len(fmt) >= 40:
        tag = struct.unpack("<H", fmt[24:26])[0]
    if tag != 1:
        raise HostError(f"{path}: only integer PCM WAV files are supported (format tag {tag})")
    if bits not in (16, 24, 32):
        raise HostError(f"{path}: unsupported bit depth {bits}")
    if ch < 1 or rate < 1:
        raise HostError(f"{path}: WAV file with {ch} channels at {rate} Hz")
    return WavInfo(rate, bits, ch, data)


class WavWriter:
    """A WAV file written as the audio arrives. The sizes in the header are patched after every
    append, and only ever name bytes already written: the file is valid at every moment."""

    def __init__(self, path: str, rate: int, bits: int, channels: int):
        block = bits // 8 * channels
        self.block = block
        self.f = open(path, "wb")
        self.size = 0
        self.f.write(b"RIFF" + struct.pack("<I", 36) + b"WAVE")
        self.f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, bits))
        self.f.write(b"data" + struct.pack("<I", 0))
        self.f.flush()

    def append(self, data: bytes):
        if not data:
            return
        self.f.seek(0, os.SEEK_END)
        self.f.write(data)
        self.f.flush()
        self.size += len(data)
        # Odd sizes get their pad byte only at close; the header never runs ahead of the data.
        self.f.seek(4)
        self.f.write(struct.pack("<I", 36 + self.size))
        self.f.seek(40)
        self.f.write(struct.pack("<I", self.size))
        self.f.flush()

    def close(self):
        """Every stop path: the header counts the whole frames in the file, also after an append
        that an interrupt cut short."""
        if self.f.closed:
            return
        try:
            self.f.flush()
            end = self.f.seek(0, os.SEEK_END)
            self.size = (end - 44) // self.block * self.block
            self.f.truncate(44 + self.size)
            self.f.seek(0, os.SEEK_END)
            pad = self.size & 1
            if pad:
                self.f.write(b"\0")
            self.f.seek(4)
            self.f.write(struct.pack("<I", 36 + self.size + pad))
            self.f.seek(40)
            self.f.write(struct.pack("<I", self.size))
        finally:
            self.f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_wav(path: str, rate: int, bits: int, channels: int, data: bytes):
    with WavWriter(path, rate, bits, channels) as w:
        w.append(data)


_REV = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


@dataclass
class DsfInfo:
    rate: int  # one-bit sample rate, e.g. 2822400
    channels: int
    data: bytes = field(repr=False)  # byte-interleaved by channel, MSB = first bit


def read_dsf(path: str) -> DsfInfo:
    """DSF: block-interleaved, LSB first; returned byte-interleaved by channel, MSB first."""
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"DSD " or b[28:32] != b"fmt ":
        raise HostError(f"{path}: not a DSF file")
    if len(b) < 28 + 52:
        raise HostError(f"{path}: truncated DSF file: {len(b)} bytes, no whole fmt chunk")
    fmt = b[28:28 + 52]
    ch, rate, bps, count, blk = struct.unpack("<I I I Q I", fmt[24:28] + fmt[28:32] + fmt[32:36]
                                              + fmt[36:44] + fmt[44:48])
    if bps != 1:
        raise HostError(f"{path}: only LSB-first DSF files are supported")
    if ch < 1 or blk < 1 or rate < 1:
        raise HostError(f"{path}: DSF file with {ch} channels, block size {blk}, rate {rate}")
    pos = 28 + struct.unpack("<Q", fmt[4:12])[0]
    if b[pos:pos + 4] != b"data":
        raise HostError(f"{path}: DSF file without data chunk")
    if len(b) < pos + 12:
        raise HostError(f"{path}: truncated DSF file: no whole data chunk header")
    size = struct.unpack("<Q", b[pos + 4:pos + 12])[0] - 12
    raw = b[pos + 12:pos + 12 + size]
    per_ch = count // 8
    nblocks = -(-per_ch // blk)
    if len(raw) < size or len(raw) < nblocks * blk * ch:
        raise HostError(f"{path}: truncated DSF file: {per_ch} bytes per channel declared, "
                        f"{len(raw)} data bytes of {max(size, nblocks * blk * ch)} are there")
    # Blocks of blk bytes per channel, LSB first, to byte-interleaved MSB first.
    blocks = np.frombuffer(raw, np.uint8, nblocks * blk * ch).reshape(nblocks, ch, blk)
    rev = np.frombuffer(_REV, np.uint8)
    out = rev[blocks].transpose(0, 2, 1).reshape(-1, ch)[:per_ch]
    return DsfInfo(rate, ch, out.tobytes())


def sine_array(rate: int, channels: int, frames: int, freq: float = 1000.0, level: float = 0.5,
               start: int = 0) -> np.ndarray:
    amp = level * 2147483647
    i = np.arange(start, start + frames, dtype=np.float64)
    v = np.rint(amp * np.sin(2 * np.pi * freq * i / rate)).astype(np.int32)
    return np.repeat(v, channels)


def sine_i32(rate: int, channels: int, frames: int, freq: float = 1000.0, level: float = 0.5,
             start: int = 0) -> list:
    return sine_array(rate, channels, frames, freq, level, start).tolist()


def blocks_of(data: bytes, block_bytes: int) -> Iterator[bytes]:
    for i in range(0, len(data), block_bytes):
        yield data[i:i + block_bytes]


def interleaved_to_dop2(data: bytes, channels: int) -> bytes:
    """Byte-interleaved SDM (2 bytes per channel per DoP frame) to the two-half layout of mode 4."""
    if channels % 2:
        raise HostError("the two-half DoP layout needs an even channel count")
    g = 2 * channels
    frames = np.frombuffer(data, np.uint8, len(data) // g * g).reshape(-1, 2, channels)
    first, second = frames[:, 0, :], frames[:, 1, :]
    return np.concatenate([first[:, 0::2], second[:, 0::2], first[:, 1::2], second[:, 1::2]],
                          axis=1).tobytes()


# ----------------------------------------------------------------------------------------------
# Command line


def _progress(enabled: bool):
    if not enabled:
        return None

    def show(stats, t):
        sys.stderr.write(f"\r{stats['blocks']} blocks, {stats['bytes']} bytes, fill {t.fill:4.2f}  ")
        sys.stderr.flush()

    return show


def _open(args, authenticate=True) -> Session:
    return Session(args.host, args.port, keys=args.keys, features=1 if args.secure else None,
                   timeout=args.timeout, authenticate=authenticate)


def _print_el(el: ET.Element):
    print(ET.tostring(el, encoding="unicode"))


def cmd_discover(args):
    targets = [args.group] if args.group else [GROUPS_V4[0]]
    found = 0
    for t in targets:
        for r in discover(t, args.port, args.iface, args.wait):
            found += 1
            a = r.attrs
            print(f"{r.sender[0]} port {r.sender[1]}: name={a.get('name', '')!r} result={a.get('result', '')} "
                  f"version={a.get('version', '')!r} protocol={a.get('protocol', '')} "
                  f"features={a.get('features', '')} os={a.get('os', '')}")
    if not found:
        raise HostError("no endpoint answered")


def cmd_trigger(args):
    trigger(args.group or GROUPS_V4[0], args.port, args.iface)
    print("trigger sent")


def cmd_devices(args):
    with _open(args) as s:
        for d in s.devices(args.direction):
            extra = " ".join(f"{k}={v!r}" for k, v in d.items() if k not in ("id", "description"))
            print(f"{d.get('id', '')!r}: {d.get('description', '')} {extra}".rstrip())


def _init(s: Session, args):
    extra = {}
    if args.channels is not None:
        extra["channels"] = args.channels
    if args.periodtime is not None:
        extra["periodtime"] = args.periodtime
    return s.initialize(device=args.device, direction=args.direction, **extra)


def cmd_initialize(args):
    with _open(args) as s:
        _print_el(_init(s, args))


def cmd_formats(args):
    with _open(args) as s:
        _init(s, args)
        f = s.formats()
        print(f"volume range {f['volume_range']}, initial {f['initial_format']}")
        for x in f["formats"]:
            kind = "DSD" if x.get("dsd") == "1" else "PCM"
            print(f"  {kind} {x.get('rate')} Hz, {x.get('bits')} bits, {x.get('channels')} channels")


def cmd_raw(args):
    with _open(args) as s:
        for line in args.line:
            s.send_message(line)
            print(s.recv_message())


def cmd_play(args):
    if args.file and args.file.lower().endswith(".dsf"):
        dsf = read_dsf(args.file)
        rate, ch, data = dsf.rate, dsf.channels, dsf.data
        mode = args.mode or "dsd"
        if mode not in ("dsd", "dop", "dop2"):
            raise HostError("a DSF file is sent as dsd, dop or dop2")
        if mode == "dop2":
            data = interleaved_to_dop2(data[: len(data) - len(data) % (2 * ch)], ch)
        if mode == "dsd":
            fmt = dict(rate=rate, bits=1, channels=ch)
        else:
            fmt = dict(rate=rate // 16, bits=24, channels=ch)
        unit = 2 * ch
    else:
        if args.file:
            w = read_wav(args.file)
            rate, ch = w.rate, w.channels
            samples = pcm_array(w.data, w.bits)
        else:
            rate, ch = args.rate, args.channels or 2
            frames = int(args.seconds * rate)
            samples = (np.zeros(frames * ch, np.int32) if args.signal == "silence"
                       else sine_array(rate, ch, frames, args.freq, args.level))
        data = i32_bytes(samples)
        mode, fmt, unit = "pcm", dict(rate=rate, bits=32, channels=ch), 4 * ch
    block = max(unit, (args.block_frames * unit))
    with _open(args) as s:
        s.initialize(device=args.device, direction="output", channels=fmt["channels"])
        s.start(stream=mode, netbuftime=args.netbuftime, **fmt)
        stats = s.play(blocks_of(data[: len(data) - len(data) % unit], block),
                       _progress(sys.stderr.isatty()))
        # The endpoint plays its queue out after the end of the stream; closing the session now
        # would cut that last part off.
        time.sleep(stats["queued"] * args.netbuftime + 0.1)
        if sys.stderr.isatty():
            sys.stderr.write("\n")
        print(f"played {stats['blocks']} blocks, {stats['bytes']} bytes; "
              f"rate changes seen: {stats['rate_changes'] or 'none'}")


def cmd_record(args):
    dsd = args.mode == "dsd"
    ch = args.channels or 2
    with _open(args) as s:
        s.initialize(device=args.device, direction="input", channels=ch)
        if dsd:
            s.start(rate=args.rate, bits=1, channels=ch, netbuftime=args.netbuftime, stream="dsd")
        else:
            s.start(rate=args.rate, bits=32, channels=ch, netbuftime=args.netbuftime, stream="pcm")
        total_bytes = int(args.seconds * (args.rate // 8 if dsd else args.rate)) * ch * (1 if dsd else 4)
        per = args.block_frames * ch
        written, blocks, changes = 0, 0, []
        # Written as it arrives: an interrupted recording keeps every block received.
        with (_RawWriter(args.output) if dsd else WavWriter(args.output, args.rate, 32, ch)) as out:
            while written < total_bytes:
                b = s.request(per, 1 if dsd else 4)
                blocks += 1
                if b.status:
                    changes.append(b.status)
                out.append(b.data)
                written += len(b.data)
                if sys.stderr.isatty():
                    sys.stderr.write(f"\r{blocks} blocks, {written} bytes, fill {b.fill:4.2f}  ")
        s.end_input()
    if sys.stderr.isatty():
        sys.stderr.write("\n")
    print(f"recorded {blocks} blocks, {written} bytes to {args.output}; "
          f"rate changes seen: {changes or 'none'}")


class _RawWriter:
    def __init__(self, path: str):
        self.f = open(path, "wb")

    def append(self, data: bytes):
        self.f.write(data)
        self.f.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f.close()


# Argument types: values no stream can use are refused by the parser, not by the endpoint.
def _number(kind, low, high=None, low_open=False, what=""):
    def parse(text):
        try:
            v = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a {'number' if kind is float else 'whole number'}: {text!r}")
        if v != v or (v <= low if low_open else v < low) or (high is not None and v > high):
            bound = f"above {low}" if low_open else f"at least {low}"
            if high is not None:
                bound += f" and at most {high}"
            raise argparse.ArgumentTypeError(f"{what or 'value'} must be {bound}: {text!r}")
        return v
    return parse


_PORT = _number(int, 1, 65535, what="a port")
_POSITIVE_INT = _number(int, 1)
_POSITIVE = _number(float, 0, low_open=True)
_NON_NEGATIVE = _number(float, 0)
_LEVEL = _number(float, 0, 1, what="a level")


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="orvane-host", description="Reference host for orvane endpoints.")
    p.add_argument("--host", default="127.0.0.1", help="endpoint address (default 127.0.0.1)")
    p.add_argument("--port", type=_PORT, default=DEFAULT_PORT, help="endpoint port (default 43210)")
    p.add_argument("--keys", default="keys", help="key directory with host.key.pem and endpoint.pub.pem")
    p.add_argument("--secure", action="store_true", help="ask for a sealed session")
    p.add_argument("--timeout", type=_POSITIVE, default=15.0, help="seconds to wait for an answer")
    sub = p.add_subparsers(dest="cmd", required=True)

    d = sub.add_parser("discover", help="ask which endpoints are there")
    d.add_argument("--group", help="group or address to ask (default 224.0.0.199)")
    d.add_argument("--iface", help="interface for IPv6 link-local groups")
    d.add_argument("--wait", type=_NON_NEGATIVE, default=1.0, help="seconds to gather replies")
    d.set_defaults(fn=cmd_discover)
    t = sub.add_parser("trigger", help="release engines waiting for a trigger")
    t.add_argument("--group")
    t.add_argument("--iface")
    t.set_defaults(fn=cmd_trigger)

    def dev_args(x, direction=True):
        x.add_argument("--device", default="", help="device name (default: the default device)")
        if direction:
            x.add_argument("--direction", default="output", choices=["output", "input"])
        x.add_argument("--channels", type=_number(int, 0))
        x.add_argument("--periodtime", type=int)

    x = sub.add_parser("devices", help="list the devices of a direction")
    x.add_argument("--direction", default="output", choices=["output", "input"])
    x.set_defaults(fn=cmd_devices)
    x = sub.add_parser("initialize", help="open a device and print the reply")
    dev_args(x)
    x.set_defaults(fn=cmd_initialize)
    x = sub.add_parser("formats", help="open a device and list its formats")
    dev_args(x)
    x.set_defaults(fn=cmd_formats)
    x = sub.add_parser("raw", help="send control documents as they are and print the replies")
    x.add_argument("line", nargs="+")
    x.set_defaults(fn=cmd_raw)

    x = sub.add_parser("play", help="play a WAV or DSF file or a generated signal")
    x.add_argument("file", nargs="?", help="WAV (16/24/32-bit PCM) or DSF file")
    x.add_argument("--device", default="")
    x.add_argument("--mode", choices=["dsd", "dop", "dop2"], help="how a DSF file is sent (default dsd)")
    x.add_argument("--signal", choices=["sine", "silence"], default="sine")
    x.add_argument("--rate", type=_POSITIVE_INT, default=44100)
    x.add_argument("--channels", type=_POSITIVE_INT)
    x.add_argument("--seconds", type=_NON_NEGATIVE, default=2.0)
    x.add_argument("--freq", type=_POSITIVE, default=1000.0)
    x.add_argument("--level", type=_LEVEL, default=0.5, help="sine amplitude, 0 to 1 (default 0.5)")
    x.add_argument("--netbuftime", type=_POSITIVE, default=0.5)
    x.add_argument("--block-frames", type=_POSITIVE_INT, default=1024)
    x.set_defaults(fn=cmd_play)

    x = sub.add_parser("record", help="record to a WAV file (PCM) or raw DSD bytes")
    x.add_argument("output")
    x.add_argument("--device", default="")
    x.add_argument("--mode", choices=["pcm", "dsd"], default="pcm")
    x.add_argument("--rate", type=_POSITIVE_INT, default=44100, help="sample rate (one-bit rate for dsd)")
    x.add_argument("--channels", type=_POSITIVE_INT)
    x.add_argument("--seconds", type=_NON_NEGATIVE, default=2.0)
    x.add_argument("--netbuftime", type=_POSITIVE, default=0.5)
    x.add_argument("--block-frames", type=_POSITIVE_INT, default=1024)
    x.set_defaults(fn=cmd_record)

    try:
        args = p.parse_args(argv)
        args.fn(args)
    except KeyboardInterrupt:
        print("orvane-host: interrupted", file=sys.stderr)
        return 130
    except (CommandFailed, HostError, OSError, ValueError) as e:
        print(f"orvane-host: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
