"""A WebSocket client on a plain socket, for tests that send what no client library would
(several frames in one write, unmasked or reserved frames) and read every frame back."""
import base64
import json
import socket
import struct

KEY = base64.b64encode(b"tolvane-test-key").decode()
DEADLINE = 10.0

CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def mask(data, key):
    if not data:
        return data
    n = len(data)
    keys = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")


def frame(opcode, payload=b"", fin=True, masked=True, key=b"\x11\x22\x33\x44"):
    if isinstance(payload, str):
        payload = payload.encode()
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if masked:
        return head + key + mask(payload, key)
    return head + payload


def close_frame(code, text=b""):
    return frame(CLOSE, struct.pack("!H", code) + text)


class RawClient:
    """A WebSocket client on a plain socket; every read has a deadline."""

    def __init__(self, port, path="/echo", headers=None, receive_buffer=None):
        # A small receive buffer is set before connecting, so the window offered stays small.
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(DEADLINE)
        self.sock.connect(("127.0.0.1", port))
        fields = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
                  "Sec-WebSocket-Key": KEY, "Sec-WebSocket-Version": "13"}
        fields.update(headers or {})
        lines = [f"GET {path} HTTP/1.1"] + [f"{k}: {v}" for k, v in fields.items() if v is not None]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError(f"connection closed during the handshake: {self.buf!r}")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode().split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = [tuple(line.split(": ", 1)) for line in header_lines]

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def body(self, length):
        while len(self.buf) < length:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        return self.buf[:length]

    def send(self, data):
        self.sock.sendall(data)

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        """(fin, opcode, payload) of the next server frame, or None at the end of the stream."""
        head = self._take(2)
        if head is None:
            return None
        if head[1] & 0x80:
            raise AssertionError("server frames are never masked")
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8))[0]
        payload = self._take(n)
        if payload is None:
            raise AssertionError("stream ended inside a frame")
        return bool(head[0] & 0x80), head[0] & 0x0F, payload

    def text(self):
        got = self.frame()
        if got is None or got[1] != TEXT:
            raise AssertionError(f"expected a text frame, got {got!r}")
        return got[2].decode()

    def frames_to_end(self):
        frames = []
        while (got := self.frame()) is not None:
            frames.append(got)
        return frames

    def close(self):
        self.sock.close()


def raw_tunnel(port, receive_buffer=None):
    """A raw client on the gateway's /socket, upgraded, and the tunnel name it was given."""
    client = RawClient(port, "/socket", receive_buffer=receive_buffer)
    if client.status != 101:
        client.close()
        raise AssertionError(f"the upgrade to a tunnel was answered {client.status}")
    return client, json.loads(client.text())["value"]

