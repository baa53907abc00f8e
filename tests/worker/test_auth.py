"""Signed requests and start-up of the media worker."""
import errno
import json
import os
import pathlib
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

from worker_support import (KEY, PYTHON, WORKER_SCRIPT, WORKFLOWS, WorkerFixture,
                            WorkerProcess, new_id, signed_headers, worker)

UNAUTHORIZED = {"error": "Unauthorized"}


def _upper(signature):
    return signature.upper()


class AuthenticationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = WorkerFixture()

    @classmethod
    def tearDownClass(cls):
        cls.fixture.close()

    def _send(self, case):
        """Builds and sends one request of the table."""
        method = case.get("method", "GET")
        target = case.get("target", "/v1/health")
        body = case.get("body", b"")
        stamp = int(time.time()) + case.get("offset", 0)
        headers = signed_headers(method, case.get("signed_target", target),
                                 case.get("signed_body", body), stamp,
                                 key=case.get("key", KEY))
        if case.get("signed_method"):
            headers = signed_headers(case["signed_method"], target, body, stamp)
        if "signature" in case:
            headers["X-Node-Signature"] = case["signature"](headers["X-Node-Signature"])
        if "timestamp" in case:
            headers["X-Node-Timestamp"] = case["timestamp"]
        for name in case.get("drop", ()):
            headers[name] = None
        with mock.patch.object(worker.CONFIG, "shared_key",
                               case.get("worker_key", worker.CONFIG.shared_key)):
            return self.fixture.request(method, target, body, headers=headers, sign=False)

    def test_signature_table(self):
        job = json.dumps({"id": new_id(), "kind": "image", "prompt": "a cat"}).encode()
        changed = job.replace(b"a cat", b"a dog")
        cases = [
            {"name": "signed now", "status": 200},
            {"name": "signed 121 s in the past", "offset": -121, "status": 401},
            {"name": "signed 119 s in the past", "offset": -119, "status": 200},
            {"name": "signed 119 s in the future", "offset": 119, "status": 200},
            {"name": "signed 121 s in the future", "offset": 121, "status": 401},
            {"name": "query signed with the target, routed on the path",
             "target": "/v1/health?probe=1&x=%2F", "status": 200},
            {"name": "query sent but not signed", "target": "/v1/health?probe=1",
             "signed_target": "/v1/health", "status": 401},
            {"name": "upper-case signature", "signature": _upper, "status": 401},
            {"name": "63 characters", "signature": lambda s: s[:63], "status": 401},
            {"name": "65 characters", "signature": lambda s: s + "0", "status": 401},
            {"name": "non-hex 64 characters", "signature": lambda s: "z" * 64,
             "status": 401},
            {"name": "no timestamp header", "drop": ["X-Node-Timestamp"], "status": 401},
            {"name": "no signature header", "drop": ["X-Node-Signature"], "status": 401},
            {"name": "fractional timestamp", "timestamp": "1700000000.5", "status": 401},
            {"name": "another key", "key": "k" * 48, "status": 401},
            {"name": "worker without a key, request signed with none", "key": "",
             "worker_key": "", "status": 401},
            {"name": "signed as POST, sent as GET", "signed_method": "POST",
             "status": 401},
            {"name": "body changed after signing", "method": "POST",
             "target": "/v1/jobs", "body": changed, "signed_body": job, "status": 401},
        ]
        for case in cases:
            with self.subTest(case["name"]):
                response = self._send(case)
                self.assertEqual(response.status, case["status"], response.body)
                if case["status"] == 401:
                    self.assertEqual(response.json(), UNAUTHORIZED)
                    self.assertEqual(response.headers["Content-Type"],
                                     "application/json; charset=utf-8")
                    self.assertEqual(response.headers["Cache-Control"], "no-store")
                elif case.get("method", "GET") == "GET":
                    self.assertTrue(response.json()["ok"])
        # A refused POST never made a job.
        self.assertEqual(self.fixture.folders(), [])

    def test_server_names_itself(self):
        response = self.fixture.get("/v1/health")
        self.assertEqual(response.headers["Server"], "TarvoMediaNode/2.0")

    def test_health_reports_capabilities(self):
        response = self.fixture.get("/v1/health")
        self.assertEqual(response.json(), {"ok": True, "capabilities": {
            "image": True, "video_ai": True, "video_edit": True,
            "video_slideshow": True, "node": "Tarvo Node", "max_jobs": 2},
            "running_jobs": 0})


class StartupTest(unittest.TestCase):
    """The worker as the agent starts it: a child process configured by its
    environment."""

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-start-"))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(self.work)]))
        self.env = {"PATH": os.environ["PATH"], "TARVO_NODE_PORT": "0",
                    "TARVO_NODE_WORK_DIR": str(self.work / "store"),
                    "TARVO_OLLAMA_URL": "http://127.0.0.1:9",
                    "TARVO_COMFY_URL": "http://127.0.0.1:9"}

    def test_short_key_stops_the_worker(self):
        for name, value in [("variable", "x" * 31), ("missing", None)]:
            with self.subTest(name):
                env = dict(self.env)
                if value is not None:
                    env["TARVO_NODE_SHARED_KEY"] = value
                result = subprocess.run([PYTHON, str(WORKER_SCRIPT)], env=env,
                                        capture_output=True, text=True, timeout=20)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("Set TARVO_NODE_SHARED_KEY to a randomly generated "
                              "string with 32+ characters", result.stderr)
                self.assertFalse((self.work / "store").exists())

    def test_key_file_without_ffmpeg(self):
        key_file = self.work / "shared.key"
        key_file.write_text("\n  " + KEY + "  \r\n", encoding="utf-8")
        env = dict(self.env, TARVO_NODE_SHARED_KEY_FILE=str(key_file),
                   TARVO_IMAGE_WORKFLOW=str(WORKFLOWS / "sd15_image_workflow.json"),
                   TARVO_VIDEO_WORKFLOW=str(self.work / "missing.json"),
                   TARVO_NODE_NAME="Bangkok 1", TARVO_NODE_WORKERS="9",
                   PATH=str(self.work))
        process = WorkerProcess(env, self.work)
        self.addCleanup(process.stop)
        self.assertTrue(any("FFmpeg missing: video edit and slideshows disabled" in line
                            for line in process.lines), process.lines)
        response = process.request("GET", "/v1/health?from=test")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.json()["capabilities"], {
            "image": True, "video_ai": False, "video_edit": False,
            "video_slideshow": False, "node": "Bangkok 1", "max_jobs": 4})
        log = process.stop()
        self.assertIn('127.0.0.1 "GET /v1/health?from=test HTTP/1.1" 200', log)
        self.assertNotIn(KEY, log)
        self.assertTrue((self.work / "store").is_dir())

    def test_pool_size_is_clamped(self):
        for given, expected in [("0", 1), ("1", 1), ("3", 3), ("9", 4), ("many", 2)]:
            with self.subTest(given):
                config = worker.load_config({"TARVO_NODE_WORKERS": given})
                self.assertEqual(config.workers, expected)

    def test_configuration_defaults(self):
        config = worker.load_config({"TARVO_COMFY_URL": "http://127.0.0.1:8188/"})
        self.assertEqual((config.bind, config.port), ("127.0.0.1", 18782))
        self.assertEqual(config.comfy_url, "http://127.0.0.1:8188")
        self.assertEqual(config.ollama_url, "http://127.0.0.1:11434")
        self.assertEqual(config.base, pathlib.Path(os.path.abspath("tarvo-node-data")))
        self.assertEqual(config.prompt_models, ["qwen3:4b-instruct", "qwen3.5:4b",
                                                "qwen3.5:2b-q4_K_M", "qwen3.5:9b"])
        self.assertEqual(config.node_name, "Tarvo Node")
        self.assertEqual(config.shared_key, "")


class PortTest(unittest.TestCase):
    """A worker started again while its port is still held, as the previous
    worker's port can be for a while on Windows: it tries again for a bounded
    time (cut down here) and then gives up naming the port."""

    def test_bind_waits_for_a_held_port(self):
        cases = [
            # name, seconds until the holder lets go (None: never), bound
            ("let go after half a second", 0.5, 20.0),
            ("held past the bound", None, 0.5),
        ]
        for name, release, bound in cases:
            with self.subTest(name):
                holder = socket.socket()
                self.addCleanup(holder.close)
                holder.bind(("127.0.0.1", 0))
                holder.listen()
                port = holder.getsockname()[1]
                if release is not None:
                    timer = threading.Timer(release, holder.close)
                    timer.start()
                    self.addCleanup(timer.join, 10)
                    self.addCleanup(timer.cancel)
                started = time.monotonic()
                with mock.patch.multiple(worker, BIND_SECONDS=bound, BIND_PAUSE=0.05):
                    if release is not None:
                        server = worker.WorkerServer(("127.0.0.1", port))
                        server.server_close()
                        self.assertEqual(server.server_address[1], port)
                        self.assertGreaterEqual(time.monotonic() - started, release)
                        continue
                    with self.assertRaises(OSError) as caught:
                        worker.WorkerServer(("127.0.0.1", port))
                seconds = time.monotonic() - started
                self.assertEqual(caught.exception.errno, errno.EADDRINUSE)
                self.assertIn(f"127.0.0.1:{port}", str(caught.exception))
                self.assertGreaterEqual(seconds, bound)
                self.assertLess(seconds, bound + 5)


if __name__ == "__main__":
    unittest.main()
