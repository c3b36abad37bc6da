"""Tunnel clients that stop reading, vanish or read slowly, against the real gateway: whatever
ends a tunnel answers its waiting relays with 502 at once and frees its name, the gateway's
side of the connection goes within its bounds, and a slow but live client is never cut."""
import http.client
import json
import socket
import struct
import subprocess
import threading
import time
import unittest

import harness
from raw_websocket import PING, TEXT, close_frame, frame, raw_tunnel

# The gateway's own bounds (README): a write without progress, a close frame's wait.
WRITE_STALL = 30.0
CLOSE_WAIT = 5.0
MIB = 1024 * 1024


def relay(port, name, method="GET", body=None, path="/x"):
    """One HTTP request through the tunnel: (status, body, seconds it took)."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request(method, path, body=body, headers={"Host": f"{name}.localhost"})
        answer = conn.getresponse()
        return answer.status, answer.read(), time.monotonic() - start
    finally:
        conn.close()


class Relays:
    """Requests run in threads; `results` fills in as their answers come."""

    def __init__(self, port, name, count, body=b"p" * MIB):
        self.results = [None] * count
        self.threads = [threading.Thread(target=self._run, args=(i, port, name, body), daemon=True)
                        for i in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, i, port, name, body):
        self.results[i] = relay(port, name, "POST", body, f"/big{i}")

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if any(t.is_alive() for t in self.threads):
            raise AssertionError(f"relays still waiting after {timeout} s: {self.results!r}")
        return self.results


def gateway_socket(port, client_port):
    """The gateway's side of one connection as `ss -tno` shows it, or None once it is gone."""
    out = subprocess.run(["ss", "-tnoH", "state", "all", f"( sport = :{port} and dport = :"
                          f"{client_port} )"], capture_output=True, text=True, check=True).stdout
    lines = [line for line in out.splitlines() if line.strip()]
    return lines[0] if lines else None


def send_queue(line):
    return int(line.split()[2]) if line else 0


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"not within {timeout} s: {what}")


class StalledTunnels(harness.SharedGateway):

    def tunnel(self):
        """A raw tunnel client with a 4 KiB receive buffer, and its name."""
        return raw_tunnel(self.port, receive_buffer=4096)

    def stuck(self, client, name, relays=8):
        """Eight 1 MiB requests, and a return once the gateway's write to `client` is stuck."""
        big = Relays(self.port, name, relays)
        client_port = client.sock.getsockname()[1]
        wait_until(lambda: send_queue(gateway_socket(self.port, client_port)) > MIB, 60,
                   "the gateway's send queue to the tunnel holds a MiB")
        return big

    def assert_gone(self, client, name, timeout):
        """The name answers 500, and the gateway's side of the connection goes within `timeout`."""
        self.assertEqual(relay(self.port, name)[0], 500)
        client_port = client.sock.getsockname()[1]
        wait_until(lambda: gateway_socket(self.port, client_port) is None, timeout,
                   "the gateway's side of the tunnel connection is gone")

    def test_an_end_while_the_write_is_stuck(self):
        # What the client sends once the gateway's write to it is stuck: each ends the tunnel.
        # A close frame is logged as the tunnel's close; a message past its bound is answered
        # with a 1009 close and no close hook runs.
        cases = [
            ("a close frame", lambda client: client.send(close_frame(1000)), True),
            # The gateway stops reading at 16 MiB: the rest of the message may never be taken.
            ("a message past its bound", self._send_oversized, False),
        ]
        for case, end, logged in cases:
            with self.subTest(case):
                client, name = self.tunnel()
                big = self.stuck(client, name)
                start = len(self.proc.stdout_lines)
                end(client)
                results = big.wait(CLOSE_WAIT * 4)
                self.assertEqual([r[0] for r in results], [502] * 8)
                # Answered before the close frame gave up waiting for the stuck write.
                client_port = client.sock.getsockname()[1]
                self.assertIsNotNone(gateway_socket(self.port, client_port),
                                     "the relays were answered only once the connection had gone")
                if logged:
                    self.proc.wait_for_line(rf'Connection closed -- name: "{name}"', start=start)
                self.assert_gone(client, name, CLOSE_WAIT * 4)
                client.close()

    @staticmethod
    def _send_oversized(client):
        oversized = frame(TEXT, b"m" * (17 * MIB))

        def send_quietly():
            try:
                client.sock.settimeout(60)
                client.send(oversized)
            except OSError:
                pass

        threading.Thread(target=send_quietly, daemon=True).start()

    def test_a_ping_does_not_hold_back_the_answer_behind_it(self):
        client, name = self.tunnel()
        answer = {}
        small = threading.Thread(target=lambda: answer.update(r=relay(self.port, name)),
                                 daemon=True)
        small.start()
        request = json.loads(client.text())
        big = self.stuck(client, name)
        response = {"type": "response", "id": request["id"], "status_code": 200,
                    "headers": {}, "body": "here"}
        client.send(frame(PING, b"are you there") + frame(TEXT, json.dumps(response)))
        small.join(WRITE_STALL / 2)
        self.assertFalse(small.is_alive(), "the answer behind the ping was held back")
        self.assertEqual(answer["r"][:2], (200, b"here"))
        # The client goes away: the relays still waiting get 502.
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        self.assertEqual([r[0] for r in big.wait(CLOSE_WAIT * 4)], [502] * 8)

    def test_keepalive_on_tunnel_connections_only(self):
        client, name = self.tunnel()
        client_port = client.sock.getsockname()[1]
        self.assertRegex(gateway_socket(self.port, client_port) or "",
                         r"timer:\(keepalive,", "ss -tno shows a keepalive timer on the tunnel")
        plain = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        plain.request("GET", "/", headers={"Host": "tolv-none.localhost"})
        plain.getresponse().read()
        line = gateway_socket(self.port, plain.sock.getsockname()[1])
        self.assertIsNotNone(line)
        self.assertNotIn("keepalive", line, "an HTTP connection keeps its own timeouts")
        plain.close()
        client.close()

    def test_no_progress_ends_the_tunnel_and_a_slow_reader_is_not_cut(self):
        # Both at once, on two tunnels: the bound is half a minute.
        stalled, stalled_name = self.tunnel()
        start = len(self.proc.stdout_lines)
        # The write cannot stall before the relays that fill it begin.
        began = time.monotonic()
        big = self.stuck(stalled, stalled_name)

        slow, slow_name = raw_tunnel(self.port)
        served = []
        reader = threading.Thread(target=self._read_slowly, args=(slow, 2, served), daemon=True)
        reader.start()
        slow_results = Relays(self.port, slow_name, 2, b"s" * (900 * 1024))

        results = big.wait(WRITE_STALL * 3)
        took = time.monotonic() - began
        self.assertEqual([r[0] for r in results], [502] * 8)
        self.assertGreaterEqual(took, WRITE_STALL)
        self.proc.wait_for_line(rf'Connection timed out -- name: "{stalled_name}"', start=start)
        self.assert_gone(stalled, stalled_name, CLOSE_WAIT * 4)
        stalled.close()

        # 4 KiB every 100 ms: longer than the bound for the 1.8 MB asked of it.
        self.assertEqual([r[0] for r in slow_results.wait(WRITE_STALL * 4)], [200, 200])
        reader.join(10)
        self.assertEqual(sorted(served), ["/big0", "/big1"])
        slow.close()

    @staticmethod
    def _read_slowly(client, count, served):
        """Reads 4 KiB every 100 ms and answers each request once it is whole."""
        client.sock.settimeout(120)
        while len(served) < count:
            data = client.sock.recv(4096)
            if not data:
                return
            client.buf += data
            while True:
                got = StalledTunnels._whole_frame(client)
                if got is None:
                    break
                request = json.loads(got)
                served.append(request["path"])
                client.send(frame(TEXT, json.dumps({"type": "response", "id": request["id"],
                                                    "status_code": 200, "headers": {},
                                                    "body": "slow"})))
            time.sleep(0.1)

    @staticmethod
    def _whole_frame(client):
        """The payload of one whole frame at the front of the client's buffer, or None."""
        buf = client.buf
        if len(buf) < 2:
            return None
        n, at = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                return None
            n, at = struct.unpack("!H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n, at = struct.unpack("!Q", buf[2:10])[0], 10
        if len(buf) < at + n:
            return None
        client.buf = buf[at + n:]
        return buf[at:at + n]


if __name__ == "__main__":
    unittest.main()
