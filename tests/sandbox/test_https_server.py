"""Tests for the HTTPS/HTTP test server and the throwaway test CA."""

import hashlib
import http.client
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.parse

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "sandbox"
sys.path.insert(0, str(TOOLS))
import https_server  # noqa: E402
import make_test_ca  # noqa: E402

MIB = 1 << 20
SERVER = None
WORK = None
ROOT_FILE = os.urandom(2 * MIB + 333)


def setUpModule():
    global SERVER, WORK
    WORK = pathlib.Path(tempfile.mkdtemp(prefix="https-server-test-"))
    root = WORK / "root"
    (root / "subdir").mkdir(parents=True)
    (root / "data.bin").write_bytes(ROOT_FILE)
    (root / "name with space.txt").write_bytes(b"spaced")
    (WORK / "secret.txt").write_bytes(b"outside the root")
    SERVER = https_server.start(WORK / "certs", root=root)


def tearDownModule():
    if SERVER is not None:
        SERVER.close()
    shutil.rmtree(WORK, ignore_errors=True)


def expected_pattern(n, start=0):
    # Written out from the documented rule, independently of the server's
    # own helpers, so a wrong helper cannot agree with a wrong body.
    return bytes((i % 251) for i in range(start, start + n))


def tls_context(cafile=None):
    return ssl.create_default_context(cafile=SERVER.ca_file if cafile is None
                                      else cafile)


def connect(scheme, host="127.0.0.1", timeout=5.0, server=None):
    server = server or SERVER
    if scheme == "https":
        return http.client.HTTPSConnection(host, server.https_port,
                                           timeout=timeout,
                                           context=tls_context())
    return http.client.HTTPConnection(host, server.http_port, timeout=timeout)


def fetch(scheme, path, method="GET", host="127.0.0.1", server=None):
    conn = connect(scheme, host, server=server)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def openssl_verify(certs):
    return subprocess.run(["openssl", "verify", "-CAfile", certs["ca_cert"],
                           certs["server_cert"]],
                          capture_output=True).returncode == 0


class TestCaFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="test-ca-"))
        cls.other = make_test_ca.ensure_ca(cls.tmp / "other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def snapshot(self, certs):
        return {key: pathlib.Path(certs[key]).read_bytes()
                for key in make_test_ca.FILES}

    def test_leaf_only_and_reused_when_usable(self):
        certs = make_test_ca.ensure_ca(self.tmp / "reuse")
        leaf = pathlib.Path(certs["server_cert"]).read_text()
        self.assertEqual(leaf.count("BEGIN CERTIFICATE"), 1)
        before = self.snapshot(certs)
        done = subprocess.run([sys.executable, str(TOOLS / "make_test_ca.py"),
                               str(self.tmp / "reuse")],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), certs["dir"])
        self.assertEqual(self.snapshot(certs), before)

    def test_unusable_set_is_regenerated_entirely(self):
        def delete(certs, key):
            os.unlink(certs[key])

        def take_other(certs, key):
            shutil.copyfile(self.other[key], certs[key])

        def garble(certs, key):
            pathlib.Path(certs[key]).write_text("not a certificate\n")

        cases = [
            ("missing server key", delete, "server_key", {}),
            ("missing ca cert", delete, "ca_cert", {}),
            ("leaf from another CA", take_other, "server_cert", {}),
            ("key of another leaf", take_other, "server_key", {}),
            ("garbled CA", garble, "ca_cert", {}),
            ("valid for less than the margin", None, None,
             {"min_valid_seconds": 31 * 86400}),
        ]
        for name, damage, key, options in cases:
            with self.subTest(name):
                folder = self.tmp / name.replace(" ", "-")
                certs = make_test_ca.ensure_ca(folder)
                old_ca = pathlib.Path(certs["ca_cert"]).read_bytes()
                if damage:
                    damage(certs, key)
                certs = make_test_ca.ensure_ca(folder, **options)
                self.assertNotEqual(
                    pathlib.Path(certs["ca_cert"]).read_bytes(), old_ca)
                self.assertTrue(openssl_verify(certs))
                self.assertEqual(list(folder.glob(".gen-*")), [])

    def test_set_without_the_bridge_name_is_regenerated(self):
        # A set made before the leaf named the bridge host is otherwise
        # usable: same CA, matching key, long validity.
        folder = self.tmp / "before-bridge"
        old_config = make_test_ca.SERVER_CONFIG.replace(
            f"DNS:{make_test_ca.BRIDGE_HOST}, ", "")
        self.assertNotEqual(old_config, make_test_ca.SERVER_CONFIG)
        with unittest.mock.patch.object(make_test_ca, "SERVER_CONFIG",
                                        old_config):
            old = self.snapshot(make_test_ca.ensure_ca(folder))
        certs = make_test_ca.ensure_ca(folder)
        self.assertNotEqual(self.snapshot(certs)["ca_cert"], old["ca_cert"])
        named = subprocess.run(
            ["openssl", "verify", "-CAfile", certs["ca_cert"],
             "-verify_hostname", make_test_ca.BRIDGE_HOST, certs["server_cert"]],
            capture_output=True)
        self.assertEqual(named.returncode, 0, named.stderr)

    def test_concurrent_runs_generate_once(self):
        # Everyone arrives before any files exist. Exactly one must generate;
        # otherwise a caller can load a CA or key pair that another caller
        # replaces right after.
        folder = self.tmp / "race"
        seen = []

        def run():
            certs = make_test_ca.ensure_ca(folder)
            seen.append(pathlib.Path(certs["ca_cert"]).read_bytes())

        threads = [threading.Thread(target=run) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        self.assertEqual(len(seen), 4)
        self.assertEqual(len(set(seen)), 1)
        self.assertTrue(openssl_verify(make_test_ca.ensure_ca(folder)))
        self.assertEqual(list(folder.glob(".gen-*")), [])


class TestTls(unittest.TestCase):
    def handshake(self, server_hostname, context):
        with socket.create_connection(("127.0.0.1", SERVER.https_port),
                                      timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname=server_hostname):
                pass

    def test_certificate_checks(self):
        system_trust = ssl.create_default_context()
        cases = [
            ("127.0.0.1", tls_context(), True),
            ("localhost", tls_context(), True),
            (make_test_ca.BRIDGE_HOST, tls_context(), True),
            # The name itself, not any host under the suffix.
            ("other.sandbox.ts.net", tls_context(), False),
            ("example.com", tls_context(), False),
            ("127.0.0.1", system_trust, False),
        ]
        for name, context, ok in cases:
            with self.subTest(name=name, ok=ok):
                if ok:
                    self.handshake(name, context)
                else:
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        self.handshake(name, context)

    def test_curl_trusts_the_ca(self):
        curl = shutil.which("curl")
        if curl is None:
            self.skipTest("curl is not installed")
        env = {k: v for k, v in os.environ.items()
               if k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        target = WORK / "curl.bin"
        url = SERVER.https_url("/bytes/5000000")
        done = subprocess.run([curl, "--cacert", SERVER.ca_file, "-sS",
                               "-o", str(target), url],
                              capture_output=True, text=True, timeout=30,
                              env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(target.stat().st_size, 5000000)
        self.assertEqual(hashlib.sha256(target.read_bytes()).hexdigest(),
                         https_server.pattern_sha256(5000000))
        # Without the CA the same download must fail certificate checks (60).
        done = subprocess.run([curl, "-sS", "-o", os.devnull, url],
                              capture_output=True, text=True, timeout=30,
                              env=env)
        self.assertEqual(done.returncode, 60, done.stderr)


class TestBodies(unittest.TestCase):
    def test_length_and_digest(self):
        for scheme in ("https", "http"):
            for n in (0, 1, 1048577):
                with self.subTest(scheme=scheme, n=n):
                    status, headers, body = fetch(scheme, f"/bytes/{n}")
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Length"], str(n))
                    self.assertEqual(len(body), n)
                    self.assertEqual(hashlib.sha256(body).hexdigest(),
                                     https_server.pattern_sha256(n))

    def test_body_follows_documented_rule_across_chunk_seams(self):
        n = 2 * MIB + 300
        _, _, body = fetch("https", f"/bytes/{n}")
        self.assertEqual(body, expected_pattern(n))
        for start in (0, 250, MIB - 3):
            self.assertEqual(https_server.pattern_bytes(600, start),
                             expected_pattern(600, start))

    def test_chunked(self):
        for scheme, n, extra in [("https", 0, ""), ("https", 1048577, ""),
                                 ("http", 3 * MIB + 1, ""),
                                 ("https", 1000, "&chunk=7")]:
            with self.subTest(scheme=scheme, n=n, extra=extra):
                status, headers, body = fetch(
                    scheme, f"/bytes/{n}?chunked=1{extra}")
                self.assertEqual(status, 200)
                self.assertEqual(headers["Transfer-Encoding"], "chunked")
                self.assertIsNone(headers["Content-Length"])
                self.assertEqual(hashlib.sha256(body).hexdigest(),
                                 https_server.pattern_sha256(n))

    def test_chunked_wire_format(self):
        with socket.create_connection(("127.0.0.1", SERVER.http_port),
                                      timeout=5) as sock:
            sock.sendall(b"GET /bytes/20?chunked=1&chunk=7 HTTP/1.1\r\n"
                         b"Host: x\r\nConnection: close\r\n\r\n")
            raw = b""
            while chunk := sock.recv(65536):
                raw += chunk
        body = raw.split(b"\r\n\r\n", 1)[1]
        p = expected_pattern(20)
        self.assertEqual(body, b"7\r\n" + p[:7] + b"\r\n7\r\n" + p[7:14] +
                         b"\r\n6\r\n" + p[14:] + b"\r\n0\r\n\r\n")

    def test_one_connection_serves_many_responses(self):
        # Each answer must be framed exactly, or the next one on the same
        # kept-alive connection is garbage; bodiless statuses are the trap.
        steps = [
            ("GET", "/status/200", 200, b"status 200"),
            ("GET", "/status/204", 204, b""),
            ("GET", "/status/304", 304, b""),
            ("HEAD", "/bytes/5000", 200, b""),
            ("GET", "/status/418", 418, b"status 418"),
            ("GET", "/status/503", 503, b"status 503"),
            ("GET", "/redirect/2", 302, b"redirect\n"),
            ("GET", "/no/such/route", 404, b"not found"),
            ("GET", "/bytes/abc", 404, b"not found"),
            ("POST", "/bytes/1", 200, expected_pattern(1)),
            ("GET", "/status/99", 400, b"status must be 200-599\n"),
            ("GET", "/bytes/3", 200, expected_pattern(3)),
        ]
        for scheme in ("https", "http"):
            conn = connect(scheme)
            try:
                conn.request("GET", "/bytes/1")
                conn.getresponse().read()
                sock = conn.sock
                for method, path, status, body in steps:
                    with self.subTest(scheme=scheme, path=path, method=method):
                        conn.request(method, path)
                        resp = conn.getresponse()
                        self.assertEqual((resp.status, resp.read()),
                                         (status, body))
                        if method == "HEAD":
                            self.assertEqual(resp.headers["Content-Length"],
                                             "5000")
                        self.assertIs(conn.sock, sock, "connection not reused")
            finally:
                conn.close()

    def test_kept_alive_requests_are_not_delayed(self):
        # Headers and body leave in separate writes; if they wait on each
        # other (Nagle against delayed ACK) each request costs ~40 ms.
        for scheme in ("https", "http"):
            with self.subTest(scheme=scheme):
                conn = connect(scheme)
                try:
                    conn.request("GET", "/bytes/1")
                    conn.getresponse().read()
                    started = time.monotonic()
                    for _ in range(20):
                        conn.request("GET", "/bytes/100")
                        conn.getresponse().read()
                    self.assertLess(time.monotonic() - started, 0.5)
                finally:
                    conn.close()


class TestRedirects(unittest.TestCase):
    def follow(self, scheme, path, host="127.0.0.1"):
        """Follow same-server redirects; returns (hops, final response)."""
        conn = connect(scheme, host)
        origin = f"{scheme}://{host}:{conn.port}"
        hops = []
        try:
            for _ in range(20):
                conn.request("GET", path)
                resp = conn.getresponse()
                body = resp.read()
                if not 300 <= resp.status < 400:
                    return hops, (resp.status, path, body)
                location = resp.headers["Location"]
                hops.append((resp.status, location))
                if location.startswith("/"):
                    path = location
                else:
                    self.assertTrue(location.startswith(origin + "/"),
                                    location)
                    path = location[len(origin):]
            self.fail("redirect loop")
        finally:
            conn.close()

    def test_chains(self):
        cases = [
            # path, hops, status of each hop, absolute?, final path, final status
            ("/redirect/7", 7, 302, False, "/bytes/16", 200),
            ("/redirect/1", 1, 302, False, "/bytes/16", 200),
            ("/redirect/3?to=/status/201&code=307", 3, 307, False,
             "/status/201", 201),
            ("/redirect-abs/4?code=301", 4, 301, True, "/bytes/16", 200),
            ("/redirect-abs/2?to=/bytes/7&code=308", 2, 308, True,
             "/bytes/7", 200),
        ]
        for scheme in ("https", "http"):
            for host in ("127.0.0.1", "localhost"):
                for path, count, code, absolute, final, status in cases:
                    with self.subTest(scheme=scheme, host=host, path=path):
                        hops, (got_status, got_path, _) = self.follow(
                            scheme, path, host)
                        self.assertEqual(len(hops), count)
                        self.assertEqual({c for c, _ in hops}, {code})
                        self.assertEqual(
                            {loc.startswith("/") for _, loc in hops},
                            {not absolute})
                        self.assertEqual((got_path, got_status),
                                         (final, status))

    def test_relative_steps_keep_the_query(self):
        hops, _ = self.follow("http", "/redirect/3?to=/bytes/5&code=303")
        self.assertEqual([loc for _, loc in hops],
                         ["/redirect/2?to=/bytes/5&code=303",
                          "/redirect/1?to=/bytes/5&code=303",
                          "/bytes/5"])

    def test_redirect_to_and_bad_input(self):
        target = "http://example.invalid/x?y=1&z=%20"
        cases = [
            (f"/redirect-to?url={urllib.parse.quote(target, safe='')}&code=301",
             301, target),
            (f"/redirect-to?url={urllib.parse.quote(target, safe='')}",
             302, target),
            (f"/redirect/0?to={urllib.parse.quote(target, safe='')}",
             302, target),
            ("/redirect-to?url=/bytes/1&code=200", 400, None),
            ("/redirect-to", 400, None),
            ("/redirect/2?code=abc", 400, None),
            ("/redirect-to?url=/x%0D%0ASet-Cookie:%20a=b", 400, None),
        ]
        for path, status, location in cases:
            with self.subTest(path=path):
                got, headers, _ = fetch("https", path)
                self.assertEqual((got, headers["Location"]), (status, location))


class TestSlowAndStalled(unittest.TestCase):
    def test_stall_sends_only_the_first_bytes(self):
        for scheme in ("https", "http"):
            with self.subTest(scheme=scheme):
                conn = connect(scheme, timeout=0.3)
                try:
                    conn.request("GET", "/stall/1000?after=100")
                    resp = conn.getresponse()
                    self.assertEqual(resp.headers["Content-Length"], "1000")
                    self.assertEqual(resp.read(100), expected_pattern(100))
                    with self.assertRaises(TimeoutError):
                        resp.read(1)
                finally:
                    conn.close()

    def test_slow(self):
        started = time.monotonic()
        status, _, body = fetch("http", "/slow/0.3")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual((status, body), (200, b"slow"))

    def test_close_ends_open_connections_promptly(self):
        server = https_server.start(WORK / "certs")
        conns = []

        def send(scheme, path):
            conn = connect(scheme, timeout=5, server=server)
            conns.append(conn)
            conn.request("GET", path)
            return conn

        try:
            # A server without a file folder must still answer /files.
            self.assertEqual(
                fetch("http", "/files/data.bin", server=server)[0], 404)
            stalled = [send(scheme, "/stall/10").getresponse()
                       for scheme in ("https", "http")]
            slow = send("https", "/slow/30")
            idle = send("https", "/bytes/1")
            idle.getresponse().read()
            deadline = time.monotonic() + 5
            while len(server.requests()) < 5 and time.monotonic() < deadline:
                time.sleep(0.02)

            started = time.monotonic()
            server.close()
            self.assertLess(time.monotonic() - started, 2.0)

            def reuse_idle():
                idle.request("GET", "/bytes/1")
                idle.getresponse().read()

            endings = [("stalled " + scheme, resp.read)
                       for scheme, resp in zip(("https", "http"), stalled)]
            endings += [("slow", slow.getresponse), ("idle", reuse_idle)]
            for name, ending in endings:
                with self.subTest(name):
                    started = time.monotonic()
                    with self.assertRaises((http.client.HTTPException,
                                            OSError)) as caught:
                        ending()
                    self.assertNotIsInstance(caught.exception, TimeoutError)
                    self.assertLess(time.monotonic() - started, 2.0)
        finally:
            server.close()
            for conn in conns:
                conn.close()


class TestFiles(unittest.TestCase):
    def test_files_and_escapes(self):
        cases = [
            ("/files/data.bin", 200, ROOT_FILE),
            ("/files/name%20with%20space.txt", 200, b"spaced"),
            ("/files/../secret.txt", 404, None),
            ("/files/..%2Fsecret.txt", 404, None),
            ("/files/%2E%2E%2Fsecret.txt", 404, None),
            ("/files/..", 404, None),
            ("/files/subdir", 404, None),
            ("/files/missing.bin", 404, None),
            ("/files/", 404, None),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                got, headers, got_body = fetch("https", path)
                self.assertEqual(got, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                    self.assertEqual(headers["Content-Length"], str(len(body)))
                else:
                    self.assertNotIn(b"outside", got_body)


class TestRequestLog(unittest.TestCase):
    def test_log_and_reset(self):
        self.assertEqual(fetch("http", "/_reset", method="POST")[0], 200)
        fetch("https", "/bytes/3?x=1&y=%20")
        fetch("http", "/status/200", method="HEAD")
        fetch("https", "/nope")
        expected = ["/bytes/3?x=1&y=%20", "/status/200", "/nope"]
        status, _, body = fetch("http", "/_requests")
        self.assertEqual((status, json.loads(body)), (200, expected))
        self.assertEqual(SERVER.requests(), expected)
        detail = SERVER.requests(detail=True)
        self.assertEqual([(e["method"], e["scheme"]) for e in detail],
                         [("GET", "https"), ("HEAD", "http"), ("GET", "https")])
        self.assertEqual(json.loads(fetch("https", "/_requests?detail=1")[2]),
                         detail)
        fetch("https", "/_reset")
        self.assertEqual(json.loads(fetch("https", "/_requests")[2]), [])


class TestCommandLine(unittest.TestCase):
    def test_ports_file_stdout_and_sigterm(self):
        ports_file = WORK / "ports.json"
        proc = subprocess.Popen(
            [sys.executable, str(TOOLS / "https_server.py"),
             "--certs", str(WORK / "certs"), "--ports-file", str(ports_file)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 15)
            self.assertTrue(ready, "no ports line on stdout")
            ports = json.loads(proc.stdout.readline())
            self.assertEqual(json.loads(ports_file.read_text()), ports)
            self.assertEqual(set(ports), {"https_port", "http_port"})
            context = tls_context()
            for scheme, port in (("https", ports["https_port"]),
                                 ("http", ports["http_port"])):
                conn = (http.client.HTTPSConnection("localhost", port,
                                                    timeout=5, context=context)
                        if scheme == "https" else
                        http.client.HTTPConnection("127.0.0.1", port,
                                                   timeout=5))
                conn.request("GET", "/bytes/10")
                self.assertEqual(conn.getresponse().read(),
                                 expected_pattern(10))
                conn.close()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=5), 0, proc.stderr.read())
            self.assertFalse(ports_file.exists())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
