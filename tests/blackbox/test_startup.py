"""The real binary's start-up: version, help, option errors, LOG_LEVEL, and the stop on a signal."""
import re
import signal
import time
import unittest

import harness

HELP = (
    "Usage: tolvane [OPTIONS]\n"
    "Options\n"
    "    -i IP, --ip=IP                   Bind to IP address (Default: 127.0.0.1)\n"
    "    -p PORT, --port=PORT             Bind to port (Default: 8080)\n"
    "    --log-level=SEVERITY             Log level (Default: Info)\n"
    "    -v, --version                    Show version\n"
    "    -h, --help                       Show help\n"
    "Environment variables\n"
    "    LOG_LEVEL\n"
    "        Default: info\n"
    "        Levels: trace, debug, info, notice, warn, error, fatal\n"
    "  \n"
).encode()

STOPPING = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z   INFO - Stopping$")


def wait_until_caught(proc, signo, timeout=10.0):
    """Waits until the process has a handler installed for `signo` (its trap is in place)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.proc.poll() is not None:
            raise AssertionError(f"exited early with {proc.proc.returncode}: {proc.stderr()!r}")
        with open(f"/proc/{proc.proc.pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:") and int(line.split()[1], 16) & (1 << (signo - 1)):
                    return
        time.sleep(0.01)
    raise AssertionError(f"signal {signo} was never trapped")


class Output(unittest.TestCase):
    def test_version_and_help(self):
        debug_help = HELP.replace(b"(Default: Info)", b"(Default: Debug)")
        cases = [
            (["-v"], None, b"2023-r0\n"),
            (["--version"], None, b"2023-r0\n"),
            (["-h"], None, HELP),
            (["--help"], None, HELP),
            (["-p", "9000", "-h"], None, HELP),
            (["--bogus", "-h"], None, HELP),
            (["-v", "-h"], None, b"2023-r0\n"),
            (["-h"], "debug", debug_help),
        ]
        for args, level, expected in cases:
            with self.subTest(args=args, LOG_LEVEL=level):
                status, out, err = harness.run(args, env={"LOG_LEVEL": level})
                self.assertEqual((status, out, err), (0, expected, b""))

    def test_option_errors(self):
        cases = [
            (["-p"], "'-p' is missing something."),
            (["--bogus", "--port"], "'--port' is missing something."),
            (["foo"], "'foo' is not a valid option."),
            (["--help="], "'--help=' is not a valid option."),
            (["-vx"], "'-vx' is not a valid option."),
            ([""], "'' is not a valid option."),
            (["--bogus", "foo", "--", "bar"], "'--bogus' is not a valid option."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = harness.run(args)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, b"ERROR: " + message.encode() + b"\n\n" + HELP)

    def test_unreadable_values_end_start_up(self):
        cases = [
            (["-p", "-h"], None, "Invalid Int32: '-h'"),
            (["--port="], None, "Invalid Int32: ''"),
            (["-p", "0x1f90"], None, "Invalid Int32: '0x1f90'"),
            (["--log-level=_info"], None, "Invalid log severity: '_info'"),
            (["-h"], "", "Invalid log severity: ''"),
            (["-v"], " info", "Invalid log severity: ' info'"),
        ]
        for args, level, message in cases:
            with self.subTest(args=args, LOG_LEVEL=level):
                status, out, err = harness.run(args, env={"LOG_LEVEL": level})
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err.decode(),
                                 f"Unhandled exception: {message} (std::invalid_argument)\n")


class Signals(unittest.TestCase):
    def test_sigterm_logs_stopping_once_at_info(self):
        cases = [([], None, 1), (["--log-level=none"], None, 0), ([], "warn", 0),
                 (["--log-level", "debug"], "error", 1)]
        for args, level, lines in cases:
            with self.subTest(args=args, LOG_LEVEL=level):
                with harness.Process(["-p", str(harness.free_port()), *args],
                                     env={"LOG_LEVEL": level}) as proc:
                    wait_until_caught(proc, signal.SIGTERM)
                    proc.signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(), 0)
                    stopping = [l for l in proc.stdout_lines if "Stopping" in l]
                    self.assertEqual(len(stopping), lines, proc.stdout_lines)
                    for line in stopping:
                        self.assertRegex(line, STOPPING)
                    self.assertEqual(proc.stderr(), "")

    def test_sigint_while_serving_exits_without_a_line(self):
        proc, _ = harness.start_gateway()
        with proc:
            proc.signal(signal.SIGINT)
            self.assertEqual(proc.wait(), 0)
            self.assertFalse([l for l in proc.stdout_lines if "Stopping" in l], proc.stdout_lines)
            self.assertEqual(proc.stderr(), "")


if __name__ == "__main__":
    unittest.main()
