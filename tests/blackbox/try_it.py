"""The README's "Try it" block, run as it stands: it starts the gateway with scripts/run, so it
runs against the Release build in build/ (scripts/test runs it after building that tree, not
through ctest), prints the tunnel's answer and leaves nothing running."""
import socket
import tempfile
import unittest

import harness
import readme


class TryIt(unittest.TestCase):
    def test_prints_the_answer_and_stops_what_it_started(self):
        script = readme.block("try-it")
        self.assertIn("scripts/run -p 8080 ", script)
        port = harness.free_port()
        with tempfile.TemporaryDirectory() as tmp:
            # A first run builds; in the test command the tree is built already.
            status, out, err, left = readme.run_pasted(script.replace("8080", str(port)),
                                                       {"TMPDIR": tmp}, timeout=540)
        self.assertEqual(left, [], f"still running after the block: stdout={out!r}")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rf"^{harness.LOG_LINE.pattern[1:]}Listening at "
                         rf"http://127\.0\.0\.1:{port}\n")
        self.assertRegex(out, r"\ntunnel: tolv-[0-9a-f]{4}\n")
        self.assertIn("\nHTTP/1.1 200 OK\r\nX-Tunnel: yes\r\nContent-Type: text/plain; "
                      "charset=UTF-8\r\n", out)
        self.assertTrue(out.endswith("\r\n\r\nhello /anything\n"), out)
        self.assertEqual(err, "")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()


if __name__ == "__main__":
    unittest.main()
