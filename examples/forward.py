"""A tunnel client that forwards every request to a local HTTP server and answers with what the
server answered. Debian's python3-websockets is the one /usr/bin/python3 sees:

    /usr/bin/python3 examples/forward.py ws://127.0.0.1:8080/socket http://127.0.0.1:8000

It prints the gateway's first message, which names the tunnel, then serves until stopped.
Bodies cross the tunnel as UTF-8 text: an answer that is not (an image, a compressed body) is
answered 502 here rather than sent on mangled.
"""
import asyncio
import http.client
import json
import sys
import urllib.parse

import websockets

# Not passed on, either way: hop-by-hop headers, the length of a body that is sent anew, the
# client's Host (http.client names the local server) and its Accept-Encoding (replaced below).
NOT_FORWARDED = {"host", "connection", "keep-alive", "transfer-encoding", "content-length",
                 "accept-encoding"}


def ask(upstream, request):
    """Sends one `request` message to the server; returns the fields of its `response`."""
    body = request.get("body")
    if body is not None and not isinstance(body, str):
        # A body that is one JSON document comes as that value. Python reads a number with a
        # fraction as a float: digits past its precision are lost.
        body = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
    data = body.encode() if body is not None else None
    server = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=30)
    try:
        server.putrequest(request["method"], request["path"], skip_accept_encoding=True)
        # A header the client sent more than once comes as a list of its values.
        for name, values in request["headers"].items():
            if name.lower() not in NOT_FORWARDED:
                for value in values if isinstance(values, list) else [values]:
                    server.putheader(name, value.encode())  # as sent, in UTF-8
        server.putheader("Accept-Encoding", "identity")  # compressed bodies cannot cross
        if data is not None:
            server.putheader("Content-Length", str(len(data)))
        server.endheaders(data)
        answer = server.getresponse()
        raw = answer.read()
        try:
            text = raw.decode()
        except UnicodeDecodeError:
            return {"status_code": 502, "headers": {}, "body": "The answer is not UTF-8 text."}
        # Header values are strings, one per name; names keep the server's spelling.
        headers = {}
        for name, value in answer.getheaders():
            if name.lower() not in NOT_FORWARDED:
                headers[name] = headers[name] + ", " + value if name in headers else value
        return {"status_code": answer.status, "headers": headers, "body": text}
    except (OSError, ValueError, http.client.HTTPException) as failure:
        return {"status_code": 502, "headers": {}, "body": f"The local server failed: {failure}"}
    finally:
        server.close()


async def answer(ws, upstream, request):
    response = await asyncio.to_thread(ask, upstream, request)
    await ws.send(json.dumps({"type": "response", "id": request["id"], **response}))


async def main(gateway, upstream):
    # The gateway relays bodies up to 64 MiB.
    async with websockets.connect(gateway, max_size=None) as ws:
        print(await ws.recv(), flush=True)
        tasks = set()  # requests are answered as their server answers, in any order
        async for text in ws:
            task = asyncio.create_task(answer(ws, upstream, json.loads(text)))
            tasks.add(task)
            task.add_done_callback(tasks.discard)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], urllib.parse.urlsplit(sys.argv[2])))
    except websockets.ConnectionClosedError as closed:
        sys.exit(f"The tunnel's connection was lost: {closed}")
