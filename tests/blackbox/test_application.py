"""The framework's application object in a real process: listening line, signals, bind failure,
the "test" environment and the request-log handler as the extra handler."""
import os
import re
import signal
import socket
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = os.path.join(harness.APPS, "framework_app")
ELAPSED = r"\d+\.\d+(ms|\u00b5s)"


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


if __name__ == "__main__":
    unittest.main()
