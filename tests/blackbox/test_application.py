"""The framework's application object in a real process: listening line, signals, bind failure,
the "test" environment, the request-log handler as the extra handler, and the developer page
of a failure as a browser shows it."""
import html.parser
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = os.path.abspath(os.path.join(harness.APPS, "framework_app"))
ELAPSED = r"\d+\.\d+(ms|\u00b5s)"
REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
CHROMIUM = shutil.which("chromium")


def get(port, target):
    """(status, body) of a GET on the loopback address."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=10) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class Signals(unittest.TestCase):
    def test_sigint_after_listening_exits_0_without_a_line(self):
        proc, port = harness.start_gateway(binary=APP)
        with proc:
            self.assertEqual(get(port, "/hello"), (200, b"hello"))
            lines_before = len(proc.stdout_lines)
            proc.signal(signal.SIGINT)
            self.assertEqual(proc.wait(), 0)
            self.assertEqual(proc.stdout_lines[lines_before:], [])
            self.assertNotIn("Stopping", "\n".join(proc.stdout_lines))
            self.assertEqual(proc.stderr(), "")

    def test_sigterm_keeps_the_stopping_handler(self):
        proc, _ = harness.start_gateway(binary=APP)
        with proc:
            proc.signal(signal.SIGTERM)
            self.assertEqual(proc.wait(), 0)
            proc.wait_for_line(r" INFO - Stopping$")


class Binding(unittest.TestCase):
    def test_listening_line_shows_the_configured_address(self):
        proc, port = harness.start_gateway(binary=APP)
        with proc:
            line = proc.wait_for_line(r"Listening at ")
            self.assertRegex(line, harness.LOG_LINE)
            self.assertTrue(line.endswith(f"  INFO - Listening at http://127.0.0.1:{port}"), line)

    def test_taken_port_ends_with_status_1_and_the_bind_text(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            status, out, err = harness.run(["-p", str(port)], binary=APP)
        self.assertEqual(status, 1)
        self.assertNotIn(b"Listening at", out)
        self.assertIn(f"Unhandled exception: Could not bind to '127.0.0.1:{port}': Address in use"
                      .encode(), err)

    def test_test_environment_logs_and_returns(self):
        status, out, err = harness.run(["-p", "0", "-e", "test"], binary=APP)
        self.assertEqual((status, err), (0, b""))
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(" - Listening at http://127.0.0.1:0"), lines)


class RequestLog(unittest.TestCase):
    def test_entries_for_answered_requests_only(self):
        proc, port = harness.start_gateway("--log-requests", binary=APP)
        with proc:
            start = len(proc.stdout_lines)
            self.assertEqual(get(port, "/hello?x=1"), (200, b"hello"))
            line = proc.wait_for_line(r"GET /hello", start=start)
            self.assertRegex(line, harness.LOG_LINE)
            self.assertRegex(line, r"  INFO - 200 GET /hello\?x=1 " + ELAPSED + "$")
            # The not-found failure passes the log handler: no entry, then the next request's.
            status, _ = get(port, "/nowhere")
            self.assertEqual(status, 404)
            self.assertEqual(get(port, "/hello"), (200, b"hello"))
            proc.wait_for_line(r" - 200 GET /hello " + ELAPSED + "$", start=start)
            self.assertFalse(any("/nowhere" in l for l in proc.stdout_lines), proc.stdout_lines)

    def test_no_entries_without_the_extra_handler(self):
        proc, port = harness.start_gateway(binary=APP)
        with proc:
            self.assertEqual(get(port, "/hello"), (200, b"hello"))
            proc.signal(signal.SIGINT)
            self.assertEqual(proc.wait(), 0)
            self.assertEqual(len(proc.stdout_lines), 1, proc.stdout_lines)



class Element:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.content = []  # text and child elements in document order

    @property
    def children(self):
        return [c for c in self.content if isinstance(c, Element)]

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def all(self):
        yield self
        for child in self.children:
            yield from child.all()

    def text_content(self):
        return "".join(c if isinstance(c, str) else c.text_content() for c in self.content)


class Tree(html.parser.HTMLParser):
    """The document as the browser serialised it, as a tree of elements."""
    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
            "track", "wbr"}

    def __init__(self, text):
        super().__init__()
        self.root = self.current = Element("#document", [], None)
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.current)
        self.current.content.append(element)
        if tag not in self.VOID:
            self.current = element

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        self.current.content.append(data)


def has_line_information(binary):
    """Whether the binary carries the debug information that maps addresses to source lines."""
    done = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True, text=True,
                          check=True)
    return ".debug_line" in done.stdout


def png_size_and_colours(path):
    """(width, height, number of distinct bytes in the image data) of a PNG file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    at, idat, size = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    return size[0], size[1], len(set(zlib.decompress(idat)))


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/deps installs Debian's chromium)")
class DeveloperPageInABrowser(unittest.TestCase):
    """framework_app outside production, started as a developer would from the repository root,
    without any call of its own for backtraces: a path without a route shows the not-found page
    with its frames, the first of them the router that raised the failure."""

    def browser(self, work, *args, url):
        # Chromium's files (profile, settings, caches, crash reports, the singleton socket a
        # killed browser leaves in TMPDIR) stay in `work`.
        env = dict(os.environ, HOME=work, TMPDIR=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"))
        proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--user-data-dir={os.path.join(work, 'profile')}", *args, url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=120)
        finally:
            # Its helpers (zygotes, GPU, network, renderers) share its process group: none
            # outlives the call, whether it ended, timed out or the test is failing.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.communicate()
        self.assertEqual(proc.returncode, 0, err.decode("utf-8", "replace")[-2000:])
        return out.decode("utf-8", "replace")

    def test_not_found_page_shows_the_frames_and_the_code_of_frame_0(self):
        proc, port = harness.start_gateway("-e", "development", binary=APP, cwd=REPO)
        with proc, tempfile.TemporaryDirectory() as work:
            url = f"http://127.0.0.1:{port}/nothing"
            shot = os.path.join(work, "page.png")
            self.browser(work, "--window-size=1280,900", f"--screenshot={shot}", url=url)
            width, height, colours = png_size_and_colours(shot)
            self.assertEqual((width, height), (1280, 900))
            self.assertGreater(colours, 20, "the screenshot is blank")

            tree = Tree(self.browser(work, "--dump-dom", url=url))
            elements = list(tree.root.all())
            by_id = {e.attrs["id"]: e for e in elements if "id" in e.attrs}
            self.assertEqual(by_id["show-all-frames"].attrs.get("type"), "checkbox")
            title = [e for e in elements if "title" in e.classes()]
            self.assertEqual(title[0].text_content(),
                             "The endpoint you have requested was not found on the server.")

            # One wrapper per frame; a frame whose source can be read has a summary.
            wrappers = [e for e in elements if "code-snippets-wrapper" in e.classes()]
            self.assertGreater(len(wrappers), 1)
            summaries = [[s.text_content() for s in w.all()
                          if s.attrs.get("flow-id") == "code-frame-summary"] for w in wrappers]
            self.assertTrue(all(len(found) <= 1 for found in summaries), summaries)
            summaries = [found[0] if found else "" for found in summaries]
            # The failure's own constructors and the capture are not frames.
            files = [[e.text_content() for e in w.all() if "file" in e.classes()]
                     for w in wrappers]
            for summary, file in zip(summaries, files):
                for skipped in ("Exceptions::Base::Base", "NotFound::NotFound",
                                "Runtime::Backtrace", "capture_addresses"):
                    self.assertNotIn(skipped, summary)
                    self.assertNotIn(skipped, file[0])
            self.assertIn("checked", by_id["trace0"].attrs)
            first = wrappers[0]
            self.assertEqual(first.children[0].attrs.get("id"), "trace0")
            if not has_line_information(APP):
                # A build without debug information knows frame 0, the router that raised the
                # failure, by its function alone, and has no code to show.
                self.assertTrue(files[0][0].startswith("Weir::Routers::Http::call("), files[0])
                return
            # Frame 0 is the router that raised the failure, labelled by its library.
            self.assertTrue(summaries[0].startswith("weir Weir::Routers::Http::call"), summaries[0])
            highlighted = [e for e in first.all() if "-highlight" in e.classes()]
            self.assertEqual(len(highlighted), 1)
            self.assertIn("throw Exceptions::NotFound();", highlighted[0].text_content())
            self.assertEqual(files[0][0].strip(), "lib/weir/src/weir/routers/http.cpp")
            # Library frames wait for "Show all frames"; the application's own are listed.
            labels = [e for e in elements if "stack-trace-item" in e.classes()]
            self.assertIn("-all", labels[0].classes())
            own = [e.text_content() for e in labels if "-app" in e.classes()]
            self.assertTrue(any("tests/apps/framework_app.cpp" in text for text in own), own)


if __name__ == "__main__":
    unittest.main()
