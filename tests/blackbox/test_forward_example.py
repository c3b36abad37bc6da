"""examples/forward.py, the forwarding client the README shows, between the real gateway and
real local servers: the README's block as it stands, serving a page from python3 -m http.server,
and what the protocol makes such a client handle, against a small local server."""
import http.client
import http.server
import json
import os
import sys
import tempfile
import threading
import unittest

import harness
import readme

EXAMPLE = os.path.join(readme.REPO, "examples", "forward.py")
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"


class ReadmeBlock(unittest.TestCase):
    def test_serves_a_page_from_http_server(self):
        script = readme.block("forward")
        self.assertIn("ws://127.0.0.1:8080/socket http://127.0.0.1:8000", script)
        proc, port = harness.start_gateway()
        with proc, tempfile.TemporaryDirectory() as tmp:
            script = script.replace("8080", str(port)).replace("8000", str(harness.free_port()))
            status, out, err, left = readme.run_pasted(script, {"TMPDIR": tmp}, timeout=60)
        self.assertEqual(left, [], f"still running after the block: stdout={out!r}")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"\ntunnel: tolv-[0-9a-f]{4}\nHTTP/1\.1 200 OK\r\n")
        # The server said text/html; the gateway answers a string body as text (under the
        # name as the server spelled it, Content-type).
        kinds = [line.split(": ", 1)[1] for line in out.split("\r\n")
                 if line.lower().startswith("content-type: ")]
        self.assertEqual(kinds, ["text/plain; charset=UTF-8"])
        self.assertTrue(out.endswith("\r\n\r\n<h1>Hello from my server</h1>\n"), out)


class Upstream(http.server.BaseHTTPRequestHandler):
    """Records every request it gets (method, path, header lines in order, body) and answers by
    path: /json with JSON, /png with bytes that are no UTF-8, anything else with text."""

    def answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.seen.append((self.command, self.path, self.headers.items(), body))
        if self.path.startswith("/json"):
            status, kind, payload = 201, "application/json", b'{"id": 7, "name": "\xc3\xa4"}'
        elif self.path == "/png":
            status, kind, payload = 200, "image/png", PNG
        else:
            status, kind, payload = 200, "text/plain", b"plain answer"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("X-MiXeD-Case", "kept")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


def ask(port, host, method, path, headers=(), body=None):
    """(status, header lines as the gateway sent them, body)."""
    client = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        client.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        client.putheader("Host", host)
        for name, value in headers:
            client.putheader(name, value)
        if body is not None:
            client.putheader("Content-Length", str(len(body)))
        client.endheaders(body)
        answer = client.getresponse()
        return answer.status, answer.getheaders(), answer.read()
    finally:
        client.close()


class Forwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups run even when a later step here fails.
        cls.upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        cls.upstream.seen = []
        threading.Thread(target=cls.upstream.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.upstream.server_close)
        cls.addClassCleanup(cls.upstream.shutdown)
        cls.gateway, cls.port = harness.start_gateway()
        cls.addClassCleanup(cls.gateway.stop)
        cls.forward = harness.Process(
            [EXAMPLE, f"ws://127.0.0.1:{cls.port}/socket",
             f"http://127.0.0.1:{cls.upstream.server_address[1]}"], binary=sys.executable)
        cls.addClassCleanup(cls.forward.stop)
        first = json.loads(cls.forward.wait_for_line(r'^\{"type":"setting"'))
        cls.host = first["value"] + ".localhost"

    def exchange(self, method, path, headers=(), body=None):
        """What the client got, and what the local server saw of the request."""
        self.upstream.seen.clear()
        got = ask(self.port, self.host, method, path, headers, body)
        self.assertLessEqual(len(self.upstream.seen), 1)
        return got, (self.upstream.seen[0] if self.upstream.seen else None)

    def test_bodies_reach_the_server_and_its_answers_come_back(self):
        json_answer = '{"id": 7, "name": "ä"}'
        cases = [
            # A JSON body comes as a JSON value and goes on as compact JSON text.
            ("POST", "/json?q=a%20b", "application/json", '{ "name" : "ä", "n" : [1, 2] }',
             b'{"name":"\xc3\xa4","n":[1,2]}', 201, json_answer),
            ("POST", "/text", "text/plain", "plain words, not JSON", b"plain words, not JSON",
             200, "plain answer"),
            ("GET", "/json", None, None, b"", 201, json_answer),
        ]
        for method, path, kind, body, forwarded, status, answer in cases:
            with self.subTest(method=method, path=path, body=body):
                headers = [("Content-Type", kind)] if kind else []
                data = body.encode() if body is not None else None
                (got_status, got_headers, got_body), seen = self.exchange(
                    method, path, headers, data)
                seen_method, seen_path, seen_headers, seen_body = seen
                self.assertEqual((seen_method, seen_path, seen_body), (method, path, forwarded))
                if kind:
                    self.assertIn(("Content-Type", kind), seen_headers)
                    self.assertIn(("Content-Length", str(len(forwarded))), seen_headers)
                # The answer's body is the server's text, which the gateway serves as text.
                self.assertEqual((got_status, got_body.decode()), (status, answer))
                self.assertIn(("Content-Type", "text/plain; charset=UTF-8"), got_headers)

    def test_header_lines_accept_encoding_and_names(self):
        (status, headers, _), seen = self.exchange(
            "GET", "/text", [("X-Multi", "one"), ("X-Multi", "two"), ("X-Single", "only"),
                             ("Accept-Encoding", "gzip, br")])
        self.assertEqual(status, 200)
        seen_headers = seen[2]
        # A header sent twice comes as a list, and goes on as two lines in their order.
        self.assertEqual([v for k, v in seen_headers if k == "X-Multi"], ["one", "two"])
        self.assertIn(("X-Single", "only"), seen_headers)
        # Bodies are text: the server is asked for identity, whatever the client accepts.
        self.assertEqual([v for k, v in seen_headers if k.lower() == "accept-encoding"],
                         ["identity"])
        # The server's spelling reaches the client.
        self.assertIn(("X-MiXeD-Case", "kept"), headers)

    def test_an_answer_that_is_no_utf8_is_answered_502(self):
        (status, _, body), seen = self.exchange("GET", "/png")
        self.assertEqual(seen[1], "/png")
        self.assertEqual((status, body), (502, b"The answer is not UTF-8 text."))
        # The tunnel goes on serving.
        (status, _, body), _ = self.exchange("GET", "/text")
        self.assertEqual((status, body), (200, b"plain answer"))


if __name__ == "__main__":
    unittest.main()
