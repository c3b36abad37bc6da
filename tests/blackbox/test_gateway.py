"""The gateway end to end: real tunnel clients (websockets) and real HTTP clients (http.client,
curl) against the real binary."""
import asyncio
import gzip
import http.client
import json
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import harness
from raw_websocket import CLOSE, CONT, TEXT, close_frame, frame, raw_tunnel
from tunnel_client import Loop, Tunnel

ERROR_BODY = b"An error occured, please try again later."
NAME = re.compile(r"^tolv-[0-9a-f]{4}$")


def http_request(port, method, path, host, body=None, headers=None, timeout=15):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    all_headers = {"Host": host}
    all_headers.update(headers or {})
    conn.request(method, path, body=body, headers=all_headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, response.getheaders(), data


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    return values[0] if len(values) == 1 else (values or None)


def echo(request):
    """Answers with the request it received, as JSON."""
    return {"status_code": 200, "headers": {"X-Echo": "yes"}, "body": request}


class GatewayCase(harness.SharedGateway):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.loop = Loop()

    @classmethod
    def tearDownClass(cls):
        cls.loop.close()
        super().tearDownClass()

    def tunnel(self, answer=echo):
        t = Tunnel(self.loop, self.port, answer).open()
        self.addCleanup(lambda: self._quiet_close(t))
        return t

    @staticmethod
    def _quiet_close(t):
        try:
            t.close()
        except Exception:
            pass

    def host(self, t):
        return f"{t.name}.localhost"


class Naming(GatewayCase):
    def test_first_message_is_the_setting_with_the_name(self):
        t = self.tunnel()
        self.assertEqual(list(t.first_message), ["type", "key", "value"])
        self.assertEqual(t.first_message["type"], "setting")
        self.assertEqual(t.first_message["key"], "name")
        self.assertRegex(t.name, NAME)
        self.proc.wait_for_line(r'INFO - Connection opened -- name: "%s"' % t.name)

    def test_trailing_slash_forms_of_the_endpoint(self):
        for path in ("/socket/", "/socket//"):
            t = Tunnel(self.loop, self.port, echo, path=path).open()
            self.assertRegex(t.name, NAME)
            t.close()

    def test_names_differ_between_open_tunnels(self):
        tunnels = [self.tunnel() for _ in range(20)]
        self.assertEqual(len({t.name for t in tunnels}), 20)

    def test_close_unregisters_and_logs(self):
        t = Tunnel(self.loop, self.port, echo).open()
        t.close()
        self.proc.wait_for_line(r'INFO - Connection closed -- name: "%s"' % t.name)
        status, _, body = http_request(self.port, "GET", "/", self.host(t))
        self.assertEqual((status, body), (500, ERROR_BODY))


class Relay(GatewayCase):
    def test_each_method_is_relayed(self):
        t = self.tunnel()
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
            with self.subTest(method=method):
                status, headers, body = http_request(self.port, method, "/a/b?x=1&y=2", self.host(t))
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-Type"), "application/json; charset=UTF-8")
                self.assertEqual(header(headers, "X-Echo"), "yes")
                seen = json.loads(body)
                self.assertEqual(seen["method"], method)
                self.assertEqual(seen["path"], "/a/b?x=1&y=2")
                self.assertRegex(seen["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        status, headers, body = http_request(self.port, "HEAD", "/h", self.host(t))
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(t.requests[-1]["method"], "HEAD")

    def test_request_message_members_and_headers(self):
        t = self.tunnel()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.putrequest("GET", "/", skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", self.host(t))
        conn.putheader("Accept", "text/html")
        conn.putheader("Accept", "application/json")
        conn.endheaders()
        conn.getresponse().read()
        conn.close()
        request = t.requests[-1]
        self.assertEqual(list(request), ["type", "id", "method", "path", "headers"])
        self.assertEqual(request["headers"]["Accept"], ["text/html", "application/json"])
        self.assertEqual(request["headers"]["Host"], self.host(t))
        self.assertNotIn("Content-Length", request["headers"])

    def test_bodies(self):
        t = self.tunnel()
        cases = [
            # (method, body sent, extra headers, body the tunnel sees)
            ("POST", b'{ "a" : [1, 2.50, 12345678901234567890123] }', {}, {"a": [1, 2.5, 12345678901234567890123]}),
            ("POST", b"null", {}, None),
            ("PUT", b"plain words", {}, "plain words"),
            ("POST", b'"quoted"', {}, "quoted"),
            ("POST", b"quoted", {}, "quoted"),
            ("POST", b'{"a":1} trailing', {}, '{"a":1} trailing'),
            ("PATCH", gzip.compress(b'{"zipped":true}'), {"Content-Encoding": "gzip"}, {"zipped": True}),
        ]
        for method, sent, extra, expected in cases:
            with self.subTest(body=sent[:30]):
                http_request(self.port, method, "/b", self.host(t), body=sent, headers=extra)
                request = t.requests[-1]
                self.assertIn("body", request)
                self.assertEqual(request["body"], expected)

    def test_numbers_keep_their_digits(self):
        t = self.tunnel()
        http_request(self.port, "POST", "/n", self.host(t),
                     body=b"[0.1000000000000000000001, 12345678901234567890123, 1.50, 1e2]")
        self.assertIn('"body":[0.1000000000000000000001,12345678901234567890123,1.50,1e2]', t.raw[-1])

    def test_binary_body_arrives_as_valid_utf8(self):
        t = self.tunnel()
        http_request(self.port, "POST", "/bin", self.host(t), body=b"ab\xff\xfecd",
                     headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(t.requests[-1]["body"], "ab\ufffd\ufffdcd")

    def test_bodiless_post_and_put_carry_content_length_zero(self):
        t = self.tunnel()
        for method in ("POST", "PUT"):
            http_request(self.port, method, "/", self.host(t))
            request = t.requests[-1]
            self.assertNotIn("body", request)
            self.assertEqual(request["headers"].get("Content-Length"), "0")
        http_request(self.port, "GET", "/", self.host(t))
        self.assertNotIn("Content-Length", t.requests[-1]["headers"])

    def test_response_rules(self):
        cases = [
            # (response from the tunnel, status, content type, body)
            ({"status_code": 201, "headers": {"Content-Length": "999", "X-A": "1"}, "body": "made"},
             201, "text/plain; charset=UTF-8", b"made"),
            ({"status_code": 200, "headers": {"content-length": "3", "Content-Type": "image/png"}, "body": {"k": [1, 2]}},
             200, "application/json; charset=UTF-8", b'{"k":[1,2]}'),
            ({"status_code": 404, "headers": {}}, 404, "text/plain; charset=UTF-8", b""),
            ({"status_code": 200, "headers": {}, "body": 5}, 200, "application/json; charset=UTF-8", b"5"),
            ({"status_code": 200, "headers": {}, "body": ""}, 200, "text/plain; charset=UTF-8", b""),
            ({"status_code": 999, "headers": {}, "body": "x"}, 999, "text/plain; charset=UTF-8", b"x"),
            ({"status_code": 99, "headers": {}, "body": "x"}, 500, "text/html; charset=UTF-8", ERROR_BODY),
            ({"status_code": 1000, "headers": {}, "body": "x"}, 500, "text/html; charset=UTF-8", ERROR_BODY),
            ({"status_code": 101, "headers": {}, "body": "x"}, 502, "text/html; charset=UTF-8", ERROR_BODY),
            # A header name must be a token: one with a space would split the head.
            ({"status_code": 200, "headers": {"Bad Name": "x"}, "body": "x"}, 500, "text/html; charset=UTF-8", ERROR_BODY),
        ]
        for answer, status, content_type, body in cases:
            with self.subTest(answer=answer):
                t = self.tunnel(lambda req, a=answer: a)
                got_status, headers, got_body = http_request(self.port, "GET", "/", self.host(t))
                self.assertEqual(got_status, status)
                self.assertEqual(header(headers, "Content-Type"), content_type)
                self.assertEqual(got_body, body)
                if status == 201:
                    self.assertEqual(header(headers, "X-A"), "1")
                    self.assertEqual(header(headers, "Content-Length"), "4")

    def test_curl_through_a_tunnel(self):
        t = self.tunnel(lambda req: {"status_code": 200, "headers": {}, "body": "hello from " + t.name})
        out = subprocess.run(["curl", "-s", "-H", f"Host: {t.name}.example.com",
                              f"http://127.0.0.1:{self.port}/anything"],
                             capture_output=True, timeout=15)
        self.assertEqual(out.stdout.decode(), "hello from " + t.name)


class Errors(GatewayCase):
    def test_unknown_tunnel_is_500_with_the_production_body(self):
        for host in ("tolv-zzzz.localhost", "localhost:8080", "TOLV-0000.x", "", ".x"):
            with self.subTest(host=host):
                status, headers, body = http_request(self.port, "GET", "/", host)
                self.assertEqual((status, body), (500, ERROR_BODY))
                self.assertEqual(header(headers, "Content-Type"), "text/html; charset=UTF-8")

    def test_methods_without_a_route_are_404(self):
        t = self.tunnel()
        for method in ("TRACE", "PROPFIND", "get", "CONNECTX"):
            with self.subTest(method=method):
                status, _, body = http_request(self.port, method, "/", self.host(t))
                self.assertEqual((status, body), (404, ERROR_BODY))
        self.assertEqual(t.requests, [])

    def test_missing_host_is_500(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 500 "), data)
        self.assertTrue(data.endswith(ERROR_BODY), data)

    def test_pending_key_in_host_never_reaches_a_relay(self):
        t = self.tunnel(lambda req: None)  # stays silent: the relay stays pending
        result = {}
        def first():
            result["first"] = http_request(self.port, "GET", "/", self.host(t), timeout=30)
        thread = threading.Thread(target=first)
        thread.start()
        key = f"{t.name}:{t.wait_for_requests(1)[0]['id']}"
        status, _, body = http_request(self.port, "GET", "/", key)
        self.assertEqual((status, body), (500, ERROR_BODY))
        t.close()
        thread.join(20)
        self.assertEqual(result["first"][0], 502)

    def test_plain_get_to_socket_is_relayed(self):
        t = self.tunnel()
        status, _, body = http_request(self.port, "GET", "/socket", self.host(t))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["path"], "/socket")


class Concurrency(GatewayCase):
    def test_answers_out_of_order_reach_their_own_relays(self):
        async def slow_first(request):
            delay = 0.3 if request["path"] == "/first" else 0.0
            await asyncio.sleep(delay)
            return {"status_code": 200, "headers": {}, "body": request["path"]}
        t = self.tunnel(slow_first)
        results = {}
        def go(path):
            results[path] = http_request(self.port, "GET", path, self.host(t))[2]
        threads = [threading.Thread(target=go, args=(f"/{p}",)) for p in ("first", "second", "third")]
        for th in threads:
            th.start()
        for th in threads:
            th.join(20)
        self.assertEqual(results, {"/first": b"/first", "/second": b"/second", "/third": b"/third"})

    def test_tunnels_are_isolated(self):
        tunnels = [self.tunnel(lambda req, i=i: {"status_code": 200, "headers": {}, "body": f"t{i}"})
                   for i in range(5)]
        for _ in range(3):
            for i, t in enumerate(tunnels):
                self.assertEqual(http_request(self.port, "GET", "/", self.host(t))[2], f"t{i}".encode())


class Faults(GatewayCase):
    def expect_tunnel_killed(self, t, text):
        t.send_raw(text)
        t.wait_closed()
        status, _, body = http_request(self.port, "GET", "/", self.host(t))
        self.assertEqual((status, body), (500, ERROR_BODY))

    def test_bad_messages_end_only_that_tunnel(self):
        bystander = self.tunnel()
        for text in ("not json", '{"type":"request","id":"1","method":"GET","path":"/","headers":{}}',
                     '{"type":"setting","key":"k"}', '{"type":"response","id":"nobody","status_code":200,"headers":{}}',
                     '{"type":"Response"}'):
            with self.subTest(text=text):
                self.expect_tunnel_killed(self.tunnel(), text)
        self.assertEqual(http_request(self.port, "GET", "/", self.host(bystander))[0], 200)

    def test_waiting_relays_get_502_when_the_tunnel_goes(self):
        t = self.tunnel(lambda req: None)
        results = []
        def go():
            results.append(http_request(self.port, "GET", "/", self.host(t), timeout=30))
        threads = [threading.Thread(target=go) for _ in range(3)]
        for th in threads:
            th.start()
        t.wait_for_requests(3)
        started = time.monotonic()
        t.send_raw("garbage")
        for th in threads:
            th.join(20)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(sorted(r[0] for r in results), [502, 502, 502])
        self.assertTrue(all(r[2] == ERROR_BODY for r in results))

    def test_dropped_tcp_unregisters(self):
        t = self.tunnel(lambda req: None)
        results = []
        thread = threading.Thread(target=lambda: results.append(
            http_request(self.port, "GET", "/", self.host(t), timeout=30)))
        thread.start()
        t.wait_for_requests(1)
        async def drop():
            t.ws.transport.abort()
        self.loop.call(drop())
        thread.join(20)
        self.assertEqual(results[0][0], 502)
        status, _, _ = http_request(self.port, "GET", "/", self.host(t))
        self.assertEqual(status, 500)

    def test_second_response_for_an_answered_id_fails_at_once(self):
        t = self.tunnel(lambda req: {"status_code": 200, "headers": {}, "body": "one"})
        self.assertEqual(http_request(self.port, "GET", "/", self.host(t))[2], b"one")
        # The relay has its answer: the same answer again is for an id answered already.
        reply = {"type": "response", "id": t.requests[-1]["id"], "status_code": 200,
                 "headers": {}, "body": "one"}
        t.send_raw(json.dumps(reply))
        t.wait_closed()

    def test_ping_gets_a_pong_with_its_payload(self):
        t = self.tunnel()
        async def ping():
            waiter = await t.ws.ping(b"are you there")
            await asyncio.wait_for(waiter, 5)
        self.loop.call(ping())

    def test_gateway_keeps_serving(self):
        t = self.tunnel()
        self.assertEqual(http_request(self.port, "GET", "/", self.host(t))[0], 200)


class KeptAliveHttp:
    """One keep-alive HTTP/1.1 connection on a plain socket; answers carry Content-Length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buf = b""

    def send(self, path, host, method="GET", fields=""):
        self.sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{fields}\r\n".encode())

    def get(self, path, host):
        self.send(path, host)
        return self.answer()

    def answer(self, head_only=False):
        """(status, header fields, body) of the next answer; an answer to HEAD has no body."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines[1:])
        if head_only:
            return int(lines[0].split()[1]), fields, b""
        length = int(fields["Content-Length"])
        while len(self.buf) < length:
            self._more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), fields, body

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("the gateway closed the HTTP connection")
        self.buf += chunk

    def close(self):
        self.sock.close()


def data_segments_received(sock):
    """Segments carrying data that the socket has received (the kernel's tcp_info)."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    return struct.unpack_from("I", info, 152)[0]


class HeadAnswers(GatewayCase):
    def test_a_head_answer_makes_up_no_length(self):
        cases = [
            # (method, the tunnel's answer, Content-Length the client gets)
            ("HEAD", {"status_code": 200, "headers": {"X-A": "1"}}, None),
            ("HEAD", {"status_code": 200, "headers": {"Content-Length": "1234"}}, None),
            ("HEAD", {"status_code": 200, "headers": {}, "body": "the GET's body"}, None),
            ("GET", {"status_code": 200, "headers": {}}, "0"),
            ("GET", {"status_code": 200, "headers": {"Content-Length": "1234"}, "body": ""}, "0"),
        ]
        for method, answer, length in cases:
            with self.subTest(method=method, answer=answer):
                t = self.tunnel(lambda req, a=answer: a if req["path"] == "/probe" else
                                {"status_code": 200, "headers": {}, "body": "next"})
                client = KeptAliveHttp(self.port)
                self.addCleanup(client.close)
                client.send("/probe", self.host(t), method)
                status, fields, body = client.answer(head_only=method == "HEAD")
                self.assertEqual((status, fields.get("Content-Length"), body), (200, length, b""))
                self.assertEqual(fields.get("Content-Type"), "text/plain; charset=UTF-8")
                # Nothing came after the head: the next answer on the connection is whole.
                self.assertEqual(client.get("/next", self.host(t))[2], b"next")


class HopByHop(GatewayCase):
    """A tunnel's fields about its own connection never reach the HTTP client."""

    FIELDS = {"Connection": "close", "Keep-Alive": "timeout=5, max=100",
              "Proxy-Connection": "close", "Upgrade": "h2c", "TE": "trailers",
              "Trailer": "Expires"}

    def test_hop_by_hop_fields_of_a_response_are_dropped(self):
        cases = [(name, {name: value}) for name, value in self.FIELDS.items()]
        cases += [
            ("another spelling", {"connection": "close", "keep_alive": "timeout=5"}),
            ("fields named in Connection",
             {"Connection": "X-Private, keep-alive,, x-other", "X-Private": "secret",
              "X-Other": "too"}),
            ("all together", {**self.FIELDS, "Connection": "close, X-Private",
                              "X-Private": "secret"}),
        ]
        for name, fields in cases:
            with self.subTest(name):
                t = self.tunnel(lambda req, f=fields: {
                    "status_code": 200, "headers": {**f, "X-Kept": "yes"}, "body": req["path"]})
                client = KeptAliveHttp(self.port)
                self.addCleanup(client.close)
                for path in ("/first", "/second"):  # on one connection: it stays open
                    status, got, body = client.get(path, self.host(t))
                    self.assertEqual((status, got.get("X-Kept"), body), (200, "yes", path.encode()))
                    dropped = {n.lower().replace("_", "-") for n in fields}
                    passed = [n for n in got if n.lower().replace("_", "-") in dropped]
                    self.assertEqual(passed, [], got)

    def test_the_request_keeps_every_field(self):
        t = self.tunnel()
        client = KeptAliveHttp(self.port)
        self.addCleanup(client.close)
        sent = {"Connection": "keep-alive, X-Hop", "X-Hop": "1", "Keep-Alive": "timeout=5",
                "TE": "trailers", "Upgrade": "h2c"}
        client.send("/", self.host(t), fields="".join(f"{k}: {v}\r\n" for k, v in sent.items()))
        self.assertEqual(client.answer()[0], 200)
        headers = t.requests[-1]["headers"]
        self.assertEqual({k: headers.get(k) for k in sent}, sent)


class StrayFrames(GatewayCase):
    """A stray continuation from a tunnel is dropped; a new text frame inside an unfinished
    message ends the tunnel."""

    def test_stray_frames_from_a_tunnel(self):
        tunnel, name = raw_tunnel(self.port)
        self.addCleanup(tunnel.close)
        host = name + ".localhost"
        client = KeptAliveHttp(self.port)
        self.addCleanup(client.close)

        def answer_text(path):
            client.send(path, host)
            request = json.loads(tunnel.text())
            return json.dumps({"type": "response", "id": request["id"], "status_code": 200,
                               "headers": {}, "body": request["path"]})

        # After a finished message a continuation continues nothing: it is not a message.
        tunnel.send(frame(TEXT, answer_text("/one")) + frame(CONT, "not a wire message"))
        self.assertEqual(client.answer()[2], b"/one")
        text = answer_text("/two")
        tunnel.send(frame(TEXT, text[:10], fin=False) + frame(CONT, text[10:]) +
                    frame(CONT, "x", fin=False) + frame(CONT, "y"))
        self.assertEqual(client.answer()[2], b"/two")

        # Two messages never become one: the tunnel ends, without a close frame.
        text = answer_text("/three")
        tunnel.send(frame(TEXT, text[:10], fin=False) + frame(TEXT, text))
        self.assertEqual(client.answer()[0], 502)
        self.assertEqual(tunnel.frames_to_end(), [])
        self.assertEqual(client.get("/", host)[0], 500)


class SharedWrites(GatewayCase):
    """Requests that reach a busy tunnel in one turn of the gateway's loop share one write."""

    TOGETHER = 8

    def answer(self, tunnel, request):
        message = {"type": "response", "id": request["id"], "status_code": 200, "headers": {},
                   "body": request["path"]}
        tunnel.send(frame(TEXT, json.dumps(message)))

    def test_requests_read_in_one_turn_go_down_in_one_write(self):
        tunnel, name = raw_tunnel(self.port)
        self.addCleanup(tunnel.close)
        host = name + ".localhost"
        clients = [KeptAliveHttp(self.port) for _ in range(self.TOGETHER + 1)]
        for client in clients:
            self.addCleanup(client.close)
            # Each connection is accepted and waits for its next request.
            client.send("/warm", host)
            self.answer(tunnel, json.loads(tunnel.text()))
            self.assertEqual(client.answer()[2], b"/warm")
        # One relay under way, as on a busy tunnel.
        clients[0].send("/held", host)
        held = json.loads(tunnel.text())

        before = data_segments_received(tunnel.sock)
        # Stopped, the gateway finds every request waiting when it goes on.
        self.proc.pause()
        try:
            for i, client in enumerate(clients[1:], 1):
                client.send(f"/{i}", host)
        finally:
            self.proc.signal(signal.SIGCONT)
        requests = [json.loads(tunnel.text()) for _ in range(self.TOGETHER)]
        self.assertEqual(data_segments_received(tunnel.sock) - before, 1)

        self.assertEqual(sorted(r["path"] for r in requests),
                         sorted(f"/{i}" for i in range(1, self.TOGETHER + 1)))
        for request in requests + [held]:
            self.answer(tunnel, request)
        self.assertEqual(clients[0].answer()[2], b"/held")
        for i, client in enumerate(clients[1:], 1):
            self.assertEqual(client.answer()[2], f"/{i}".encode())


class AnswersAtTheEnd(GatewayCase):
    """A tunnel's answer sent in the same write as the tunnel's end still reaches its client."""

    ENDINGS = {
        "close 1000": close_frame(1000),
        "empty close": frame(CLOSE),
        "no wire message": frame(TEXT, "not a message"),
        "close 5000": close_frame(5000),
        "TCP FIN": None,
    }
    TRIES = 1000

    def test_no_answer_is_lost(self):
        client = KeptAliveHttp(self.port)
        self.addCleanup(client.close)
        endings = list(self.ENDINGS.items())
        lost = []
        for i in range(self.TRIES):
            ending_name, ending = endings[i % len(endings)]
            tunnel, name = raw_tunnel(self.port)
            try:
                host = f"{name}.localhost"
                client.send(f"/try/{i}", host)
                request = json.loads(tunnel.text())
                answer = {"type": "response", "id": request["id"], "status_code": 200,
                          "headers": {"X-Try": str(i)}, "body": "answer " + request["path"]}
                tunnel.send(frame(TEXT, json.dumps(answer)) + (ending or b""))
                if ending is None:
                    tunnel.sock.shutdown(socket.SHUT_WR)
                status, fields, body = client.answer()
                if (status, fields.get("X-Try"), body) != (200, str(i), f"answer /try/{i}".encode()):
                    lost.append((i, ending_name, status, body))
                tunnel.frames_to_end()
                # The tunnel has ended: its name is no longer served.
                self.assertEqual(client.get("/", host)[0], 500, ending_name)
            finally:
                tunnel.close()
        self.assertEqual(lost, [])


if __name__ == "__main__":
    unittest.main()
