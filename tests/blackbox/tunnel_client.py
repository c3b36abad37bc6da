"""A tunnel client on the `websockets` library, run on an asyncio loop in a background thread."""
import asyncio
import json
import threading

import websockets


class Loop:
    """One asyncio loop in a daemon thread; `call` runs a coroutine on it and waits."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class Tunnel:
    """One tunnel connection. `answer(request) -> response dict` (or None to stay silent) is
    called for every `request` message; the answer may also be a coroutine function."""

    def __init__(self, loop, port, answer=None, path="/socket"):
        self.loop = loop
        self.port = port
        self.path = path
        self.answer = answer or (lambda req: {"status_code": 200, "headers": {}, "body": "ok"})
        self.requests = []
        self.raw = []  # the texts as received
        self._received = threading.Condition()  # notified from the loop thread per message
        self.name = None
        self.first_message = None
        self.ws = None
        self._task = None

    async def _open(self):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{self.port}{self.path}",
                                           max_size=None, ping_interval=None)
        self.first_message = json.loads(await self.ws.recv())
        self.name = self.first_message.get("value")
        self._task = asyncio.ensure_future(self._serve())

    async def _serve(self):
        try:
            async for text in self.ws:
                message = json.loads(text)
                with self._received:
                    self.raw.append(text)
                    self.requests.append(message)
                    self._received.notify_all()
                if message.get("type") != "request":
                    continue
                asyncio.ensure_future(self._reply(message))
        except websockets.ConnectionClosed:
            pass

    async def _reply(self, message):
        result = self.answer(message)
        if asyncio.iscoroutine(result):
            result = await result
        if result is None:
            return
        if isinstance(result, str):
            await self.ws.send(result)
            return
        reply = {"type": "response", "id": message["id"], **result}
        try:
            await self.ws.send(json.dumps(reply))
        except websockets.ConnectionClosed:
            pass

    def wait_for_requests(self, count, timeout=10):
        """Waits until `count` messages have come; fails at the deadline."""
        with self._received:
            if not self._received.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError(f"{len(self.requests)} of {count} messages within {timeout} s")
            return list(self.requests)

    def open(self):
        self.loop.call(self._open())
        return self

    def send_raw(self, text):
        self.loop.call(self.ws.send(text))

    def close(self):
        async def _close():
            await self.ws.close()
        self.loop.call(_close())

    def wait_closed(self, timeout=10):
        async def _wait():
            await asyncio.wait_for(self.ws.wait_closed(), timeout)
        self.loop.call(_wait(), timeout + 5)
