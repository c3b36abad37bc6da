"""Soak: 500 tunnels, 20,000 relayed requests with bounded concurrency, every answer checked
against its own tunnel; memory reported before and after, and what the run leaves held bounded;
nothing left registered at the end."""
import http.client
import queue
import threading
import time
import unittest

import harness
from tunnel_client import Loop, Tunnel

TUNNELS = 500
REQUESTS = 20_000
WORKERS = 16


MIB_IN_KIB = 1024

# What the run may leave held: RSS at the end (tunnels closed, nothing registered) over RSS at
# start. Measured: about 7 MiB in the Release build, about 400 MiB in the sanitized one, where
# AddressSanitizer holds up to 256 MiB of freed blocks in its quarantine and keeps shadow memory
# beside the heap. Each bound is several times what was measured, so load on the machine and
# the allocator's caching never reach it; a leak of a few KiB per request (20,000 requests)
# or of tens of KiB per tunnel does.
HELD_BOUND_KIB = {"release": 64 * MIB_IN_KIB, "sanitized": 1024 * MIB_IN_KIB}


def rss_kib(pid):
    return harness.proc_status_kib(pid, "VmRSS")


def build_of(pid):
    # AddressSanitizer reserves terabytes of address space for its shadow memory.
    reserved = harness.proc_status_kib(pid, "VmSize")
    return "sanitized" if reserved > 1024 * 1024 * MIB_IN_KIB else "release"


class Soak(unittest.TestCase):
    def test_soak(self):
        proc, port = harness.start_gateway()
        loop = Loop()
        try:
            self.run_soak(proc, port, loop)
        finally:
            loop.close()
            proc.stop()

    def run_soak(self, proc, port, loop):
        pid = proc.proc.pid
        rss_start = rss_kib(pid)
        tunnels = []
        for i in range(TUNNELS):
            t = Tunnel(loop, port, lambda req, i=i: {"status_code": 200, "headers": {},
                                                      "body": f"tunnel-{i}:{req['path']}"})
            tunnels.append(t.open())
        self.assertEqual(len({t.name for t in tunnels}), TUNNELS)
        rss_open = rss_kib(pid)

        jobs = queue.Queue()
        for n in range(REQUESTS):
            jobs.put(n)
        failures = []

        def worker():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            while True:
                try:
                    n = jobs.get_nowait()
                except queue.Empty:
                    break
                i = (n * 7919) % TUNNELS
                path = f"/r/{n}"
                try:
                    conn.request("GET", path, headers={"Host": f"{tunnels[i].name}.soak"})
                    response = conn.getresponse()
                    body = response.read()
                except Exception as e:  # a broken keep-alive connection is a failure too
                    failures.append((n, repr(e)))
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    continue
                if response.status != 200 or body != f"tunnel-{i}:{path}".encode():
                    failures.append((n, response.status, body[:80]))
            conn.close()

        started = time.monotonic()
        threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(240)
        elapsed = time.monotonic() - started
        rss_loaded = rss_kib(pid)
        self.assertEqual(failures[:5], [])

        for t in tunnels:
            t.close()
        proc.wait_for_lines(r"Connection closed", TUNNELS, timeout=60)
        closed = sum(1 for line in list(proc.stdout_lines) if "Connection closed" in line)
        self.assertEqual(closed, TUNNELS)
        # Nothing left registered: every name now fails as an unknown tunnel.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for t in tunnels[::25]:
            conn.request("GET", "/", headers={"Host": f"{t.name}.soak"})
            response = conn.getresponse()
            response.read()
            self.assertEqual(response.status, 500)
        conn.close()
        rss_end = rss_kib(pid)
        build = build_of(pid)
        print(f"soak: {REQUESTS} requests over {TUNNELS} tunnels in {elapsed:.1f} s "
              f"({REQUESTS / elapsed:.0f}/s); RSS KiB start={rss_start} open={rss_open} "
              f"loaded={rss_loaded} end={rss_end} ({build} build)", flush=True)
        self.assertLessEqual(rss_end - rss_start, HELD_BOUND_KIB[build],
                             f"the run left {rss_end - rss_start} KiB held")


if __name__ == "__main__":
    unittest.main()
