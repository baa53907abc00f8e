"""Tests for the stand-in bridge (tools/sandbox/bridge.py) and the
nss_wrapper helper that lets a child process reach it by its name."""

import hashlib
import http.client
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "sandbox"
sys.path.insert(0, str(TOOLS))
import bridge  # noqa: E402
import nss_hosts  # noqa: E402

SERVER = None
WORK = None
NODE = bridge.NODE_ID
TOKEN = "tok-" + "7" * 44
OTHER = "tarvo-node-other"
OTHER_TOKEN = "tok-" + "8" * 44

HEARTBEAT = {"models": ["qwen3:4b-instruct"], "model": "qwen3:4b-instruct",
             "accepting": True, "capacity": 1, "gpu": "not_detected",
             "vram_mb": 0, "video_capable": False}


def setUpModule():
    global SERVER, WORK
    WORK = pathlib.Path(tempfile.mkdtemp(prefix="bridge-test-"))
    SERVER = bridge.start(WORK / "certs")


def tearDownModule():
    if SERVER is not None:
        SERVER.close()
    shutil.rmtree(WORK, ignore_errors=True)


def path(endpoint, node_id=NODE):
    return f"/v1/nodes/{node_id}/{endpoint}"


class Client:
    """One keep-alive HTTPS connection that trusts the test CA."""

    def __init__(self, server=None, timeout=5.0):
        self.server = server or SERVER
        self.conn = http.client.HTTPSConnection(
            "127.0.0.1", self.server.port, context=self.server.ssl_context(),
            timeout=timeout)

    def call(self, method, target, body=None, headers=None):
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        if body is not None:
            headers.setdefault("Content-Type", "application/json")
        self.conn.request(method, target, body=body, headers=headers)
        resp = self.conn.getresponse()
        return resp.status, resp.headers, resp.read()

    def node(self, endpoint, body, token=TOKEN, node_id=NODE):
        """POSTs as the node does; returns the status and parsed answer."""
        headers = {"Authorization": "Bearer " + token,
                   "Accept": "application/json"}
        status, _, data = self.call("POST", path(endpoint, node_id), body,
                                    headers)
        return status, json.loads(data) if data else None

    def close(self):
        self.conn.close()


def chosen(answer):
    """The job id and lease a node takes from a claim answer: "job_id", else
    "id"; the top-level lease, else the one inside "job"."""
    job = answer["job"]
    return (job.get("job_id") or job.get("id"),
            answer.get("lease_id") or job.get("lease_id"))


def completion(job_id, lease_id, **changes):
    body = {"job_id": job_id, "lease_id": lease_id, "status": "completed",
            "result": "TARVO_OK", "output_tokens": 2,
            "duration_ns": 123456789}
    body.update(changes)
    return body


class BridgeTestCase(unittest.TestCase):
    def setUp(self):
        SERVER.reset()
        SERVER.register(TOKEN)
        SERVER.register(OTHER_TOKEN, node_id=OTHER)
        self.client = Client()
        self.addCleanup(self.client.close)

    def claim(self, token=TOKEN, node_id=NODE):
        status, answer = self.client.node("claim", {}, token, node_id)
        self.assertEqual(status, 200, answer)
        return answer


class AuthTest(BridgeTestCase):
    def test_token_and_route_checks(self):
        wrong = TOKEN[:-1] + "6"
        cases = [
            # method, path, Authorization (None: no header), status, error
            ("POST", path("claim"), "Bearer " + TOKEN, 200, None),
            ("POST", path("claim"), "bearer " + TOKEN, 200, None),
            ("POST", path("claim"), "Bearer " + wrong, 401, "invalid_token"),
            ("POST", path("claim"), "Bearer " + TOKEN[:-1], 401, "invalid_token"),
            ("POST", path("claim"), "Bearer " + OTHER_TOKEN, 401, "invalid_token"),
            # The digest the bridge keeps is not a credential.
            ("POST", path("claim"), "Bearer "
             + hashlib.sha256(TOKEN.encode()).hexdigest(), 401, "invalid_token"),
            # What a node with an empty token sends.
            ("POST", path("claim"), "Bearer ", 401, "missing_token"),
            ("POST", path("claim"), "Basic " + TOKEN, 401, "missing_token"),
            ("POST", path("claim"), None, 401, "missing_token"),
            ("POST", path("claim", "tarvo-node-999"), "Bearer " + TOKEN,
             404, "unknown_node"),
            ("GET", path("claim"), "Bearer " + TOKEN, 405, "method_not_allowed"),
            ("POST", path("status"), "Bearer " + TOKEN, 404, "not_found"),
        ]
        for method, target, auth, want_status, want_error in cases:
            with self.subTest(method=method, target=target, auth=auth):
                headers = {} if auth is None else {"Authorization": auth}
                status, headers, data = self.client.call(
                    method, target, {} if method == "POST" else None, headers)
                answer = json.loads(data)
                self.assertEqual(status, want_status, answer)
                if want_error is None:
                    self.assertEqual(answer, {"job": None})
                else:
                    self.assertEqual(answer, {"ok": False, "error": want_error})
                if status == 401:
                    self.assertEqual(headers["WWW-Authenticate"], "Bearer")
        # A refused node call leaves nothing behind.
        SERVER.enqueue(job_id="job-kept")
        for endpoint, body in (("heartbeat", HEARTBEAT), ("claim", {}),
                               ("complete", completion("job-kept", "x"))):
            self.assertEqual(self.client.node(endpoint, body, wrong)[0], 401)
        self.assertEqual((SERVER.heartbeats(), SERVER.completions(),
                          SERVER.jobs()[0]["state"]), ([], [], "queued"))
        # The log shows which token was used without keeping it.
        logged = SERVER.requests(path("claim"))[0]["headers"]["Authorization"]
        self.assertEqual(logged, "Bearer sha256:"
                         + hashlib.sha256(TOKEN.encode()).hexdigest())

    def test_registering_again_replaces_the_token(self):
        SERVER.register("tok-new-" + "9" * 40)
        self.assertEqual(self.client.node("claim", {})[0], 401)
        self.assertEqual(self.client.node("claim", {}, "tok-new-" + "9" * 40),
                         (200, {"job": None}))


class HeartbeatTest(BridgeTestCase):
    def test_stored_with_time_and_answered_204_on_request(self):
        sent = [dict(HEARTBEAT, vram_mb=8188), dict(HEARTBEAT, accepting=False)]
        self.assertEqual(self.client.node("heartbeat", sent[0]),
                         (200, {"ok": True}))
        SERVER.settings(heartbeat_no_content=True)
        status, headers, data = self.client.call(
            "POST", path("heartbeat"), sent[1],
            {"Authorization": "Bearer " + TOKEN})
        self.assertEqual((status, data, headers["Content-Length"]),
                         (204, b"", None))
        # Nothing stray after the 204 on the kept-alive connection.
        self.assertEqual(self.client.node("claim", {}), (200, {"job": None}))
        beats = SERVER.heartbeats(NODE)
        self.assertEqual([(b["body"], b["status"]) for b in beats],
                         [(sent[0], 200), (sent[1], 204)])
        self.assertLessEqual(beats[0]["received_at"], beats[1]["received_at"])
        self.assertAlmostEqual(beats[1]["received_at"], time.time(), delta=5)
        self.assertEqual(SERVER.query("nodes", node_id=NODE)[0]["heartbeats"], 2)

    def test_a_drifting_body_is_refused_and_kept(self):
        cases = [
            # raw body, error
            (json.dumps({k: v for k, v in HEARTBEAT.items() if k != "gpu"}),
             "invalid_heartbeat"),
            (json.dumps(dict(HEARTBEAT, logical_cpu=4)), "invalid_heartbeat"),
            (json.dumps(dict(HEARTBEAT, capacity="1")), "invalid_heartbeat"),
            (json.dumps(dict(HEARTBEAT, vram_mb=8188.0)), "invalid_heartbeat"),
            (json.dumps(dict(HEARTBEAT, models=[])), "invalid_heartbeat"),
            ("[]", "invalid_json"),
            ('{"models": [', "invalid_json"),
        ]
        for raw, error in cases:
            with self.subTest(raw=raw):
                status, answer = self.client.node("heartbeat", raw.encode())
                self.assertEqual((status, answer["error"]), (400, error))
        self.assertEqual([(b["raw"], b["status"]) for b in SERVER.heartbeats()],
                         [(raw, 400) for raw, _ in cases])


class JobsTest(BridgeTestCase):
    def test_claim_lease_and_complete(self):
        SERVER.enqueue(job_id="job-other", node_id=OTHER)
        SERVER.enqueue(job_id="job-a", prompt="first", priority=3)
        SERVER.enqueue(job_id="job-b")
        first = self.claim()
        lease = first["lease_id"]
        self.assertRegex(lease, r"^lease-[0-9a-f]{24}$")
        self.assertEqual(first["job"], {
            "id": "job-a", "job_id": "job-a", "model": "qwen3:4b-instruct",
            "data_class": "public", "prompt": "first", "priority": 3,
            "max_output_tokens": 64, "lease_id": lease})
        # A leased job is not handed out again; a job for another node is not
        # handed to this one.
        self.assertEqual(self.claim()["job"]["job_id"], "job-b")
        self.assertEqual(self.claim(), {"job": None})
        self.assertEqual(self.claim(OTHER_TOKEN, OTHER)["job"]["job_id"],
                         "job-other")

        # Compact, non-ASCII and with a replacement character, as a cut
        # result may carry: the raw bytes are kept exactly.
        raw = ('{"duration_ns":5,"job_id":"job-a","lease_id":"%s",'
               '"output_tokens":1,"result":"caf\u00e9 \ufffd",'
               '"status":"completed"}' % lease).encode()
        cases = [
            # node, body, status, error
            (NODE, completion("job-a", "lease-" + "0" * 24), 409, "lease_mismatch"),
            (OTHER, completion("job-a", lease), 409, "lease_mismatch"),
            (NODE, completion("job-zzz", lease), 409, "unknown_job"),
            (NODE, raw, 200, None),
            (NODE, completion("job-a", lease), 409, "already_completed"),
        ]
        for node_id, body, want_status, want_error in cases:
            with self.subTest(node_id=node_id, body=body):
                token = TOKEN if node_id == NODE else OTHER_TOKEN
                status, answer = self.client.node("complete", body, token, node_id)
                self.assertEqual((status, answer.get("error")),
                                 (want_status, want_error), answer)
        accepted = SERVER.completions(job_id="job-a")
        self.assertEqual([c["accepted"] for c in accepted],
                         [False, False, True, False])
        self.assertEqual(accepted[2]["raw_bytes"], raw)
        self.assertEqual(accepted[2]["body"]["result"], "caf\u00e9 \ufffd")
        self.assertEqual({j["job_id"]: j["state"] for j in SERVER.jobs()},
                         {"job-other": "leased", "job-a": "done",
                          "job-b": "leased"})

    def test_lease_expiry(self):
        SERVER.enqueue(job_id="job-a")
        first = self.claim()
        job = SERVER.jobs()[0]
        self.assertEqual(job["lease_expires_at"] - job["leased_at"], 120)
        SERVER.advance_clock(119)
        self.assertEqual(self.claim(), {"job": None})
        SERVER.advance_clock(2)
        # Handed out again with a new lease; the old one no longer counts.
        second = self.claim()
        self.assertEqual(second["job"]["job_id"], "job-a")
        self.assertNotEqual(second["lease_id"], first["lease_id"])
        self.assertEqual(self.client.node("complete", completion(
            "job-a", first["lease_id"]))[1]["error"], "lease_mismatch")
        # A lease that ran out is refused even when nobody claimed again.
        SERVER.settings(lease_seconds=5)
        SERVER.enqueue(job_id="job-b")
        third = self.claim()
        self.assertEqual(third["job"]["job_id"], "job-b")
        SERVER.advance_clock(5)
        self.assertEqual(self.client.node("complete", completion(
            "job-b", third["lease_id"]))[1]["error"], "lease_expired")
        # A lease keeps the length it was issued with.
        self.assertEqual(self.client.node("complete", completion(
            "job-a", second["lease_id"]))[0], 200)
        self.assertEqual([j["claims"] for j in SERVER.jobs()], [2, 1])

    def test_answer_shapes_a_node_completes_by_its_choice_rule(self):
        cases = [
            # queued fields, job keys expected in the answer, top-level lease
            # (True: the issued one)
            ({"job_id": "j1"}, {"id": "j1", "job_id": "j1", "lease_id": True},
             True),
            ({"job_id": "", "id": "j2", "lease_at": "top"},
             {"id": "j2", "job_id": "", "lease_id": ""}, True),
            ({"job_id": "j3", "lease_at": "job"}, {"lease_id": True}, ""),
            # A lease queued with the job is shown as given; the node takes
            # the top-level one.
            ({"job_id": "j4", "lease_id": "stale"}, {"lease_id": "stale"}, True),
            ({"job_id": "j5", "lease_at": "none"}, {"lease_id": ""}, ""),
            ({"job_id": "j6", "max_output_tokens": None, "data_class": "private",
              "prompt": ""},
             {"data_class": "private", "prompt": "", "max_output_tokens": None},
             True),
        ]
        for fields, want_job, want_top in cases:
            with self.subTest(fields=fields):
                queued = SERVER.enqueue(**fields)
                answer = self.claim()
                issued = SERVER.jobs()[-1]["lease_id"]
                job = answer["job"]
                for key, want in want_job.items():
                    self.assertEqual(job.get(key), issued if want is True
                                     else want, key)
                self.assertEqual(answer["lease_id"],
                                 issued if want_top is True else want_top)
                job_id, lease_id = chosen(answer)
                self.assertEqual(job_id, queued["job_id"])
                if not lease_id:
                    continue
                status, reply = self.client.node(
                    "complete", completion(job_id, lease_id))
                self.assertEqual((status, reply), (200, {"ok": True,
                                                         "job_id": job_id}))
                # The queued lease never completes the job.
                if "lease_id" in fields:
                    self.assertNotEqual(lease_id, fields["lease_id"])

    def test_refused_completions_are_kept_and_leave_the_lease(self):
        SERVER.enqueue(job_id="job-a")
        lease = self.claim()["lease_id"]
        cases = [
            (b'{"job_id": "job-a", "lease_id": ', "invalid_json"),
            (json.dumps(completion("job-a", lease, status="failed")).encode(),
             "invalid_request"),
            (json.dumps(completion("job-a", lease, output_tokens="2")).encode(),
             "invalid_request"),
            (json.dumps(completion("job-a", lease, model="x")).encode(),
             "invalid_request"),
        ]
        for raw, error in cases:
            with self.subTest(raw=raw):
                status, answer = self.client.node("complete", raw)
                self.assertEqual((status, answer["error"]), (400, error))
        self.assertEqual(self.client.node("complete",
                                          completion("job-a", lease))[0], 200)
        self.assertEqual([c["raw_bytes"] for c in SERVER.completions()][:-1],
                         [raw for raw, _ in cases])


class FaultTest(BridgeTestCase):
    def call_in_thread(self, server, endpoint, body):
        result = {}

        def run():
            client = Client(server)
            started = time.monotonic()
            try:
                result["answer"] = client.call(
                    "POST", path(endpoint), body,
                    {"Authorization": "Bearer " + TOKEN})
            except (OSError, http.client.HTTPException) as exc:
                result["error"] = exc
            finally:
                result["seconds"] = time.monotonic() - started
                client.close()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        deadline = time.monotonic() + 3
        while not server.requests(path(endpoint)) and time.monotonic() < deadline:
            time.sleep(0.01)
        return thread, result

    def test_each_switch(self):
        def status_json(status, want):
            return lambda r: (r["answer"][0] == status
                              and json.loads(r["answer"][2]) == want)

        def not_json(r):
            try:
                json.loads(r["answer"][2])
            except ValueError:
                return r["answer"][0] == 200
            return False

        cases = [
            # fault, reaches the bridge's logic, check of the outcome
            ({"delay": 0.2}, True,
             lambda r: r["answer"][0] == 200 and r["seconds"] >= 0.2),
            ({"hang": True}, True, lambda r: r["answer"][0] == 200),
            ({"status": 503}, False,
             status_json(503, {"ok": False, "error": "injected_fault"})),
            ({"status": 502, "body": {"error": "bridge_down"}}, False,
             status_json(502, {"error": "bridge_down"})),
            ({"body": "<html>proxy</html>", "content_type": "text/html"}, False,
             lambda r: r["answer"][2] == b"<html>proxy</html>"
             and r["answer"][1]["Content-Type"] == "text/html"),
            ({"redirect": "https://elsewhere.example/claim"}, False,
             lambda r: r["answer"][0] == 302 and r["answer"][1]["Location"]
             == "https://elsewhere.example/claim"),
            ({"oversize": 1 << 20}, False,
             lambda r: len(r["answer"][2]) == 1 << 20
             and isinstance(json.loads(r["answer"][2]), dict)),
            ({"malformed": True}, False, not_json),
            ({"drop": True}, False,
             lambda r: isinstance(r.get("error"), (http.client.RemoteDisconnected,
                                                   ConnectionError))),
        ]
        for spec, reaches, check in cases:
            with self.subTest(spec=spec):
                SERVER.reset()
                SERVER.register(TOKEN)
                SERVER.enqueue(job_id="job-a")
                fault = SERVER.fault("claim", times=1, **spec)
                thread, result = self.call_in_thread(SERVER, "claim", {})
                if spec.get("hang"):
                    thread.join(0.2)
                    self.assertTrue(thread.is_alive(), "answered while held")
                    self.client.call("POST", "/_control/release", {})
                thread.join(5)
                self.assertTrue(check(result), result)
                self.assertEqual(SERVER.jobs()[0]["claims"], int(reaches))
                [entry] = SERVER.requests()
                self.assertEqual(entry["fault"], fault["id"])
                self.assertEqual(entry["status"], result["answer"][0]
                                 if "answer" in result else None)
                # One-shot: the next claim is the bridge's own answer.
                answer = self.claim()
                self.assertEqual(answer["job"] is None, reaches)

    def test_paths_name_an_endpoint_a_node_or_everything(self):
        for spec in ({"path": "heartbeat", "status": 500},
                     {"path": path("claim", OTHER), "status": 501}):
            SERVER.control("faults", **spec)
        cases = [
            # node, endpoint, body, status
            (NODE, "heartbeat", HEARTBEAT, 500),
            (OTHER, "heartbeat", HEARTBEAT, 500),
            (NODE, "claim", {}, 200),
            (OTHER, "claim", {}, 501),
            (NODE, "complete", {}, 400),
        ]
        for node_id, endpoint, body, want in cases:
            with self.subTest(node_id=node_id, endpoint=endpoint):
                token = TOKEN if node_id == NODE else OTHER_TOKEN
                status, _ = self.client.node(endpoint, body, token, node_id)
                self.assertEqual(status, want)
        self.assertEqual([f["hits"] for f in SERVER.query("faults")], [2, 1])
        SERVER.control("faults/clear", id=SERVER.query("faults")[0]["id"])
        self.assertEqual(self.client.node("heartbeat", HEARTBEAT)[0], 200)
        SERVER.fault("*", status=503)
        self.assertEqual(self.client.node("complete", {})[0], 503)
        self.assertEqual(self.client.call("POST", "/elsewhere", {})[0], 503)
        # The control surface is never faulted.
        self.assertEqual(self.client.call("GET", "/_control/faults")[0], 200)

    def test_close_ends_held_and_idle_connections(self):
        server = bridge.start(WORK / "certs")
        idle = Client(server)
        server.register(TOKEN)
        self.assertEqual(idle.node("claim", {})[0], 200)
        server.control("requests/reset")
        server.fault("claim", hang=True)
        thread, result = self.call_in_thread(server, "claim", {})
        started = time.monotonic()
        server.close()
        self.assertLess(time.monotonic() - started, 1.0)
        thread.join(2)
        self.assertIn("error", result)
        sock = idle.conn.sock
        sock.settimeout(1)
        try:
            self.assertEqual(sock.recv(1), b"")
        except TimeoutError:
            self.fail("the idle connection was left open")
        except (ssl.SSLError, ConnectionError):
            pass
        idle.close()


class ControlTest(BridgeTestCase):
    def test_refusals_change_nothing(self):
        SERVER.enqueue(job_id="job-a")
        cases = [
            # method, route, body, status
            ("POST", "nodes", {"node_id": NODE}, 400),
            ("POST", "nodes", {"node_id": "a/b", "token": TOKEN}, 400),
            ("POST", "jobs", {"job_id": "job-a"}, 409),
            ("POST", "jobs", {"lease_at": "middle"}, 400),
            ("POST", "settings", {"lease_seconds": -1}, 400),
            ("POST", "settings", {"heartbeat_no_content": 1}, 400),
            ("POST", "settings", {"lease": 5}, 400),
            ("POST", "faults", {"path": "claims", "status": 500}, 400),
            ("POST", "faults", {"path": "claim"}, 400),
            ("POST", "faults", {"path": "claim", "drop": True,
                                "malformed": True}, 400),
            ("GET", "nothing", None, 404),
        ]
        for method, route, body, want in cases:
            with self.subTest(route=route, body=body):
                status, _, data = self.client.call(method, "/_control/" + route,
                                                   body)
                self.assertEqual(status, want, data)
                self.assertIn("error", json.loads(data))
        self.assertEqual((SERVER.query("faults"), len(SERVER.jobs()),
                          SERVER.settings()), ([], 1, bridge.DEFAULT_SETTINGS))
        self.assertEqual([n["node_id"] for n in SERVER.query("nodes")],
                         [NODE, OTHER])
        # Control calls are not node traffic.
        self.assertEqual(SERVER.requests(), [])


class NameResolutionTest(BridgeTestCase):
    def test_curl_reaches_the_bridge_by_its_name(self):
        """The name resolves through nss_wrapper and the certificate is
        checked for it: together, what a node needs of a sandbox bridge."""
        curl = shutil.which("curl")
        if curl is None:
            self.skipTest("curl is not installed")
        try:
            extra = nss_hosts.environment(WORK / "nss")
        except nss_hosts.Unavailable as exc:
            self.skipTest(str(exc))
        env = {k: v for k, v in os.environ.items()
               if k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        env.update(extra)
        SERVER.enqueue(job_id="job-by-name")
        url = SERVER.bridge_url + path("claim")
        cases = [
            # trust, curl's exit code
            (["--cacert", SERVER.ca_file], 0),
            # The system's trust store does not know the test CA.
            ([], 60),
        ]
        for trust, want in cases:
            with self.subTest(trust=trust):
                done = subprocess.run(
                    [curl, "-sS", *trust, "-X", "POST", "--data", "{}",
                     "-H", "Authorization: Bearer " + TOKEN,
                     "-H", "Content-Type: application/json",
                     "-w", "\n%{http_code} %{remote_ip}", url],
                    capture_output=True, text=True, timeout=30, env=env)
                self.assertEqual(done.returncode, want, done.stderr)
                if want == 0:
                    body, _, outcome = done.stdout.rpartition("\n")
                    self.assertEqual(outcome, "200 127.0.0.1")
                    self.assertEqual(json.loads(body)["job"]["job_id"],
                                     "job-by-name")
        [entry] = SERVER.requests(path("claim"))
        self.assertEqual(entry["headers"]["Host"],
                         f"bridge.sandbox.ts.net:{SERVER.port}")


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="bridge-cli-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def run_bridge(self, ports_file, db):
        proc = subprocess.Popen(
            [sys.executable, str(TOOLS / "bridge.py"), "--certs",
             str(WORK / "certs"), "--port", "0", "--ports-file", str(ports_file),
             "--db", str(db)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        announced = json.loads(proc.stdout.readline())
        self.assertEqual(json.loads(ports_file.read_text()), announced)
        return proc, announced

    def stop(self, proc, ports_file):
        proc.terminate()
        _, errors = proc.communicate(timeout=5)
        self.assertEqual(proc.returncode, 0, errors)
        self.assertFalse(ports_file.exists())

    def test_ports_file_and_state_across_a_restart(self):
        ports_file, db = self.work / "ports.json", self.work / "bridge.db"
        proc, announced = self.run_bridge(ports_file, db)
        port = announced["port"]
        self.assertEqual(announced["bridge_url"],
                         f"https://bridge.sandbox.ts.net:{port}")
        context = ssl.create_default_context(cafile=announced["ca_file"])

        def call(method, target, body, token=None):
            conn = http.client.HTTPSConnection("localhost", port,
                                               context=context, timeout=5)
            headers = {"Authorization": "Bearer " + token} if token else {}
            conn.request(method, target, body=json.dumps(body), headers=headers)
            resp = conn.getresponse()
            answer = json.loads(resp.read())
            conn.close()
            return resp.status, answer

        call("POST", "/_control/nodes", {"token": TOKEN})
        call("POST", "/_control/jobs", {"job_id": "job-a"})
        call("POST", "/_control/settings", {"lease_seconds": 30})
        self.stop(proc, ports_file)

        proc, announced = self.run_bridge(ports_file, db)
        port = announced["port"]
        status, answer = call("POST", path("claim"), {}, TOKEN)
        self.assertEqual((status, answer["job"]["job_id"]), (200, "job-a"))
        status, answer = call("GET", "/_control/jobs", None)
        self.assertEqual(answer[0]["lease_expires_at"] - answer[0]["leased_at"],
                         30)
        self.stop(proc, ports_file)
        stored = b"".join(p.read_bytes() for p in self.work.iterdir())
        self.assertIn(b"job-a", stored)
        self.assertNotIn(TOKEN.encode(), stored)


if __name__ == "__main__":
    unittest.main()
