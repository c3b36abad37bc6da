"""The platform's crash handler in a real process (tests/apps/crash_app): a memory fault leaves
one line naming the signal and the faulting address, then the stack's return addresses, on
standard error, and the process still dies of that signal."""
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = os.path.abspath(os.path.join(harness.APPS, "crash_app"))


def without_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class CrashHandler(unittest.TestCase):
    def test_fault_is_reported_and_the_status_stays_the_signal(self):
        env = dict(os.environ)
        # A sanitizer lets the program's own handler replace its report unless told otherwise;
        # the option is pinned so that a developer's setting does not change what is tested.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allow_user_segv_handler=1"
        # A stack overflow is reported too: the handler runs on a stack of its own.
        cases = [("segv", signal.SIGSEGV, "Fatal signal SIGSEGV (invalid memory access)"),
                 ("bus", signal.SIGBUS, "Fatal signal SIGBUS (bus error)"),
                 ("overflow", signal.SIGSEGV, "Fatal signal SIGSEGV (invalid memory access)"),
                 # The unwinder cannot go past an address without code (and faults reading an
                 # unmapped one): the caller comes from the return address that the call left.
                 ("null-call", signal.SIGSEGV, "Fatal signal SIGSEGV (invalid memory access)"),
                 ("wild-call", signal.SIGSEGV, "Fatal signal SIGSEGV (invalid memory access)")]
        for mode, signo, headline in cases:
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as cwd:
                done = subprocess.run([APP, mode], capture_output=True, env=env, cwd=cwd,
                                      preexec_fn=without_core_dump, timeout=60)
                err = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, -signo, err)
                announced = dict(line.split(" ", 1) for line in done.stdout.decode().splitlines())
                function = int(announced["function"], 16)
                address = (re.escape(f"{int(announced['address'], 16):#x}")
                           if "address" in announced else "0x[0-9a-f]+")

                lines = err.splitlines()
                first = re.fullmatch(re.escape(f"{headline} at address ") + address +
                                     r"; program loaded at (0x[0-9a-f]+)", lines[0])
                self.assertTrue(first, err)
                base = int(first.group(1), 16)
                self.assertTrue(base <= function < base + os.path.getsize(APP), err)
                frames = lines[1:]
                self.assertTrue(frames, err)
                for line in frames:
                    self.assertRegex(line, r"^  0x[0-9a-f]+$")
                # The faulting function is on the stack that was written out.
                returns = [int(line, 16) for line in frames]
                self.assertTrue(any(function <= pc < function + 4096 for pc in returns),
                                f"no address in the function at {function:#x}: {err}")


if __name__ == "__main__":
    unittest.main()
