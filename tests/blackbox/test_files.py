"""File sending and static files through a real server, driven by curl: an action that sends
files from a downloads folder and a static handler on a public folder (tests/apps/files_app)."""
import gzip
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = os.path.join(harness.APPS, "files_app")
SENTINEL = b"SENTINEL-OUTSIDE-THE-PUBLIC-DIRECTORY"
ERROR_BODY = b"An error occured, please try again later."
LAST_CHUNK = b"\r\n0\r\n\r\n"


def patterned(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def page_text(size):
    text = b""
    while len(text) < size:
        text += b"<p>line %d of a page that repeats</p>\n" % len(text)
    return text[:size]


class Reply:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            self.headers[name.lower()] = value

    def header(self, name):
        return self.headers.get(name.lower())


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


class FilesApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tolvane-files-")
        write(os.path.join(cls.root, "secret.txt"), SENTINEL)
        public = os.path.join(cls.root, "public")
        write(os.path.join(public, "b.txt"), b"bee")
        write(os.path.join(public, "page.html"), page_text(5000))
        write(os.path.join(public, "docs", "index.html"), b"<h1>docs</h1>")
        for name in ["<b>bold<\\b>.txt", "a&b \"q\".txt", "100%.txt"]:
            write(os.path.join(public, "list", name), b"x")
        downloads = os.path.join(cls.root, "downloads")
        write(os.path.join(downloads, "data.bin"), patterned(5000))
        write(os.path.join(downloads, "page.html"), page_text(5000))
        write(os.path.join(downloads, "big.bin"), patterned(300000))
        # Sparse text files of zeros: compressible, and they take no disk space. Compressing the
        # first takes the server a good part of a second; the second, minutes.
        for name, size in [("large.txt", 128 << 20), ("huge.txt", 64 << 30)]:
            with open(os.path.join(downloads, name), "wb") as out:
                out.truncate(size)
        cls.proc, cls.port = harness.start_gateway("-d", cls.root, binary=APP)

    @classmethod
    def tearDownClass(cls):
        cls.proc.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def curl(self, path, *args):
        done = subprocess.run(
            ["curl", "-sS", "-i", "--path-as-is", "--max-time", "10", *args,
             f"http://127.0.0.1:{self.port}{path}"],
            capture_output=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        return Reply(done.stdout)

    # The action that calls send_file.

    def test_download_whole_file(self):
        reply = self.curl("/download/big.bin")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("Content-Length"), "300000")
        self.assertEqual(reply.header("Content-Type"), "application/octet-stream")
        self.assertEqual(reply.header("Cache-Control"), "private, max-age=3600")
        self.assertEqual(reply.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(reply.body, patterned(300000))

    def test_download_ranges(self):
        cases = [("bytes=100-199", 206, 100, 100), ("bytes=4000-", 206, 4000, 1000),
                 ("bytes=0-0", 206, 0, 5000), ("bytes=5-5", 200, 0, 5000),
                 ("items=0-5", 206, 0, 5000), ("bytes=0-10,20-30", 206, 0, 11)]
        for value, status, first, count in cases:
            with self.subTest(range=value):
                reply = self.curl("/download/data.bin", "-H", f"Range: {value}")
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.body, patterned(5000)[first:first + count])
                if status == 206:
                    self.assertEqual(reply.header("Content-Range"),
                                     f"bytes {first}-{first + count - 1}/5000")

    def test_download_compressed(self):
        reply = self.curl("/download/page.html", "-H", "Accept-Encoding: gzip, deflate")
        self.assertEqual(reply.header("Content-Encoding"), "gzip")
        self.assertEqual(reply.header("Content-Type"), "text/html")
        self.assertEqual(gzip.decompress(reply.body), page_text(5000))
        reply = self.curl("/download/page.html", "-H", "Accept-Encoding: deflate")
        self.assertEqual(reply.header("Content-Encoding"), "deflate")
        self.assertEqual(zlib.decompress(reply.body, -15), page_text(5000))

    def test_download_head_has_no_body(self):
        reply = self.curl("/download/data.bin", "-I")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("Content-Length"), "5000")
        self.assertEqual(reply.body, b"")

    def test_missing_download_is_an_error_answer_not_a_cached_file(self):
        reply = self.curl("/download/missing.html", "-H", "Accept-Encoding: gzip")
        self.assertEqual(reply.status, 500)
        self.assertEqual(reply.body, ERROR_BODY)
        self.assertEqual(reply.header("Content-Type"), "text/html; charset=UTF-8")
        for name in ("Cache-Control", "Content-Encoding", "Content-Range", "Accept-Ranges"):
            self.assertIsNone(reply.header(name), name)

    def test_file_that_shrinks_while_sent_ends_the_connection_short(self):
        path = os.path.join(self.root, "downloads", "shrinking.bin")
        size = 64 * 1024 * 1024
        with open(path, "wb") as out:
            out.truncate(size)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as conn:
            conn.sendall(b"GET /download/shrinking.bin HTTP/1.1\r\nHost: files\r\n\r\n")
            received = b""
            while b"\r\n\r\n" not in received:
                piece = conn.recv(65536)
                self.assertTrue(piece, "connection closed before the head")
                received += piece
            head, _, body = received.partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: %d" % size, head)
            # The server is still streaming (the socket buffers hold far less than the file).
            with open(path, "r+b") as out:
                out.truncate(1000)
            total = len(body)
            while True:
                piece = conn.recv(1 << 20)
                if not piece:
                    break
                total += len(piece)
            self.assertLess(total, size)

    def read_head(self, conn):
        """The head of the answer on `conn` and the bytes already read after it."""
        received = b""
        while b"\r\n\r\n" not in received:
            piece = conn.recv(65536)
            self.assertTrue(piece, "connection closed before the head")
            received += piece
        head, _, rest = received.partition(b"\r\n\r\n")
        return head, rest

    def test_small_request_is_answered_while_a_large_download_runs(self):
        # The client of the download reads all the time, so the server never waits on its
        # socket: only the server's own turns let the second connection in.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as big, \
                socket.create_connection(("127.0.0.1", self.port), timeout=10) as small:
            big.sendall(b"GET /download/large.txt HTTP/1.1\r\nHost: files\r\n"
                        b"Accept-Encoding: gzip\r\n\r\n")
            head, downloaded = self.read_head(big)
            self.assertIn(b"Content-Encoding: gzip", head)
            small.sendall(b"GET /b.txt HTTP/1.1\r\nHost: files\r\nConnection: close\r\n\r\n")
            big.setblocking(False)
            answer = b""
            with selectors.DefaultSelector() as selector:
                selector.register(big, selectors.EVENT_READ)
                selector.register(small, selectors.EVENT_READ)
                while True:
                    self.assertFalse(downloaded.endswith(LAST_CHUNK),
                                     "the download was complete before the small answer")
                    ready = selector.select(timeout=10)
                    self.assertTrue(ready, "neither connection moved for 10 s")
                    if any(key.fileobj is small for key, _ in ready):
                        piece = small.recv(65536)
                        if not piece:
                            break
                        answer += piece
                    if any(key.fileobj is big for key, _ in ready):
                        downloaded += big.recv(1 << 20)
            # What of the download had reached the client when the small answer was complete.
            try:
                while True:
                    piece = big.recv(1 << 20)
                    if not piece:
                        break
                    downloaded += piece
            except BlockingIOError:
                pass
            self.assertFalse(downloaded.endswith(LAST_CHUNK))
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
            self.assertTrue(answer.endswith(b"\r\n\r\nbee"), answer[-100:])

    def test_head_with_gzip_is_the_gets_head_at_once_and_without_a_body(self):
        request = (b"%s /download/huge.txt HTTP/1.1\r\nHost: files\r\n"
                   b"Accept-Encoding: gzip\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as conn:
            conn.sendall(request % b"GET")
            get_head, _ = self.read_head(conn)
        # The next request on the connection is answered right after the head: no body bytes
        # come between, and the server did not compress the file first (that takes minutes).
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as conn:
            conn.sendall(request % b"HEAD" +
                         b"GET /b.txt HTTP/1.1\r\nHost: files\r\nConnection: close\r\n\r\n")
            head_head, rest = self.read_head(conn)
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                rest += piece
        self.assertEqual(head_head, get_head)
        self.assertIn(b"\r\nContent-Encoding: gzip\r\n", head_head)
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head_head)
        self.assertNotIn(b"Content-Length", head_head)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), rest[:100])
        self.assertTrue(rest.endswith(b"\r\n\r\nbee"), rest[-100:])

    # The static handler.

    def test_static_file_index_and_redirect(self):
        self.assertEqual(self.curl("/b.txt").body, b"bee")
        reply = self.curl("/docs")
        self.assertEqual((reply.status, reply.header("Location"), reply.body), (302, "/docs/", b""))
        reply = self.curl("/docs/")
        self.assertEqual((reply.status, reply.body), (200, b"<h1>docs</h1>"))
        self.assertEqual(reply.header("Content-Type"), "text/html")

    def test_static_listing_escapes_names(self):
        page = self.curl("/list/").body.decode()
        self.assertIn("Directory listing for /list/", page)
        self.assertIn('<a href="/list/%3Cb%3Ebold%3C%5Cb%3E.txt">&lt;b&gt;bold&lt;\\b&gt;.txt</a>',
                      page)
        self.assertIn('<a href="/list/a%26b%20%22q%22.txt">a&amp;b &quot;q&quot;.txt</a>', page)
        self.assertIn('<a href="/list/100%25.txt">100%.txt</a>', page)
        self.assertNotIn("<b>", page)

    def test_static_never_leaves_the_public_directory(self):
        paths = ["/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "//../secret.txt",
                 "/docs/%2e%2e/%2e%2e/secret.txt", "/" + os.path.join(self.root, "secret.txt"),
                 "//" + os.path.join(self.root, "secret.txt").lstrip("/")]
        for path in paths:
            with self.subTest(path=path):
                current = path
                for _ in range(4):
                    reply = self.curl(current)
                    self.assertNotIn(SENTINEL, reply.body)
                    if reply.status != 302:
                        break
                    current = reply.header("Location")
                    self.assertFalse(current.startswith("//"), current)

    def test_static_etag_and_304(self):
        tag = self.curl("/b.txt").header("ETag")
        self.assertRegex(tag, r'^W/"\d+"$')
        reply = self.curl("/b.txt", "-H", f"If-None-Match: {tag}")
        self.assertEqual((reply.status, reply.body), (304, b""))
        self.assertEqual(reply.header("ETag"), tag)
        self.assertIsNone(reply.header("Content-Type"))

    def test_static_refuses_other_methods(self):
        reply = self.curl("/b.txt", "-X", "POST")
        self.assertEqual((reply.status, reply.header("Allow"), reply.body), (405, "GET, HEAD", b""))

    def test_static_nul_is_400(self):
        reply = self.curl("/b.txt%00")
        self.assertEqual((reply.status, reply.body), (400, b""))


if __name__ == "__main__":
    unittest.main()
