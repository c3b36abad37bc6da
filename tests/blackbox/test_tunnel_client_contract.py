"""What the README tells a tunnel client it must know, against the real gateway: the header
names it writes, the messages that end its tunnel, the name's match on Host, and what a signal
leaves a waiting client and a tunnel."""
import json
import signal
import socket
import threading
import unittest

import harness
from raw_websocket import DEADLINE, TEXT, frame, raw_tunnel

ERROR_BODY = b"An error occured, please try again later."


def raw_exchange(port, host, path="/"):
    """Sends one GET and returns every byte the gateway sent before it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        try:
            while chunk := sock.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
        return data


class WaitingClient:
    """An HTTP request sent on a thread; `answer()` is every byte it got before the close."""

    def __init__(self, port, host):
        self.result = []
        self.thread = threading.Thread(target=lambda: self.result.append(
            raw_exchange(port, host)), daemon=True)
        self.thread.start()

    def answer(self):
        self.thread.join(DEADLINE)
        if not self.result:
            raise AssertionError("the HTTP client got no end of its answer")
        return self.result[0]


def status_and_body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


class Contract(harness.SharedGateway):

    def tunnel(self):
        """A raw tunnel connection and its name."""
        client, name = raw_tunnel(self.port)
        self.addCleanup(client.close)
        return client, name

    def answered(self, payload, path="/"):
        """What an HTTP client gets when its tunnel answers with the text `payload(id)`."""
        client, name = self.tunnel()
        waiting = WaitingClient(self.port, f"{name}.localhost")
        request = json.loads(client.text())
        client.send(frame(TEXT, payload(request["id"])))
        return client, name, waiting.answer()

    def test_header_names_keep_the_tunnel_spelling_and_content_type_its_value(self):
        _, _, data = self.answered(lambda id: json.dumps({
            "type": "response", "id": id, "status_code": 200,
            "headers": {"x-MiXeD_case": "kept", "Content-type": "text/html"}, "body": "<p>"}))
        head = data.partition(b"\r\n\r\n")[0].split(b"\r\n")
        self.assertIn(b"x-MiXeD_case: kept", head)
        self.assertEqual([line for line in head if line.lower().startswith(b"content-type:")],
                         [b"Content-type: text/plain; charset=UTF-8"])

    def test_malformed_answers_end_the_tunnel(self):
        def response(id, rest):
            return b'{"type":"response","id":"' + id.encode() + b'","status_code":200' + rest + b"}"

        cases = [
            ("invalid UTF-8 in the body", b',"headers":{},"body":"a\xffb"'),
            ("invalid UTF-8 in a header value", b',"headers":{"X-A":"a\xffb"}'),
            ("a lone surrogate escape", b',"headers":{},"body":"a\\ud800b"'),
            ("a header value that is a list", b',"headers":{"X-A":["1","2"]}'),
            ("a header value that is a number", b',"headers":{"X-A":1}'),
            ("a header value that is null", b',"headers":{"X-A":null}'),
            ("headers missing", b',"body":"x"'),
            ("headers null", b',"headers":null'),
        ]
        for what, rest in cases:
            with self.subTest(what):
                client, name, data = self.answered(lambda id, rest=rest: response(id, rest))
                self.assertEqual(status_and_body(data), (502, ERROR_BODY))
                # Dropped without a close frame, and the name is gone.
                self.assertEqual(client.frames_to_end(), [])
                self.assertEqual(status_and_body(raw_exchange(self.port, f"{name}.x")),
                                 (500, ERROR_BODY))

    def test_the_name_is_matched_exactly_on_the_first_label(self):
        client, name = self.tunnel()
        cases = [
            (f"{name}.example.com", 200),
            (f"{name}.localhost:8080", 200),
            (name, 200),
            (f"{name.upper()}.example.com", 500),
            (f"Tolv-{name[5:]}.localhost", 500),
            (f"{name}:8080", 500),
            (f"x.{name}.localhost", 500),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                waiting = WaitingClient(self.port, host)
                if status == 200:
                    request = json.loads(client.text())
                    client.send(frame(TEXT, json.dumps({"type": "response", "id": request["id"],
                                                        "status_code": 200, "headers": {}})))
                self.assertEqual(status_and_body(waiting.answer())[0], status)


class Signals(unittest.TestCase):
    def test_a_signal_ends_the_gateway_with_no_answer_and_no_close_frame(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                proc, port = harness.start_gateway()
                with proc:
                    tunnel, name = raw_tunnel(port)
                    waiting = WaitingClient(port, f"{name}.localhost")
                    tunnel.text()  # the request, never answered
                    proc.signal(signo)
                    self.assertEqual(proc.wait(), 0)
                    self.assertEqual(waiting.answer(), b"")
                    self.assertEqual(tunnel.frames_to_end(), [])
                    tunnel.close()


if __name__ == "__main__":
    unittest.main()
