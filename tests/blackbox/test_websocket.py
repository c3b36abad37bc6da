"""WebSocket handshake and receive loop, driven through ws_echo_app.

The app answers every hook with a text frame ("open:<id>", "message:<text>", "ping:<payload>",
"close:<code>:<text>", ...) and logs "ws <id> <event>" for each, "ws <id> finished" for the final
hook. A real client library checks interoperation; a raw socket sends what no library would.
"""
import asyncio
import base64
import hashlib
import os
import re
import signal
import socket
import struct
import time
import unittest

import websockets

import harness
from raw_websocket import (BINARY, CLOSE, CONT, DEADLINE, KEY, PING, PONG, TEXT, RawClient,
                           close_frame, frame)

APP = os.path.join(harness.APPS, "ws_echo_app")


class WebSocketEndpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app, cls.port = harness.start_gateway(binary=APP)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def open(self, **kwargs):
        client = RawClient(self.port, **kwargs)
        self.addCleanup(client.close)
        self.assertEqual(client.status, 101)
        opened = client.text()
        self.assertTrue(opened.startswith("open:"), opened)
        return client, opened[len("open:"):]

    def events(self, conn_id):
        prefix = f" - ws {conn_id} "
        return [line.split(prefix, 1)[1] for line in list(self.app.stdout_lines) if prefix in line]

    def assert_finished_once(self, conn_id):
        """Waits for the final hook; it must be the connection's last event and come once."""
        self.app.wait_for_line(rf" - ws {conn_id} finished$", timeout=DEADLINE)
        events = self.events(conn_id)
        self.assertEqual(events.count("finished"), 1, events)
        self.assertEqual(events[-1], "finished", events)
        return events

    # -- handshake ------------------------------------------------------------------------------

    def test_handshake_accept_headers(self):
        client, conn_id = self.open()
        self.assertEqual(client.header("Upgrade"), "websocket")
        self.assertEqual(client.header("Connection"), "Upgrade")
        expected = base64.b64encode(hashlib.sha1(
            (KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.assertEqual(client.header("Sec-WebSocket-Accept"), expected)
        names = [name.lower() for name, _ in client.headers]
        self.assertLess(names.index("upgrade"), names.index("connection"))
        self.assertLess(names.index("connection"), names.index("sec-websocket-accept"))

    def test_version_8_gets_426(self):
        client = RawClient(self.port, headers={"Sec-WebSocket-Version": "8"})
        self.addCleanup(client.close)
        self.assertEqual(client.status, 426)
        self.assertEqual(client.header("Sec-WebSocket-Version"), "13")
        self.assertIsNone(client.header("Sec-WebSocket-Accept"))

    def test_missing_key_gets_400(self):
        client = RawClient(self.port, headers={"Sec-WebSocket-Key": None})
        self.addCleanup(client.close)
        self.assertEqual(client.status, 400)
        self.assertEqual(client.header("Content-Type"), "text/plain")
        self.assertEqual(client.body(16), b"400 Bad Request\n")

    # -- a real client library ------------------------------------------------------------------

    def test_library_client(self):
        async def talk():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/echo/") as ws:
                conn_id = (await asyncio.wait_for(ws.recv(), DEADLINE))[len("open:"):]
                await ws.send(["Hel", "lo, ", "world"])  # one message in three frames
                self.assertEqual(await asyncio.wait_for(ws.recv(), DEADLINE),
                                 "message:Hello, world")
                await ws.send(b"\x00\x01\x02")
                self.assertEqual(await asyncio.wait_for(ws.recv(), DEADLINE), "binary:3")
                pong = await ws.ping(b"are you there")
                self.assertEqual(await asyncio.wait_for(ws.recv(), DEADLINE),
                                 "ping:are you there")
                self.assertFalse(pong.done(), "the framework must not answer pings")
                await ws.close(1000, "bye")
                self.assertEqual((ws.close_code, ws.close_reason), (1000, "bye"))
                with self.assertRaises(websockets.ConnectionClosed):
                    await pong  # never answered: it ends with the connection
                return conn_id

        conn_id = asyncio.run(talk())
        self.assertEqual(self.assert_finished_once(conn_id)[-2], "close:1000:bye")

    # -- the receive loop, from a raw socket -----------------------------------------------------

    def test_fragmented_text(self):
        client, conn_id = self.open()
        client.send(frame(TEXT, "Hel", fin=False) + frame(CONT, "lo", fin=False) +
                    frame(CONT, " there"))
        self.assertEqual(client.text(), "message:Hello there")
        client.send(frame(TEXT, "again"))
        self.assertEqual(client.text(), "message:again")

    def test_ten_thousand_byte_frame(self):
        client, conn_id = self.open()
        payload = bytes((i * 7) % 26 + 97 for i in range(10000))
        client.send(frame(TEXT, payload))
        self.assertEqual(client.text(), "message:" + payload.decode())
        client.send(close_frame(1000))
        self.assertEqual(client.text(), "close:1000:")
        events = self.assert_finished_once(conn_id)
        self.assertEqual(events.count("message:<10000 bytes>"), 1, events)

    def test_ping_between_fragments_and_no_pong(self):
        client, conn_id = self.open()
        client.send(frame(TEXT, "ab", fin=False) + frame(PING, "p") + frame(CONT, "cd", fin=False)
                    + frame(PONG, "q") + frame(CONT, "ef") + frame(CLOSE))
        frames = client.frames_to_end()
        self.assertEqual([(op, data) for _, op, data in frames],
                         [(TEXT, b"ping:p"), (TEXT, b"pong:q"), (TEXT, b"message:abcdef"),
                          (TEXT, b"close:1005:"), (CLOSE, b"")])
        self.assert_finished_once(conn_id)

    def test_close_echo_with_code_and_text(self):
        client, conn_id = self.open()
        client.send(close_frame(1000, b"short text"))
        self.assertEqual(client.frames_to_end(),
                         [(True, TEXT, b"close:1000:short text"),
                          (True, CLOSE, b"\x03\xe8short text")])
        self.assert_finished_once(conn_id)

    def test_close_echo_without_code(self):
        client, conn_id = self.open()
        client.send(frame(CLOSE))
        self.assertEqual(client.frames_to_end(),
                         [(True, TEXT, b"close:1005:"), (True, CLOSE, b"")])
        self.assert_finished_once(conn_id)

    def test_close_code_5000_ends_without_close(self):
        client, conn_id = self.open()
        client.send(close_frame(5000, b"too big"))
        self.assertEqual(client.frames_to_end(), [])
        events = self.assert_finished_once(conn_id)
        self.assertEqual(events, ["open", "finished"])

    def test_opcode_3_fails_the_receive(self):
        client, conn_id = self.open()
        client.send(frame(TEXT, "ok") + frame(3, "x") + frame(TEXT, "never read"))
        frames = client.frames_to_end()
        self.assertEqual([data for _, _, data in frames], [b"message:ok", b"close:1006:"])
        self.assertNotIn(CLOSE, [op for _, op, _ in frames])
        self.assertEqual(self.assert_finished_once(conn_id),
                         ["open", "message:ok", "close:1006:", "finished"])

    def test_stray_data_frames(self):
        ok = [(TEXT, b"close:1005:"), (CLOSE, b"")]
        failed = [(TEXT, b"close:1006:")]  # the receive failed: no close frame
        cases = [
            # A continuation with no unfinished message is dropped, wherever it comes.
            ("continuation first", frame(CONT, "x") + frame(TEXT, "a"),
             [(TEXT, b"message:a")] + ok),
            ("continuation after a text message", frame(TEXT, "a") + frame(CONT, "x", masked=False),
             [(TEXT, b"message:a")] + ok),
            ("continuation after a binary message", frame(BINARY, "ab") + frame(CONT, "x"),
             [(TEXT, b"binary:2")] + ok),
            ("continuations after a fragmented message",
             frame(TEXT, "a", fin=False) + frame(CONT, "b") + frame(CONT, "x", fin=False) +
             frame(CONT, "y") + frame(TEXT, "c"),
             [(TEXT, b"message:ab"), (TEXT, b"message:c")] + ok),
            # A new data frame inside an unfinished message fails the receive.
            ("text inside a fragmented text", frame(TEXT, "a", fin=False) + frame(TEXT, "b"),
             failed),
            ("binary inside a fragmented text",
             frame(TEXT, "a", fin=False) + frame(BINARY, "b", masked=False), failed),
            ("text inside a fragmented binary, after a ping",
             frame(BINARY, "a", fin=False) + frame(CONT, "b", fin=False) + frame(PING, "p") +
             frame(TEXT, "c"), [(TEXT, b"ping:p")] + failed),
        ]
        for name, frames, expected in cases:
            with self.subTest(name):
                client, conn_id = self.open()
                client.send(frames + frame(CLOSE))
                self.assertEqual([(op, data) for _, op, data in client.frames_to_end()], expected)
                self.assert_finished_once(conn_id)

    def test_dropped_tcp_connection(self):
        client, conn_id = self.open()
        client.send(frame(TEXT, "half a frame")[:8])
        client.close()
        self.assertEqual(self.assert_finished_once(conn_id), ["open", "close:1006:", "finished"])

    def test_unmasked_frames_are_accepted(self):
        client, conn_id = self.open()
        client.send(frame(TEXT, "plain", masked=False) + frame(PING, "u", masked=False) +
                    frame(CLOSE, struct.pack("!H", 1001), masked=False))
        self.assertEqual([data for _, _, data in client.frames_to_end()],
                         [b"message:plain", b"ping:u", b"close:1001:", b"\x03\xe9"])
        self.assert_finished_once(conn_id)

    def test_two_connections_interleaving_fragments(self):
        a, id_a = self.open()
        b, id_b = self.open()
        a.send(frame(TEXT, "a0", fin=False))
        b.send(frame(TEXT, "b0", fin=False))
        # Each ping answer shows that connection's loop is in the middle of its message.
        a.send(frame(PING, "A"))
        self.assertEqual(a.text(), "ping:A")
        b.send(frame(PING, "B"))
        self.assertEqual(b.text(), "ping:B")
        a.send(frame(CONT, "a1", fin=False))
        b.send(frame(CONT, "b1", fin=False))
        b.send(frame(CONT, "b2"))
        a.send(frame(CONT, "a2"))
        self.assertEqual(b.text(), "message:b0b1b2")
        self.assertEqual(a.text(), "message:a0a1a2")
        for client in (a, b):
            client.send(frame(CLOSE))
        self.assert_finished_once(id_a)
        self.assert_finished_once(id_b)

    def test_failing_hook_ends_connection(self):
        client, conn_id = self.open()
        client.send(frame(TEXT, "fail") + frame(TEXT, "never read"))
        self.assertEqual(client.frames_to_end(), [])
        self.assertEqual(self.assert_finished_once(conn_id), ["open", "message:fail", "finished"])

    def test_message_past_the_bound_closes_with_1009(self):
        client, conn_id = self.open()
        bound = 16 * 1024 * 1024
        half = b"x" * (bound // 2)
        client.send(frame(TEXT, half, fin=False, key=b"\0\0\0\0"))
        client.send(frame(CONT, half + b"!", key=b"\0\0\0\0"))
        self.assertEqual(client.frames_to_end(), [(True, CLOSE, struct.pack("!H", 1009))])
        self.assertEqual(self.assert_finished_once(conn_id), ["open", "finished"])

    def test_message_of_exactly_the_bound_arrives(self):
        client, conn_id = self.open()
        bound = 16 * 1024 * 1024
        client.send(frame(BINARY, b"y" * bound, key=b"\0\0\0\0"))
        self.assertEqual(client.text(), f"binary:{bound}")


class FinalHookAcrossTheRun(unittest.TestCase):
    # The harness gives standard error once the process has ended, so this test has an app of
    # its own that it stops.
    def test_every_way_out_finishes_once_and_failures_reach_stderr(self):
        app, port = harness.start_gateway(binary=APP)
        with app:
            clients = []
            for ending in (frame(CLOSE), close_frame(5000), frame(3), frame(TEXT, "fail"), None):
                client = RawClient(port)
                clients.append(client)
                client.text()
                if ending is None:
                    client.close()
                else:
                    client.send(ending)
                    client.frames_to_end()
            # A fresh app numbers its connections c1, c2, ...
            for n in range(1, len(clients) + 1):
                app.wait_for_line(rf" - ws c{n} finished$", timeout=DEADLINE)
            # Stopping flushes whatever the app still had to say.
            app.signal(signal.SIGTERM)
            app.wait(DEADLINE)
            finished = [m.group(1) for line in app.stdout_lines
                        if (m := re.search(r" - ws (c\d+) finished$", line))]
            self.assertEqual(sorted(finished), sorted(f"c{n}" for n in range(1, len(clients) + 1)))
            # The rejected close code and the failing hook are reported by the task runtime.
            self.assertIn("Invalid close code: 5000", app.stderr())
            self.assertIn("on_message failed on purpose", app.stderr())
            for client in clients:
                client.close()


if __name__ == "__main__":
    unittest.main()
