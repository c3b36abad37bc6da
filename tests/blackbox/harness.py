"""Start the real binaries on free ports and talk to them; every wait has a deadline."""
import os
import re
import selectors
import signal
import socket
import subprocess
import threading
import time
import unittest

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "../../build/tolvane"))
APPS = os.environ.get("TOLVANE_APPS", os.path.join(os.path.dirname(__file__), "../../build/apps"))

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z [ A-Z]{6} - ")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A child process whose standard output and error are collected line by line."""

    def __init__(self, args, env=None, binary=None, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("LOG_LEVEL", None)
        if env:
            for key, value in env.items():
                if value is None:
                    full_env.pop(key, None)
                else:
                    full_env[key] = value
        self.proc = subprocess.Popen([binary or BIN, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd)
        self.stdout_lines = []
        self.stderr_chunks = []
        self._cond = threading.Condition()
        self._out = threading.Thread(target=self._read_stdout, daemon=True)
        self._err = threading.Thread(target=self._read_stderr, daemon=True)
        self._out.start()
        self._err.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.stdout_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_stderr(self):
        for raw in iter(lambda: self.proc.stderr.read(4096), b""):
            with self._cond:
                self.stderr_chunks.append(raw)
                self._cond.notify_all()

    def wait_for_line(self, pattern, timeout=10.0, start=0):
        """The first stdout line from index `start` matching the regex; fails at the deadline."""
        return self.wait_for_lines(pattern, 1, timeout, start)[0]

    def wait_for_lines(self, pattern, count, timeout=10.0, start=0):
        """The first `count` stdout lines from index `start` matching the regex; fails at the
        deadline."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        found = []
        with self._cond:
            while True:
                # Lines only ever come after the ones read: each is looked at once.
                while start < len(self.stdout_lines) and len(found) < count:
                    if rx.search(self.stdout_lines[start]):
                        found.append(self.stdout_lines[start])
                    start += 1
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._out.is_alive()):
                    raise AssertionError(f"{len(found)} of {count} lines matching {pattern!r}; "
                                         f"stdout={self.stdout_lines!r} stderr={self.stderr()!r}")
                self._cond.wait(min(left, 0.1))

    def stderr(self):
        with self._cond:
            return b"".join(self.stderr_chunks).decode("utf-8", "replace")

    def wait(self, timeout=10.0):
        status = self.proc.wait(timeout=timeout)
        self._out.join(timeout)
        self._err.join(timeout)
        return status

    def signal(self, signo):
        self.proc.send_signal(signo)

    def pause(self, timeout=10.0):
        """Stops the process with SIGSTOP and returns once it has stopped."""
        self.signal(signal.SIGSTOP)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                # The state follows the command's closing parenthesis.
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    return
            time.sleep(0.001)
        raise AssertionError(f"process {self.proc.pid} did not stop")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.wait(5)
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_gateway(*extra, env=None, binary=None, cwd=None):
    """Starts the gateway (or a test app) on a free port and waits for its Listening line."""
    port = free_port()
    proc = Process(["-p", str(port), *extra], env=env, binary=binary, cwd=cwd)
    try:
        proc.wait_for_line(r"Listening at http://")
    except Exception:
        proc.stop()
        raise
    return proc, port


class SharedGateway(unittest.TestCase):
    """Cases that share one gateway, started once for the class: cls.proc and cls.port."""

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_gateway()

    @classmethod
    def tearDownClass(cls):
        cls.proc.stop()


def run(args, env=None, timeout=10.0, binary=None):
    """Runs a binary to its end: (status, stdout bytes, stderr bytes)."""
    full_env = dict(os.environ)
    full_env.pop("LOG_LEVEL", None)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    done = subprocess.run([binary or BIN, *args], capture_output=True, env=full_env, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


MIB = 1024 * 1024


def proc_status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def stream_past_bound(port, prefix, filler, total, tail, timeout=60.0):
    """Sends `prefix`, `total` bytes of `filler` and `tail` as fast as the server takes them,
    reading all the while; returns what the server sent before it closed. Sending stops when
    the server stops reading."""
    piece = memoryview(filler * (256 * 1024 // len(filler)))

    def pieces():
        yield memoryview(prefix)
        left = total
        while left > 0:
            yield piece[:min(left, len(piece))]
            left -= len(piece)
        yield memoryview(tail)

    source = pieces()
    current = next(source)
    answer = bytearray()
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock, \
            selectors.DefaultSelector() as selector:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
        while time.monotonic() < deadline:
            for _, mask in selector.select(timeout=1.0):
                if mask & selectors.EVENT_READ:
                    try:
                        data = sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except ConnectionResetError:
                        return bytes(answer)
                    if not data:
                        return bytes(answer)
                    answer += data
                if current is not None and mask & selectors.EVENT_WRITE:
                    try:
                        current = current[sock.send(current):]
                    except BlockingIOError:
                        continue
                    except (BrokenPipeError, ConnectionResetError):
                        current = None  # the server no longer reads
                    if current is not None and not current:
                        current = next(source, None)
                    if current is None:
                        selector.modify(sock, selectors.EVENT_READ)
    raise AssertionError(f"no end of the answer within {timeout} s; got {bytes(answer)[:200]!r}")


def peak_growth_kib(pid, action):
    """Runs `action()`; returns its result and how far the process's resident size rose above
    what it was before (VmHWM, reset first, against VmRSS)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = proc_status_kib(pid, "VmRSS")
    result = action()
    return result, proc_status_kib(pid, "VmHWM") - before
