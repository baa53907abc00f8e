"""Job creation, the state and artifact routes, and the worker's limits under
abuse: slow clients, many connections, bodies it must not read."""
import base64
import hashlib
import json
import os
import pathlib
import shutil
import socket
import tempfile
import threading
import time
import unittest
from unittest import mock

from worker_support import (KEY, WORKFLOWS, WorkerFixture, WorkerProcess, comfyui_server,
                            new_id, path_without, raw_exchange, sha256, signed_headers,
                            worker)

PNG = bytes.fromhex("89504e470d0a1a0a") + b"rest of a picture"


def job(**fields):
    return {"id": new_id(), "kind": "image", "prompt": "a cat", **fields}


def b64(data):
    return base64.b64encode(data).decode()


class JobCreationTest(unittest.TestCase):
    def setUp(self):
        self.fixture = WorkerFixture()
        self.addCleanup(self.fixture.close)

    def test_bad_requests_create_nothing(self):
        missing_workflow = lambda: mock.patch.object(  # noqa: E731
            worker.CONFIG, "image_workflow", str(WORKFLOWS / "missing.json"))
        no_ffmpeg = lambda: path_without("ffmpeg")  # noqa: E731
        too_large = b64(bytes(worker.MAX_INPUT + 1))
        cases = [
            ("malformed JSON", b'{"id": ', None, "Invalid JSON: "),
            ("not UTF-8", b'{"id": "\xff"}', None, "Request body is not UTF-8 JSON"),
            ("not an object", b"[1, 2]", None, "Request body must be a JSON object"),
            ("no id", {"kind": "image"}, None, "Missing field: id"),
            ("upper-case id", job(id="A" * 32), None, "invalid job ID"),
            ("31 characters", job(id="a" * 31), None, "invalid job ID"),
            ("path in the id", job(id="../" + "a" * 29), None, "invalid job ID"),
            ("id not a string", job(id=12345), None, "invalid job ID"),
            ("id checked before kind", job(id="x", kind="sing"), None, "invalid job ID"),
            ("no kind", {"id": new_id()}, None, "Missing field: kind"),
            ("unknown kind", job(kind="audio"), None, "Unsupported job type"),
            ("kind before upload", job(kind="audio", input_base64="!!"), None,
             "Unsupported job type"),
            ("workflow missing", job(), missing_workflow, "Node does not support image"),
            ("FFmpeg missing", job(kind="video_edit", input_base64=b64(b"x"),
                                   input_ext=".mp4"), no_ffmpeg,
             "Node does not support video_edit"),
            ("not Base64", job(input_base64="not base64!", input_ext=".png"), None,
             "input_base64 is not valid Base64"),
            ("Base64 without padding", job(input_base64="YWJj ZA", input_ext=".png"), None,
             "input_base64 is not valid Base64"),
            ("upload over the limit", job(input_base64=too_large, input_ext=".png"), None,
             "Uploaded input too large"),
            ("edit without upload", job(kind="video_edit"), None,
             "This job requires uploaded video/image input"),
            ("slideshow with empty upload", job(kind="video_slideshow", input_base64=""),
             None, "This job requires uploaded video/image input"),
            ("unknown extension", job(input_base64=b64(PNG), input_ext=".exe"), None,
             "Invalid input file extension"),
            ("extension with a path", job(input_base64=b64(PNG), input_ext="/../x.png"),
             None, "Invalid input file extension"),
            ("edit of a picture", job(kind="video_edit", input_base64=b64(PNG),
                                      input_ext=".png"), None,
             "Upload a video for automatic editing"),
            ("slideshow of a video", job(kind="video_slideshow", input_base64=b64(b"v"),
                                         input_ext=".mp4"), None,
             "Upload an image to make a video"),
            ("trim_from not a number", job(trim_from="soon"), None,
             "trim_from must be a number"),
            ("trim_from not finite", job(trim_from="nan"), None,
             "trim_from must be a number"),
            ("duration not a number", job(duration=[15]), None,
             "duration must be a number"),
            ("prompt not text", job(prompt=5), None, "prompt must be a string"),
            ("portrait not a flag", job(portrait="yes"), None,
             "portrait must be true or false"),
        ]
        for name, body, context, text in cases:
            with self.subTest(name):
                raw = body if isinstance(body, bytes) else json.dumps(body).encode()
                if context is None:
                    response = self.fixture.request("POST", "/v1/jobs", raw)
                else:
                    with context():
                        response = self.fixture.request("POST", "/v1/jobs", raw)
                self.assertEqual(response.status, 400, response.body[:300])
                error = response.json()["error"]
                self.assertTrue(error.startswith(text), error)
                self.assertLessEqual(len(error), 200)
                self.assertEqual(self.fixture.folders(), [])

    def test_entry_is_stored_as_accepted(self):
        cases = [
            ("defaults", {}, {"prompt": "", "input_file": "", "portrait": True,
                              "trim_from": 0.0, "duration": 15}),
            ("numbers from text, fraction cut", {"trim_from": "2.5", "duration": 7.9,
                                                 "portrait": False, "prompt": "x" * 9000},
             {"prompt": "x" * 8000, "input_file": "", "portrait": False,
              "trim_from": 2.5, "duration": 7}),
            ("upload stored, extension lower-cased",
             {"input_base64": b64(PNG), "input_ext": ".PNG", "duration": "12"},
             {"prompt": "", "input_file": "input.png", "portrait": True,
              "trim_from": 0.0, "duration": 12}),
        ]
        for name, fields, expected in cases:
            with self.subTest(name):
                body = {"id": new_id(), "kind": "image", **fields}
                response = self.fixture.post_job(body)
                self.assertEqual(response.status, 202, response.body)
                self.assertEqual(response.json(), {"ok": True, "id": body["id"],
                                                   "state": "queued"})
                self.fixture.wait(body["id"])
                folder = self.fixture.folder(body["id"])
                entry = json.loads((folder / "entry.json").read_text(encoding="utf-8"))
                self.assertEqual(entry, {"kind": "image", **expected})
                if expected["input_file"]:
                    self.assertEqual((folder / "input.png").read_bytes(), PNG)
                self.assertFalse(any(name.endswith(".new") for name in os.listdir(folder)))

    def test_same_id_twice_runs_once(self):
        body = job()
        first = self.fixture.post_job(body)
        second = self.fixture.post_job(body)
        self.assertEqual(first.status, 202)
        self.assertEqual(second.status, 200)
        self.assertEqual(second.json()["id"], body["id"])
        self.assertIn(second.json()["state"], ("queued", "running", "done"))
        self.assertEqual(self.fixture.wait(body["id"])["state"], "done")
        third = self.fixture.post_job(body)
        self.assertEqual((third.status, third.json()),
                         (200, {"ok": True, "id": body["id"], "state": "done"}))
        graphs = [g for g in self.fixture.comfy.graphs()
                  if g["client_id"] == "tarvo-studio-" + body["id"]]
        self.assertEqual(len(graphs), 1)

    def test_same_id_at_once_runs_once(self):
        body = job()
        statuses = []
        barrier = threading.Barrier(4)

        def post():
            barrier.wait()
            statuses.append(self.fixture.post_job(body).status)

        threads = [threading.Thread(target=post) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        self.assertEqual(sorted(statuses), [200, 200, 200, 202])
        self.fixture.wait(body["id"])
        graphs = [g for g in self.fixture.comfy.graphs()
                  if g["client_id"] == "tarvo-studio-" + body["id"]]
        self.assertEqual(len(graphs), 1)
        self.assertEqual(self.fixture.folders(), [body["id"]])


    def test_new_jobs_wait_while_the_owner_uses_the_computer(self):
        # The first job is held between its first and second look at
        # ComfyUI, so the owner arrives while it runs.
        polling, released = threading.Event(), threading.Event()

        def held_sleep(seconds):
            polling.set()
            released.wait(60)

        self.fixture.comfy.script({"polls": 1})
        taken, waiting = job(), job()
        marker = self.fixture.base / worker.OWNER_PAUSED
        with mock.patch.object(worker, "_sleep", held_sleep):
            self.assertEqual(self.fixture.post_job(taken).status, 202)
            self.assertTrue(polling.wait(60))
            marker.touch()
            self.assertEqual(self.fixture.get("/v1/health").json()["running_jobs"], 1)

            refused = self.fixture.post_job(waiting)
            self.assertEqual(refused.status, 503)
            self.assertEqual(refused.headers["Retry-After"], str(worker.RETRY_SECONDS))
            self.assertTrue(refused.json()["owner_paused"])
            self.assertIn("owner", refused.json()["error"])
            self.assertEqual(self.fixture.folders(), sorted([taken["id"], worker.OWNER_PAUSED]))
            # What was taken stays taken: its repeat and its state are answered.
            again = self.fixture.post_job(taken)
            self.assertEqual((again.status, again.json()["state"]), (200, "running"))
            self.assertEqual(self.fixture.get("/v1/jobs/" + taken["id"]).status, 200)
            released.set()
            state = self.fixture.wait(taken["id"])
        self.assertEqual(state["state"], "done", state)
        artifact = self.fixture.get("/v1/artifacts/" + taken["id"])
        self.assertEqual((artifact.status, sha256(artifact.body)), (200, state["sha256"]))
        self.assertEqual(self.fixture.get("/v1/health").json()["running_jobs"], 0)

        marker.unlink()
        self.assertEqual(self.fixture.post_job(waiting).status, 202)
        self.assertEqual(self.fixture.wait(waiting["id"])["state"], "done")

class ContentLengthTest(unittest.TestCase):
    """Requests that must be answered from their headers alone, without the
    worker waiting for (or reading) a body."""

    def setUp(self):
        self.fixture = WorkerFixture()
        self.addCleanup(self.fixture.close)

    def _head(self, length_lines, stamp=None, signature=None, extra=b""):
        stamp = int(time.time()) if stamp is None else stamp
        signature = signature or "0" * 64
        return (b"POST /v1/jobs HTTP/1.1\r\nHost: node\r\n" + length_lines
                + f"X-Node-Timestamp: {stamp}\r\nX-Node-Signature: {signature}\r\n"
                .encode() + extra + b"\r\n")

    def test_answered_from_headers(self):
        limit = worker.MAX_BODY
        cases = [
            ("length 0", b"Content-Length: 0\r\n", {}, 413, "Payload too large"),
            ("length over the limit", f"Content-Length: {limit + 1}\r\n".encode(), {},
             413, "Payload too large"),
            ("length not a number", b"Content-Length: many\r\n", {}, 400,
             "Invalid Content-Length"),
            ("negative length", b"Content-Length: -5\r\n", {}, 400,
             "Invalid Content-Length"),
            ("no length", b"", {}, 400, "Invalid Content-Length"),
            ("chunked", b"Transfer-Encoding: chunked\r\n", {}, 400,
             "Invalid Content-Length"),
            ("two lengths", b"Content-Length: 5\r\nContent-Length: 6\r\n", {}, 400,
             "Invalid Content-Length"),
            ("stale timestamp, large body never sent",
             f"Content-Length: {limit}\r\n".encode(), {"stamp": int(time.time()) - 500},
             401, "Unauthorized"),
            ("signature of the wrong form, large body never sent",
             f"Content-Length: {limit}\r\n".encode(), {"signature": "ab" * 20}, 401,
             "Unauthorized"),
        ]
        for name, lines, options, status, text in cases:
            with self.subTest(name):
                received, seconds = raw_exchange(self.fixture.port,
                                                 self._head(lines, **options))
                head, _, body = received.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(f"HTTP/1.1 {status} ".encode()), received)
                self.assertIn(b"Connection: close", head)
                self.assertEqual(json.loads(body), {"error": text})
                self.assertLess(seconds, 5)
        self.assertEqual(self.fixture.folders(), [])

    def test_continue_only_after_header_checks(self):
        body = json.dumps(job()).encode()
        refused = self._head(f"Content-Length: {len(body)}\r\n".encode(),
                             stamp=int(time.time()) - 500, extra=b"Expect: 100-continue\r\n")
        received, _ = raw_exchange(self.fixture.port, refused)
        self.assertTrue(received.startswith(b"HTTP/1.1 401 "), received)
        self.assertNotIn(b"100 Continue", received)

        stamp = int(time.time())
        signature = worker.sign(KEY, stamp, "POST", "/v1/jobs", body)
        accepted = self._head(f"Content-Length: {len(body)}\r\n".encode(), stamp=stamp,
                              signature=signature, extra=b"Expect: 100-continue\r\n")
        with socket.create_connection(("127.0.0.1", self.fixture.port), timeout=10) as sock:
            sock.sendall(accepted)
            self.assertEqual(sock.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            answer = sock.recv(65536)
        self.assertTrue(answer.startswith(b"HTTP/1.1 202 "), answer)


class RoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = WorkerFixture()

    @classmethod
    def tearDownClass(cls):
        cls.fixture.close()

    def _job(self, state, files=None, raw_state=None):
        job_id = new_id()
        folder = self.fixture.folder(job_id)
        folder.mkdir()
        if raw_state is not None:
            (folder / "state.json").write_bytes(raw_state)
        elif state is not None:
            (folder / "state.json").write_text(json.dumps(
                {"id": job_id, "kind": "image", "updated_at": "x", **state}))
        for name, size in (files or {}).items():
            with open(folder / name, "wb") as handle:
                handle.truncate(size)
        return job_id

    def test_state_route(self):
        restarted = {"state": "error", "error": "Worker restarted; submit a new job"}
        cases = [
            ("done", {"state": "done", "filename": "result.png"}, None, 200,
             {"state": "done", "filename": "result.png"}),
            ("failed", {"state": "error", "error": "ComfyUI processing timeout"}, None,
             200, {"state": "error", "error": "ComfyUI processing timeout"}),
            ("queued before a restart", {"state": "queued"}, None, 200, restarted),
            ("running before a restart", {"state": "running", "engine_task_id": "p"},
             None, 200, dict(restarted, engine_task_id="p")),
            ("unreadable record", None, b"{not json", 404, {"error": "Not found"}),
            ("record not an object", None, b"[]", 404, {"error": "Not found"}),
            ("no record", None, None, 404, {"error": "Not found"}),
        ]
        for name, state, raw, status, expected in cases:
            with self.subTest(name):
                job_id = self._job(state, raw_state=raw)
                path = self.fixture.folder(job_id) / "state.json"
                before = path.read_bytes() if path.exists() else None
                response = self.fixture.get("/v1/jobs/" + job_id)
                self.assertEqual(response.status, status)
                answer = response.json()
                for key, value in expected.items():
                    self.assertEqual(answer.get(key), value)
                after = path.read_bytes() if path.exists() else None
                self.assertEqual(before, after)

    def test_job_finishing_while_its_state_is_read(self):
        job_id = self._job({"state": "running"})
        with worker.LOCK:
            worker.RUNNING.add(job_id)
        real = worker.read_json
        calls = []

        def read_then_finish(path):
            state = real(path)
            calls.append(path)
            if len(calls) == 1:
                # The job ends right after this read, as a pool thread would.
                worker.state_update(job_id, state="done", filename="result.png")
                with worker.LOCK:
                    worker.RUNNING.discard(job_id)
            return state

        with mock.patch.object(worker, "read_json", read_then_finish):
            answer = self.fixture.get("/v1/jobs/" + job_id).json()
        self.assertEqual(answer["state"], "done")
        self.assertNotIn("error", answer)

    def test_artifact_route(self):
        limit = worker.MAX_OUTPUT
        cases = [
            ("not done", {"state": "running"}, {}, 409, "Artifact not ready", None),
            ("failed", {"state": "error", "error": "x"}, {}, 409, "Artifact not ready",
             None),
            ("file missing", {"state": "done", "filename": "result.mp4"}, {}, 404,
             "Not found", None),
            ("name outside the folder", {"state": "done", "filename": "../x/result.mp4"},
             {}, 404, "Not found", None),
            ("state file as artifact", {"state": "done", "filename": "state.json"},
             {"state.json": 0}, 404, "Not found", None),
            ("one byte over the cap", {"state": "done", "filename": "result.mp4"},
             {"result.mp4": limit + 1}, 404, "Not found", None),
            ("exactly the cap", {"state": "done", "filename": "result.mp4"},
             {"result.mp4": limit}, 200, None, "video/mp4"),
            ("WebM", {"state": "done", "filename": "result.webm"}, {"result.webm": 10},
             200, None, "video/webm"),
            ("unknown type", {"state": "done", "filename": "result.gif"},
             {"result.gif": 10}, 200, None, "application/octet-stream"),
        ]
        for name, state, files, status, text, content_type in cases:
            with self.subTest(name):
                job_id = self._job(state, files)
                response = self.fixture.get("/v1/artifacts/" + job_id)
                self.assertEqual(response.status, status)
                if text is not None:
                    self.assertEqual(response.json(), {"error": text})
                    continue
                size = next(iter(files.values()))
                self.assertEqual(response.headers["Content-Type"], content_type)
                self.assertEqual(response.headers["Content-Length"], str(size))
                self.assertEqual(response.headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(response.headers["Cache-Control"], "no-store")
                self.assertEqual(len(response.body), size)
                self.assertEqual(response.body.count(0), size)

    def test_unknown_routes(self):
        cases = [
            ("GET", "/v1/jobs/" + "A" * 32, 404),
            ("GET", "/v1/jobs/../state.json", 404),
            ("GET", "/v1/artifacts/short", 404),
            ("GET", "/v1/artifacts/" + new_id(), 404),
            ("GET", "/v1/other", 404),
            ("GET", "/", 404),
            ("POST", "/v1/jobs/extra", 404),
        ]
        before = self.fixture.folders()
        for method, target, status in cases:
            with self.subTest(f"{method} {target}"):
                body = json.dumps(job()).encode() if method == "POST" else b""
                response = self.fixture.request(method, target, body)
                self.assertEqual((response.status, response.json()),
                                 (status, {"error": "Not found"}))
        self.assertEqual(self.fixture.folders(), before)


class AbuseTest(unittest.TestCase):
    """Limits that keep one client from holding the worker: each runs with a
    shortened limit so the test does not wait out the real one."""

    def _fixture(self, **limits):
        patches = [mock.patch.object(worker, name, value) for name, value in limits.items()]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)
        fixture = WorkerFixture()
        self.addCleanup(fixture.close)
        return fixture

    def test_slow_or_silent_clients_are_cut_off(self):
        fixture = self._fixture(HEADER_SECONDS=1.0, BODY_SECONDS=1.0)
        body = json.dumps(job()).encode()
        headers = signed_headers("POST", "/v1/jobs", body)
        post_head = (f"POST /v1/jobs HTTP/1.1\r\nContent-Length: {len(body)}\r\n"
                     f"X-Node-Timestamp: {headers['X-Node-Timestamp']}\r\n"
                     f"X-Node-Signature: {headers['X-Node-Signature']}\r\n\r\n").encode()
        cases = [
            ("silent after connecting", [], 0),
            ("header trickled byte by byte", [bytes([b]) for b in
                                              b"GET /v1/health HTTP/1.1\r\nX-Long: " + b"a" * 40], 0.1),
            ("body never finished", [post_head, body[:10]], 0),
        ]
        for name, pieces, gap in cases:
            with self.subTest(name):
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", fixture.port), timeout=10) as sock:
                    closed = False
                    for piece in pieces:
                        try:
                            sock.sendall(piece)
                        except OSError:
                            closed = True
                            break
                        time.sleep(gap)
                    while not closed:
                        try:
                            closed = sock.recv(4096) == b""
                        except ConnectionResetError:
                            closed = True
                seconds = time.monotonic() - started
                self.assertLess(seconds, 6)
        self.assertEqual(fixture.folders(), [])

    def test_connection_threads_are_bounded(self):
        fixture = self._fixture(MAX_CONNECTIONS=3)
        idle = [socket.create_connection(("127.0.0.1", fixture.port), timeout=10)
                for _ in range(3)]
        try:
            time.sleep(0.3)
            received, seconds = raw_exchange(fixture.port, b"")
            head, _, body = received.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 503 "), received)
            self.assertEqual(json.loads(body), {"error": "Server busy"})
            self.assertLess(seconds, 3)
        finally:
            for sock in idle:
                sock.close()
        deadline = time.monotonic() + 10
        while True:
            try:
                response = fixture.get("/v1/health")
                if response.status == 200:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "slots were not given back")
            time.sleep(0.1)

    def test_protocol_errors_answer_json(self):
        fixture = self._fixture()
        cases = [
            ("garbage request line", b"HELLO\r\n\r\n", 400),
            ("unsupported method", b"DELETE /v1/health HTTP/1.1\r\n\r\n", 501),
            ("GET with a body", b"GET /v1/health HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
             401),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                received, _ = raw_exchange(fixture.port, data)
                head, _, body = received.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(f"HTTP/1.1 {status} ".encode())
                                or head.startswith(f"HTTP/1.0 {status} ".encode()), received)
                self.assertIn("error", json.loads(body))
                self.assertIn(b"Connection: close", head)


class RestartAndStreamingTest(unittest.TestCase):
    """The worker as a child process, as the agent runs it."""

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-restart-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.comfy = comfyui_server.start(port=0)
        self.addCleanup(self.comfy.close)
        self.env = {"PATH": os.environ["PATH"], "TARVO_NODE_PORT": "0",
                    "TARVO_NODE_SHARED_KEY": KEY,
                    "TARVO_NODE_WORK_DIR": str(self.work / "store"),
                    "TARVO_COMFY_URL": self.comfy.url(),
                    "TARVO_OLLAMA_URL": "http://127.0.0.1:9",
                    "TARVO_IMAGE_WORKFLOW": str(WORKFLOWS / "sd15_image_workflow.json")}

    def start(self):
        process = WorkerProcess(self.env, self.work)
        self.addCleanup(process.stop)
        return process

    def test_restart_fails_unfinished_jobs(self):
        self.comfy.script({"result": "hang"})
        first = self.start()
        body = job()
        self.assertEqual(first.request("POST", "/v1/jobs", json.dumps(body).encode()).status,
                         202)
        target = "/v1/jobs/" + body["id"]
        deadline = time.monotonic() + 10
        while first.request("GET", target).json().get("engine_task_id") is None:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        self.assertEqual(first.request("GET", target).json()["state"], "running")
        first.stop()

        second = self.start()
        state_file = self.work / "store" / body["id"] / "state.json"
        before = state_file.read_bytes()
        answer = second.request("GET", target).json()
        self.assertEqual((answer["state"], answer["error"]),
                         ("error", "Worker restarted; submit a new job"))
        self.assertEqual(state_file.read_bytes(), before)
        again = second.request("POST", "/v1/jobs", json.dumps(body).encode())
        self.assertEqual((again.status, again.json()["state"]), (200, "running"))
        self.assertEqual(len(self.comfy.graphs()), 1)

    def test_large_artifact_is_streamed(self):
        job_id = new_id()
        folder = self.work / "store" / job_id
        folder.mkdir(parents=True)
        size = worker.MAX_OUTPUT
        block = os.urandom(1 << 20)
        digest = hashlib.sha256()
        with open(folder / "result.mp4", "wb") as handle:
            for _ in range(size >> 20):
                handle.write(block)
                digest.update(block)
        (folder / "state.json").write_text(json.dumps(
            {"id": job_id, "kind": "video_edit", "state": "done",
             "filename": "result.mp4", "size": size}))
        process = self.start()
        response = process.request("GET", "/v1/artifacts/" + job_id, timeout=120)
        self.assertEqual(response.status, 200)
        self.assertEqual(sha256(response.body), digest.hexdigest())
        # Far below the file's size: it went out in pieces.
        self.assertLess(process.peak_memory(), size // 2)


if __name__ == "__main__":
    unittest.main()
