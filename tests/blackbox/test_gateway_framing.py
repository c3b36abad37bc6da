"""Request framing through the gateway: a chunked body whose framing is broken or over its
bounds, or a body in another transfer coding, is answered by the server and never reaches the
tunnel, and the process's memory does not follow what a client streams."""
import gzip
import unittest
import zlib

import harness
from test_http_server import raw_exchange, status_answer
from tunnel_client import Loop, Tunnel

ERROR_PAGE = (b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html; charset=UTF-8\r\n"
              b"Content-Length: 41\r\nConnection: close\r\n\r\n"
              b"An error occured, please try again later.")


class GatewayFraming(unittest.TestCase):
    def with_tunnel(self, check):
        """Runs `check(pid, port, tunnel)` against a fresh gateway whose tunnel answers
        "relayed"."""
        proc, port = harness.start_gateway()
        loop = Loop()
        tunnel = None
        try:
            tunnel = Tunnel(loop, port, lambda req: {"status_code": 200, "headers": {},
                                                     "body": "relayed"}).open()
            check(proc.proc.pid, port, tunnel)
        finally:
            if tunnel is not None:
                tunnel.close()
            loop.close()
            proc.stop()

    def test_refused_bodies_never_reach_the_tunnel(self):
        self.with_tunnel(self.check)

    def check(self, pid, port, tunnel):
        head = (f"POST /x HTTP/1.1\r\nHost: {tunnel.name}.example\r\n"
                "Transfer-Encoding: chunked\r\nConnection: close\r\n").encode()
        bad_request = status_answer(400, "Bad Request")
        # A sound request first: the tunnel answers it.
        relayed = raw_exchange(port, head + b"\r\n5\r\nsound\r\n0\r\n\r\n")
        self.assertTrue(relayed.startswith(b"HTTP/1.1 200 OK\r\n"), relayed)
        self.assertTrue(relayed.endswith(b"\r\n\r\nrelayed"), relayed)

        streams = [
            ("chunk extension", head + b"\r\n5;ext=", b"e", b"\r\nhello\r\n0\r\n\r\n",
             bad_request),
            ("trailer field", head + b"\r\n5\r\nhello\r\n0\r\nX-Trailer: ", b"t", b"\r\n\r\n",
             status_answer(431, "Request Header Fields Too Large")),
        ]
        for name, prefix, filler, tail, answer in streams:
            with self.subTest(name):
                got, growth = harness.peak_growth_kib(pid, lambda: harness.stream_past_bound(
                    port, prefix, filler, 100 * harness.MIB, tail))
                self.assertEqual(got, answer)
                self.assertLess(growth, 4 * 1024, "KiB more resident at the peak")

        malformed = [
            ("size over 64 bits", b"\r\nFFFFFFFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n", bad_request),
            ("trailer without a colon", b"\r\n5\r\nhello\r\n0\r\nNo-Colon\r\n\r\n", bad_request),
            ("data without its CRLF", b"\r\n5\r\nhelloXX0\r\n\r\n", bad_request),
            # Sound framing, corrupt content: the failed read is answered like any failure.
            ("corrupt gzip", b"Content-Encoding: gzip\r\n\r\n8\r\nnot gzip\r\n0\r\n\r\n",
             ERROR_PAGE),
        ]
        for name, rest, answer in malformed:
            with self.subTest(name):
                self.assertEqual(raw_exchange(port, head + rest), answer)
        self.assertEqual([r.get("body") for r in tunnel.requests], ["sound"])

    def test_transfer_codings_other_than_chunked_are_refused(self):
        self.with_tunnel(self.check_codings)

    def check_codings(self, _pid, port, tunnel):
        text = b'{"coded":true}'
        deflater = zlib.compressobj(wbits=-zlib.MAX_WBITS)
        raw_deflate = deflater.compress(text) + deflater.flush()

        def chunked(data):
            return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)

        not_implemented = status_answer(501, "Not Implemented")
        cases = [
            # (Transfer-Encoding, body as sent, answer); each request is followed by another on
            # the same connection, which is never read.
            ("gzip, chunked", chunked(gzip.compress(text)), not_implemented),
            ("deflate, chunked", chunked(raw_deflate), not_implemented),
            ("x-unknown, chunked", chunked(text), not_implemented),
            ("gzip", gzip.compress(text), not_implemented),
            ("chunked, gzip", chunked(gzip.compress(text)), status_answer(400, "Bad Request")),
        ]
        for codings, body, answer in cases:
            with self.subTest(codings):
                request = (f"POST /coded HTTP/1.1\r\nHost: {tunnel.name}.example\r\n"
                           f"Transfer-Encoding: {codings}\r\n\r\n").encode() + body
                follow = f"GET /after HTTP/1.1\r\nHost: {tunnel.name}.example\r\n\r\n".encode()
                self.assertEqual(raw_exchange(port, request + follow), answer)
        # Chunked alone is removed and the body relayed; a Content-Encoding still is inflated.
        sound = [
            ("", chunked(text), {"coded": True}),
            ("Content-Encoding: gzip\r\n", chunked(gzip.compress(text)), {"coded": True}),
        ]
        for fields, body, seen in sound:
            with self.subTest(fields or "chunked alone"):
                request = (f"POST /coded HTTP/1.1\r\nHost: {tunnel.name}.example\r\n"
                           f"Transfer-Encoding: chunked\r\n{fields}Connection: close\r\n\r\n"
                           ).encode() + body
                relayed = raw_exchange(port, request)
                self.assertTrue(relayed.endswith(b"\r\n\r\nrelayed"), relayed)
                self.assertEqual(tunnel.requests[-1]["body"], seen)
        self.assertEqual(len(tunnel.requests), len(sound))


if __name__ == "__main__":
    unittest.main()
