"""The platform HTTP server in a real process (tests/apps/http_echo_app), driven by curl,
Python's http.client and raw sockets."""
import gzip
import http.client
import os
import re
import resource
import socket
import subprocess
import threading
import time
import unittest
import zlib

import harness

ECHO = os.path.join(harness.APPS, "http_echo_app")


def raw_exchange(port, data, timeout=10.0):
    """Sends bytes, then reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def status_answer(code, reason):
    body = f"{code} {reason}\n".encode()
    return (f"HTTP/1.1 {code} {reason}\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def echo_body(response):
    return dict(line.split(": ", 1) for line in response.read().decode().split("\n")
                if ": " in line and not line.startswith("header: "))


class EchoServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = harness.start_gateway(binary=ECHO)

    @classmethod
    def tearDownClass(cls):
        cls.proc.stop()

    def curl(self, *args):
        done = subprocess.run(["curl", "-sS", "--max-time", "10", *args,
                               f"http://127.0.0.1:{self.port}/curl/path?x=1&y=%20"],
                              capture_output=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def test_curl_sees_the_request_echoed(self):
        out, _ = self.curl("-H", "X-Custom: one", "-H", "x_custom: two")
        self.assertIn("method: GET\npath: /curl/path\nquery: x=1&y=%20\n", out)
        self.assertIn("header: X-Custom: one,two\n", out)
        self.assertTrue(out.endswith("no body"), out)

    def test_curl_bodies_plain_chunked_and_continued(self):
        cases = [
            (["--data-binary", "plain text"], "body: plain text"),
            (["-H", "Transfer-Encoding: chunked", "--data-binary", "chunked text"],
             "body: chunked text"),
            (["-v", "-H", "Expect: 100-continue", "--data-binary", "after continue"],
             "body: after continue"),
            (["-X", "PUT"], "no body"),
        ]
        for args, ending in cases:
            with self.subTest(args=args):
                out, err = self.curl(*args)
                self.assertTrue(out.endswith(ending), out)
                if "-v" in args:
                    self.assertIn("HTTP/1.1 100 Continue", err)
        out, _ = self.curl("-X", "PUT")
        self.assertIn("header: Content-Length: 0\n", out)

    def test_keep_alive_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/first")
            first = conn.getresponse()
            self.assertEqual(first.status, 200)
            self.assertEqual(echo_body(first)["path"], "/first")
            sock = conn.sock
            conn.request("HEAD", "/second")
            head = conn.getresponse()
            self.assertEqual(head.status, 200)
            # The echo sets no length of its own: a HEAD answer makes none up.
            self.assertIsNone(head.getheader("Content-Length"))
            self.assertEqual(head.read(), b"")
            conn.request("POST", "/third", body=b"x" * 100000)
            third = conn.getresponse()
            self.assertTrue(third.read().endswith(b"body: " + b"x" * 100000))
            self.assertIs(conn.sock, sock, "the connection was kept")
        finally:
            conn.close()

    def test_compressed_and_converted_bodies(self):
        text = "Grüße, naïve café " * 50
        cases = [
            ("gzip", gzip.compress(text.encode()), "text/plain; charset=utf-8"),
            ("deflate", zlib.compress(text.encode()), "text/plain"),  # zlib-wrapped
            ("deflate", zlib.compress(text.encode())[2:-4], "text/plain"),  # raw DEFLATE
            (None, text.encode("latin-1"), "text/plain; charset=ISO-8859-1"),
            (None, text.encode("utf-16"), 'application/json; charset="UTF-16"'),
            ("gzip", gzip.compress(text.encode("cp1252")), "text/plain; charset=windows-1252"),
        ]
        for encoding, body, content_type in cases:
            with self.subTest(encoding=encoding, content_type=content_type):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                headers = {"Content-Type": content_type}
                if encoding:
                    headers["Content-Encoding"] = encoding
                conn.request("POST", "/decode", body=body, headers=headers)
                response = conn.getresponse()
                data = response.read().decode("utf-8")
                conn.close()
                self.assertEqual(response.status, 200)
                self.assertTrue(data.endswith("body: " + text), data[-200:])
                self.assertNotIn("Content-Encoding", data)
                if encoding:
                    self.assertNotIn("header: Content-Length", data)

    def test_corrupt_compressed_body_fails_the_read(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("POST", "/corrupt", body=b"definitely not gzip",
                     headers={"Content-Encoding": "gzip"})
        response = conn.getresponse()
        self.assertEqual(response.status, 500)
        conn.close()
        self.proc.wait_for_line(r"ERROR - http\.server: Unhandled exception on HTTP::Handler$")

    def test_refused_heads(self):
        cases = [
            (b"GET /" + b"a" * 8200 + b" HTTP/1.1\r\n\r\n", status_answer(414, "URI Too Long")),
            (b"GET / HTTP/1.1\r\nX: " + b"h" * 17000 + b"\r\n\r\n",
             status_answer(431, "Request Header Fields Too Large")),
            (b"GET /\x00 HTTP/1.1\r\n\r\n", status_answer(400, "Bad Request")),
            (b"GET /\x1b[31m HTTP/1.1\r\n\r\n", status_answer(400, "Bad Request")),
            (b"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
             status_answer(400, "Bad Request")),
        ]
        for data, answer in cases:
            with self.subTest(data=data[:40]):
                self.assertEqual(raw_exchange(self.port, data), answer)

    def test_pipelined_requests_in_order(self):
        data = b"".join(f"GET /p{i} HTTP/1.1\r\nHost: h\r\n\r\n".encode() for i in range(5))
        data += b"GET /last HTTP/1.1\r\nConnection: close\r\n\r\n"
        answer = raw_exchange(self.port, data).decode()
        paths = re.findall(r"path: (\S+)", answer)
        self.assertEqual(paths, [f"/p{i}" for i in range(5)] + ["/last"])
        self.assertEqual(answer.count("HTTP/1.1 200 OK"), 6)

    def test_handler_failure_is_logged_and_answered(self):
        # An I/O failure that is not the connection's own is a failure like any other.
        for path, failure in [("/throw", r"^echo failure"), ("/system-error", r"refused")]:
            with self.subTest(path=path):
                start = len(self.proc.stdout_lines)
                answer = raw_exchange(self.port, f"GET {path} HTTP/1.1\r\n\r\n".encode())
                self.assertEqual(answer, status_answer(500, "Internal Server Error"))
                entry = self.proc.wait_for_line(
                    r"ERROR - http\.server: Unhandled exception on HTTP::Handler$", start=start)
                # The failure follows the entry's line.
                at = self.proc.stdout_lines.index(entry, start)
                self.proc.wait_for_line(failure, start=at + 1)

    def test_answer_cut_short_is_seen_incomplete(self):
        for path in ["/cut-chunked", "/cut-length"]:
            with self.subTest(path=path):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                try:
                    conn.request("GET", path)
                    response = conn.getresponse()
                    self.assertEqual(response.status, 200)
                    with self.assertRaises(http.client.IncompleteRead) as caught:
                        response.read()
                    self.assertEqual(caught.exception.partial, b"the first part")
                    # And the connection is gone: no further answer can come on it.
                    self.assertEqual(conn.sock.recv(1) if conn.sock else b"", b"")
                finally:
                    conn.close()

    def test_streams_past_the_framing_bounds_keep_memory_flat(self):
        """100 MiB of chunk extension or trailers is refused at its bound, and the server's
        memory does not follow what the client sends."""
        # Whatever the answer, the server then closes.
        head = (b"POST /stream HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                b"Connection: close\r\n\r\n")
        bad_request = status_answer(400, "Bad Request")
        too_large = status_answer(431, "Request Header Fields Too Large")
        cases = [
            ("chunk extension", head + b"5;ext=", b"e", b"\r\nhello\r\n0\r\n\r\n", bad_request),
            ("quote left open in an extension", head + b'5;ext="open\r\n', b"e", b'"\r\n',
             bad_request),
            ("last chunk's extension", head + b"5\r\nhello\r\n0;ext=", b"e", b"\r\n\r\n",
             bad_request),
            ("one trailer field", head + b"5\r\nhello\r\n0\r\nX-Trailer: ", b"t", b"\r\n\r\n",
             too_large),
            ("many trailer fields", head + b"5\r\nhello\r\n0\r\n", b"X-T: t\r\n", b"\r\n",
             too_large),
        ]
        pid = self.proc.proc.pid
        # What every connection needs is there before the first measure.
        raw_exchange(self.port, head + b"5\r\nhello\r\n0\r\n\r\n")
        for name, prefix, filler, tail, answer in cases:
            with self.subTest(name):
                got, growth = harness.peak_growth_kib(pid, lambda: harness.stream_past_bound(
                    self.port, prefix, filler, 100 * harness.MIB, tail))
                self.assertEqual(got, answer)
                self.assertLess(growth, 4 * 1024, "KiB more resident at the peak")


class Binding(unittest.TestCase):
    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            status, _, err = harness.run(["-p", str(port)], binary=ECHO)
        self.assertEqual(status, 1)
        self.assertEqual(err.decode(), f"Could not bind to '127.0.0.1:{port}': Address in use\n")

    def test_port_out_of_range(self):
        status, _, err = harness.run(["-p", "70000"], binary=ECHO)
        self.assertEqual(status, 1)
        self.assertEqual(err.decode(), "Hostname lookup for 127.0.0.1 failed: The requested "
                                       "service 70000 is not available for the requested socket "
                                       "type STREAM\n")


def sanitized(binary):
    """True for a build with the sanitizers, whose checks need a free descriptor of their own
    (UBSan's type check opens a pipe), so they fail by themselves when none is left."""
    if not os.path.exists(binary):
        return False
    with open(binary, "rb") as image:
        contents = image.read()
    return b"__ubsan_" in contents or b"__asan_init" in contents


class DescriptorExhaustion(unittest.TestCase):
    """With every descriptor in use the accept task logs, pauses and goes on."""

    @unittest.skipIf(sanitized(ECHO), "sanitizer runtimes need descriptors of their own")
    def test_accept_failures_pause_and_recover(self):
        port = harness.free_port()
        limit = 24

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        proc = subprocess.Popen([ECHO, "-p", str(port)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, preexec_fn=low_limit)
        lines = []
        cond = threading.Condition()

        def reader():
            for raw in proc.stdout:
                with cond:
                    lines.append((time.monotonic(), raw.decode("utf-8", "replace")))
                    cond.notify_all()

        reading = threading.Thread(target=reader, daemon=True)
        reading.start()

        def wait_for(pattern, count=1, timeout=10.0):
            deadline = time.monotonic() + timeout
            with cond:
                while sum(1 for _, line in lines if re.search(pattern, line)) < count:
                    left = deadline - time.monotonic()
                    self.assertGreater(left, 0, f"fewer than {count} {pattern!r} in {lines!r}")
                    cond.wait(left)

        clients = []
        try:
            wait_for(r"Listening at http://")
            for _ in range(limit + 8):
                clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            # Enough failures to tell pauses between them from a loop without any.
            wait_for(r"ERROR - http\.server: Error while connecting a new socket", count=10)
            with cond:
                failures = [at for at, line in lines if "Error while connecting" in line]
            span = failures[-1] - failures[0]
            # About one attempt per pause of 100 ms, not a loop that holds a core.
            self.assertLessEqual(len(failures), span / 0.1 + 5, f"{len(failures)} in {span:.2f}s")
            for client in clients:
                client.close()
            clients = []
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/after")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            for client in clients:
                client.close()
            proc.kill()
            proc.wait(5)
            reading.join(5)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
