"""Tests for the stand-in model server (tools/sandbox/model_server.py)."""

import datetime
import http.client
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "sandbox"
sys.path.insert(0, str(TOOLS))
import model_server  # noqa: E402

SERVER = None
ACCESS_DENIED = ("open C:\\Users\\x\\.ollama\\models\\blobs\\sha256-1234-partial:"
                 " Access is denied.")


def setUpModule():
    global SERVER
    SERVER = model_server.start(port=0)


def tearDownModule():
    if SERVER is not None:
        SERVER.close()


class Client:
    """One keep-alive connection, so tests also exercise connection reuse."""

    def __init__(self, server=None, timeout=5.0):
        server = server or SERVER
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port,
                                               timeout=timeout)

    def call(self, method, path, body=None, raw=None):
        headers = {}
        if body is not None or raw is not None:
            raw = raw if raw is not None else json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=raw, headers=headers)
        resp = self.conn.getresponse()
        return resp.status, resp.headers, resp.read()

    def json(self, method, path, body=None):
        status, headers, data = self.call(method, path, body)
        return status, json.loads(data) if data else None

    def stream(self, path, body):
        """Posts body; returns status, headers and the lines as they came:
        [(arrival time, parsed object, ended with a newline)]."""
        self.conn.request("POST", path, body=json.dumps(body).encode(),
                          headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        lines = []
        while True:
            line = resp.readline()
            if not line:
                break
            lines.append((time.monotonic(), json.loads(line),
                          line.endswith(b"\n")))
        return resp.status, resp.headers, lines

    def close(self):
        self.conn.close()


def request(method, path, body=None, server=None):
    client = Client(server)
    try:
        return client.json(method, path, body)
    finally:
        client.close()


def tags(server=None):
    status, answer = request("GET", "/api/tags", server=server)
    assert status == 200
    return answer["models"]


class ServerTestCase(unittest.TestCase):
    def setUp(self):
        SERVER.control(reset=True)
        self.client = Client()

    def tearDown(self):
        self.client.close()


class TagsTest(ServerTestCase):
    def test_empty_after_reset(self):
        self.assertEqual(tags(), [])

    def test_details_derived_from_the_name(self):
        cases = [
            # name, listed as, family, parameter size, quantization, size
            ("qwen3:4b-instruct", "qwen3:4b-instruct", "qwen3", "4.0B",
             "Q4_K_M", 2_500_000_000),
            ("llama3.2:1b", "llama3.2:1b", "llama3.2", "1.0B", "Q4_K_M",
             625_000_000),
            ("qwen3:8b-q8_0", "qwen3:8b-q8_0", "qwen3", "8.0B", "Q8_0", None),
            ("smollm:135m", "smollm:135m", "smollm", "135M", "Q4_K_M", None),
            ("registry.local:5000/team/phi3", "registry.local:5000/team/phi3:latest",
             "phi3", None, "Q4_K_M", None),
        ]
        SERVER.control(models={"set": [case[0] for case in cases]})
        listed = tags()
        self.assertEqual([entry["name"] for entry in listed],
                         [case[1] for case in cases])
        for entry, (_, name, family, params, quant, size) in zip(listed, cases):
            with self.subTest(name=name):
                self.assertEqual(entry["model"], name)
                details = entry["details"]
                self.assertEqual(details["family"], family)
                self.assertEqual(details["families"], [family])
                self.assertEqual(details["format"], "gguf")
                self.assertEqual(details["quantization_level"], quant)
                if params:
                    self.assertEqual(details["parameter_size"], params)
                if size:
                    self.assertEqual(entry["size"], size)
                self.assertIsInstance(entry["size"], int)
                self.assertRegex(entry["digest"], r"^[0-9a-f]{64}$")
                self.assertRegex(entry["modified_at"], r"^\d{4}-\d\d-\d\dT")
        # A bigger model or a wider quantization is a bigger download.
        sizes = {entry["name"]: entry["size"] for entry in listed}
        self.assertGreater(sizes["qwen3:8b-q8_0"], 2 * sizes["qwen3:4b-instruct"])

    def test_add_remove_keep_insertion_order(self):
        SERVER.control(models={"set": ["b:1b", "a:1b"]})
        SERVER.control(models={"add": ["c:1b", "b:1b"], "remove": ["a:1b"]})
        self.assertEqual([e["name"] for e in tags()], ["b:1b", "c:1b"])
        self.assertEqual(SERVER.state()["models"], ["b:1b", "c:1b"])

    def test_explicit_size_digest_details(self):
        details = {"family": "custom"}
        status, _ = self.client.json("POST", "/_control/models", {"set": [
            {"name": "odd:tag", "size": 7, "digest": "ab" * 32,
             "details": details}]})
        self.assertEqual(status, 200)
        [entry] = tags()
        self.assertEqual((entry["size"], entry["digest"], entry["details"]),
                         (7, "ab" * 32, details))

    def test_refused_control_changes_nothing(self):
        SERVER.control(models={"set": ["keep:1b"]})
        bad = [
            ("/_control/models", {"set": "not-a-list"}),
            ("/_control/models", {"add": [{"size": 3}]}),
            ("/_control/models", {"add": ["new:1b", ""]}),
            ("/_control/script", {"model": "keep:1b", "pull": {"fail_time": 1}}),
            ("/_control/script", {"model": "keep:1b", "pul": {}}),
            ("/_control/script", {"model": "keep:1b",
                                  "generate": {"status": "500"}}),
            ("/_control/latency", {"seconds": -1}),
            ("/_control", {"models": {"add": ["new:1b"]}, "bogus": 1}),
        ]
        for path, body in bad:
            with self.subTest(path=path, body=body):
                status, answer = self.client.json("POST", path, body)
                self.assertEqual(status, 400)
                self.assertIn("error", answer)
        state = SERVER.state()
        self.assertEqual((state["models"], state["scripts"], state["latency"]),
                         (["keep:1b"], {}, 0.0))
        with self.assertRaises(model_server.ControlError):
            SERVER.control(latency="slow")


class PullTest(ServerTestCase):
    NAME = "qwen3:4b-instruct"

    def pull(self, name=None, **extra):
        body = {"model": name or self.NAME, "stream": True, **extra}
        return self.client.stream("/api/pull", body)

    def test_stream_shape_and_installation(self):
        status, headers, lines = self.pull()
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/x-ndjson")
        self.assertTrue(all(newline for _, _, newline in lines))
        objects = [obj for _, obj, _ in lines]
        self.assertEqual(objects[0], {"status": "pulling manifest"})
        self.assertEqual([o["status"] for o in objects[-3:]],
                         ["verifying sha256 digest", "writing manifest",
                          "success"])
        progress = objects[1:-3]
        self.assertEqual(len(progress), model_server.DEFAULT_PROGRESS_LINES)
        completed = [p["completed"] for p in progress]
        self.assertEqual(completed, sorted(completed))
        self.assertLess(completed[0], progress[0]["total"])
        self.assertEqual(completed[-1], progress[-1]["total"])
        for line in progress:
            self.assertRegex(line["digest"], r"^sha256:[0-9a-f]{64}$")
            self.assertEqual(line["status"], "pulling " + line["digest"][7:19])
        [entry] = tags()
        self.assertEqual(entry["name"], self.NAME)
        self.assertEqual(entry["size"], progress[0]["total"])
        self.assertEqual(entry["details"]["parameter_size"], "4.0B")
        # The connection is still usable after a chunked stream.
        self.assertEqual(self.client.json("GET", "/api/tags")[0], 200)

    def test_untagged_name_installs_as_latest(self):
        self.pull("tinyllama")
        self.assertEqual([e["name"] for e in tags()], ["tinyllama:latest"])
        status, _ = self.client.json("POST", "/api/show", {"model": "tinyllama"})
        self.assertEqual(status, 200)

    def test_lines_are_sent_as_they_are_produced(self):
        delay = 0.08
        SERVER.control(script={"model": self.NAME, "pull": {
            "line_delay": delay, "progress_lines": 2}})
        _, _, lines = self.pull()
        self.assertEqual(len(lines), 1 + 2 + 3)
        gaps = [b[0] - a[0] for a, b in zip(lines, lines[1:])]
        self.assertTrue(all(gap >= delay * 0.8 for gap in gaps), gaps)

    def test_scripted_failures_count_down_per_attempt(self):
        SERVER.control(script={"model": self.NAME, "pull": {
            "fail_times": 2, "error": ACCESS_DENIED}})
        for attempt, remaining in ((1, 1), (2, 0)):
            with self.subTest(attempt=attempt):
                status, _, lines = self.pull()
                self.assertEqual(status, 200)
                objects = [obj for _, obj, _ in lines]
                self.assertEqual(objects[-1], {"error": ACCESS_DENIED})
                self.assertTrue(any("completed" in o for o in objects[:-1]))
                self.assertNotIn("success", [o.get("status") for o in objects])
                self.assertEqual(tags(), [])
                self.assertEqual(SERVER.state()["scripts"][self.NAME]["pull"]
                                 ["fail_times"], remaining)
        _, _, lines = self.pull()
        self.assertEqual(lines[-1][1], {"status": "success"})
        self.assertEqual(len(tags()), 1)

    def test_scripted_status(self):
        SERVER.control(script={"model": self.NAME, "pull": {
            "status": 500, "error": "registry unreachable"}})
        status, headers, data = self.client.call(
            "POST", "/api/pull", {"model": self.NAME, "stream": True})
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(data), {"error": "registry unreachable"})
        self.assertEqual(tags(), [])

    def test_success_without_installing(self):
        SERVER.control(script={"model": self.NAME, "pull": {
            "install": False, "progress_lines": 0}})
        _, _, lines = self.pull()
        self.assertEqual([obj["status"] for _, obj, _ in lines],
                         ["pulling manifest", "verifying sha256 digest",
                          "writing manifest", "success"])
        self.assertEqual(tags(), [])

    def test_without_streaming(self):
        status, answer = self.client.json("POST", "/api/pull",
                                          {"model": self.NAME, "stream": False})
        self.assertEqual((status, answer), (200, {"status": "success"}))
        self.assertEqual(len(tags()), 1)

    def test_null_clears_a_script_key(self):
        SERVER.control(script={"model": self.NAME,
                               "pull": {"error": "no", "progress_lines": 1}})
        SERVER.control(script={"model": self.NAME, "pull": {"error": None}})
        self.assertEqual(SERVER.state()["scripts"],
                         {self.NAME: {"pull": {"progress_lines": 1}}})
        _, _, lines = self.pull()
        self.assertEqual(lines[-1][1], {"status": "success"})
        SERVER.control(script={"model": self.NAME, "pull": None})
        self.assertEqual(SERVER.state()["scripts"], {})


class GenerateTest(ServerTestCase):
    NAME = "qwen3:4b-instruct"

    def setUp(self):
        super().setUp()
        SERVER.control(models={"set": [self.NAME]})

    def generate(self, **extra):
        body = {"model": self.NAME, "prompt": "Reply with TARVO_OK",
                "stream": False, "think": False,
                "options": {"num_predict": 16}, **extra}
        return self.client.call("POST", "/api/generate", body)

    def test_default_answer(self):
        status, headers, data = self.generate()
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("application/json"))
        answer = json.loads(data)
        self.assertEqual(answer["response"], "TARVO_OK")
        self.assertEqual((answer["model"], answer["done"], answer["done_reason"]),
                         (self.NAME, True, "stop"))
        for key in ("total_duration", "load_duration", "prompt_eval_count",
                    "prompt_eval_duration", "eval_count", "eval_duration"):
            self.assertIsInstance(answer[key], int, key)
            self.assertGreater(answer[key], 0, key)
        self.assertGreaterEqual(answer["total_duration"], answer["eval_duration"])
        self.assertEqual(SERVER.last_body("/api/generate")["options"],
                         {"num_predict": 16})

    def test_scripted_answers(self):
        cases = [
            # script, status, body check
            ({"response": "  \n\t "}, 200,
             lambda d: json.loads(d)["response"] == "  \n\t "),
            ({"response": "fine", "eval_count": 7}, 200,
             lambda d: json.loads(d)["eval_count"] == 7),
            ({"error": "model runner crashed"}, 200,
             lambda d: json.loads(d) == {"error": "model runner crashed"}),
            ({"status": 503, "raw": "<html>busy</html>"}, 503,
             lambda d: d == b"<html>busy</html>"),
            ({"status": 500, "error": "out of memory"}, 500,
             lambda d: json.loads(d) == {"error": "out of memory"}),
            ({"raw": "not json"}, 200, lambda d: d == b"not json"),
        ]
        for script, want_status, check in cases:
            with self.subTest(script=script):
                SERVER.control(reset=True, models={"set": [self.NAME]},
                               script={"model": self.NAME, "generate": script})
                status, _, data = self.generate()
                self.assertEqual(status, want_status)
                self.assertTrue(check(data), data)

    def test_failure_limited_by_fail_times(self):
        SERVER.control(script={"model": self.NAME, "generate": {
            "status": 500, "fail_times": 1}})
        self.assertEqual(self.generate()[0], 500)
        status, _, data = self.generate()
        self.assertEqual((status, json.loads(data)["response"]),
                         (200, "TARVO_OK"))

    def test_num_predict_cuts_the_answer(self):
        SERVER.control(script={"model": self.NAME, "generate": {
            "response": "one two three four"}})
        _, _, data = self.generate(options={"num_predict": 2})
        answer = json.loads(data)
        self.assertEqual((answer["response"], answer["done_reason"],
                          answer["eval_count"]), ("one two", "length", 2))

    def test_latency(self):
        SERVER.control(script={"model": self.NAME, "generate": {"latency": 0.2}})
        started = time.monotonic()
        self.assertEqual(self.generate()[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)

    def test_streaming_reassembles_the_answer(self):
        SERVER.control(script={"model": self.NAME, "generate": {
            "response": " a  b\nc "}})
        status, _, lines = self.client.stream("/api/generate", {
            "model": self.NAME, "prompt": "x", "stream": True})
        objects = [obj for _, obj, _ in lines]
        self.assertEqual(status, 200)
        self.assertEqual("".join(o["response"] for o in objects), " a  b\nc ")
        self.assertEqual([o["done"] for o in objects],
                         [False] * (len(objects) - 1) + [True])
        self.assertIn("eval_count", objects[-1])

    def test_unknown_model(self):
        status, answer = self.client.json("POST", "/api/generate",
                                          {"model": "x", "prompt": "hi"})
        self.assertEqual(status, 404)
        self.assertEqual(answer,
                         {"error": 'model "x" not found, try pulling it first'})


class ChatTest(ServerTestCase):
    NAME = "qwen3:4b-instruct"
    MESSAGES = [{"role": "system", "content": "Answer in English."},
                {"role": "user", "content": "แมว"}]

    def setUp(self):
        super().setUp()
        SERVER.control(models={"set": [self.NAME]})

    def chat(self, **extra):
        body = {"model": self.NAME, "messages": self.MESSAGES, "stream": False,
                "keep_alive": 0, **extra}
        return self.client.call("POST", "/api/chat", body)

    def test_answers(self):
        cases = [
            # script, status, body check
            ({}, 200, lambda d: json.loads(d)["message"] ==
             {"role": "assistant", "content": "TARVO_OK"}),
            ({"response": "<think>\nhmm\n</think>\na cat"}, 200,
             lambda d: json.loads(d)["message"]["content"] == "<think>\nhmm\n</think>\na cat"),
            ({"error": "model is loading"}, 200,
             lambda d: json.loads(d) == {"error": "model is loading"}),
            ({"status": 500, "error": "out of memory"}, 500,
             lambda d: json.loads(d) == {"error": "out of memory"}),
            ({"raw": "not json"}, 200, lambda d: d == b"not json"),
        ]
        for script, want_status, check in cases:
            with self.subTest(script=script):
                SERVER.control(reset=True, models={"set": [self.NAME]},
                               script={"model": self.NAME, "chat": script})
                status, _, data = self.chat()
                self.assertEqual(status, want_status)
                self.assertTrue(check(data), data)
        self.assertEqual(SERVER.last_body("/api/chat")["messages"], self.MESSAGES)

    def test_num_predict_and_streaming(self):
        SERVER.control(script={"model": self.NAME, "chat": {"response": "one two three "}})
        answer = json.loads(self.chat(options={"num_predict": 2})[2])
        self.assertEqual((answer["message"]["content"], answer["done_reason"]),
                         ("one two", "length"))
        status, _, lines = self.client.stream("/api/chat", {
            "model": self.NAME, "messages": self.MESSAGES})
        objects = [obj for _, obj, _ in lines]
        self.assertEqual("".join(o["message"]["content"] for o in objects),
                         "one two three ")
        self.assertTrue(objects[-1]["done"])

    def test_bad_requests(self):
        cases = [({"model": self.NAME, "messages": "hi"}, 400),
                 ({"model": "missing:1b", "messages": self.MESSAGES}, 404),
                 ({"messages": self.MESSAGES}, 400)]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(self.client.call("POST", "/api/chat", body)[0], want)


class LoadedModelsTest(ServerTestCase):
    """Models in memory, as Ollama keeps them: loaded by generate and chat
    for their keep_alive, listed by /api/ps, unloaded by keep_alive 0 with
    no prompt (or no messages)."""
    NAMES = ["qwen3:4b-instruct", "qwen3.5:2b-q4_K_M"]

    def setUp(self):
        super().setUp()
        SERVER.control(models={"set": self.NAMES})

    def ps(self):
        status, answer = self.client.json("GET", "/api/ps")
        self.assertEqual(status, 200)
        return answer["models"]

    def seconds_left(self, entry):
        expires = datetime.datetime.strptime(entry["expires_at"], "%Y-%m-%dT%H:%M:%S.%fZ")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        return (expires - now).total_seconds()

    def test_requests_load_their_model_for_its_keep_alive(self):
        name = self.NAMES[0]
        messages = [{"role": "user", "content": "hi"}]
        cases = [
            # path, body, status, done_reason, seconds it stays loaded (None: not loaded)
            ("/api/generate", {"prompt": "hi", "stream": False}, 200, "stop", 300),
            ("/api/chat", {"messages": messages, "stream": False}, 200, "stop", 300),
            ("/api/chat", {"messages": messages, "stream": False, "keep_alive": 0},
             200, "stop", None),
            ("/api/generate", {"prompt": "hi", "keep_alive": "10m", "stream": True},
             200, None, 600),
            ("/api/generate", {"keep_alive": 60}, 200, "load", 60),
            ("/api/chat", {"messages": [], "keep_alive": "1h30m"}, 200, "load", 5400),
            ("/api/generate", {"prompt": "hi", "keep_alive": "-1m", "stream": False},
             200, "stop", model_server.FOREVER_SECONDS),
            ("/api/generate", {"prompt": "hi", "keep_alive": "300"}, 400, None, None),
        ]
        for path, body, status, reason, seconds in cases:
            with self.subTest(path=path, body=body):
                SERVER.control(reset=True, models={"set": self.NAMES})
                got, _, data = self.client.call("POST", path, {"model": name, **body})
                self.assertEqual(got, status, data)
                if reason is not None:
                    self.assertEqual(json.loads(data)["done_reason"], reason)
                loaded = self.ps()
                if seconds is None:
                    self.assertEqual(loaded, [])
                    continue
                self.assertEqual([m["name"] for m in loaded], [name])
                entry = loaded[0]
                listed = next(m for m in tags() if m["name"] == name)
                self.assertEqual({k: entry[k] for k in ("model", "size", "digest", "details")},
                                 {k: listed[k] for k in ("model", "size", "digest", "details")})
                self.assertEqual(entry["size_vram"], listed["size"])
                self.assertAlmostEqual(self.seconds_left(entry), seconds, delta=seconds * 0.01 + 5)

    def test_unload_answers_as_ollama_does_and_is_recorded(self):
        first, second = self.NAMES
        for name in self.NAMES:
            self.client.call("POST", "/api/generate", {"model": name, "prompt": "p"})
        cases = [
            # path, body, the answer's empty field
            ("/api/generate", {"model": first, "keep_alive": 0}, {"response": ""}),
            ("/api/chat", {"model": second, "messages": [], "keep_alive": "0"},
             {"message": {"role": "assistant", "content": ""}}),
            # Not loaded any more: Ollama answers the same.
            ("/api/generate", {"model": first, "prompt": "", "keep_alive": 0},
             {"response": ""}),
        ]
        for path, body, empty in cases:
            with self.subTest(path=path, body=body):
                status, answer = self.client.json("POST", path, body)
                self.assertEqual(status, 200)
                self.assertEqual({k: answer[k] for k in ("model", "done", "done_reason", *empty)},
                                 {"model": body["model"], "done": True, "done_reason": "unload",
                                  **empty})
        self.assertEqual(self.ps(), [])
        self.assertEqual(SERVER.state()["unloads"], [first, second, first])
        self.assertEqual(self.client.json("POST", "/api/generate",
                                          {"model": "gone:1b", "keep_alive": 0})[0], 404)
        self.assertEqual(SERVER.requests()[-1]["body"], {"model": "gone:1b", "keep_alive": 0})
        self.client.json("POST", "/_control/requests/reset")
        self.assertEqual(SERVER.state()["unloads"], [])

    def test_the_latest_to_expire_is_listed_first_and_expired_models_leave(self):
        first, second = self.NAMES
        self.client.call("POST", "/api/generate",
                         {"model": first, "prompt": "p", "keep_alive": "300ms"})
        self.client.call("POST", "/api/generate", {"model": second, "prompt": "p"})
        self.assertEqual([m["name"] for m in self.ps()], [second, first])
        deadline = time.monotonic() + 5
        while len(self.ps()) > 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([m["name"] for m in self.ps()], [second])
        SERVER.control(reset=True)
        self.assertEqual((self.ps(), SERVER.state()["loaded"]), ([], []))

    def test_a_busy_model_leaves_when_its_request_ends(self):
        name = self.NAMES[0]
        SERVER.control(script={"model": name, "generate": {"latency": 0.5}})
        result = {}

        def generate():
            client = Client(timeout=10)
            try:
                result["status"] = client.call("POST", "/api/generate",
                                               {"model": name, "prompt": "p"})[0]
            finally:
                client.close()

        thread = threading.Thread(target=generate)
        thread.start()
        try:
            deadline = time.monotonic() + 5
            while not self.ps() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(self.client.json("POST", "/api/generate",
                                              {"model": name, "keep_alive": 0})[0], 200)
            # Ollama lets the request that holds the model finish first.
            self.assertEqual([m["name"] for m in self.ps()], [name])
        finally:
            thread.join(10)
        self.assertEqual(result, {"status": 200})
        self.assertEqual(self.ps(), [])


class ShowAndCopyTest(ServerTestCase):
    NAME = "qwen3:4b-instruct"

    def setUp(self):
        super().setUp()
        SERVER.control(models={"set": [self.NAME]})

    def test_show_default(self):
        status, answer = self.client.json("POST", "/api/show",
                                          {"model": self.NAME})
        self.assertEqual(status, 200)
        self.assertEqual(answer["model_info"], {
            "general.architecture": "qwen3", "qwen3.context_length": 40960,
            "general.parameter_count": 4_000_000_000})
        self.assertEqual(answer["details"], tags()[0]["details"])
        self.assertEqual(answer["capabilities"], ["completion"])
        for key in ("license", "modelfile", "parameters", "template"):
            self.assertEqual(answer[key], "")

    def test_show_scripted_model_info(self):
        info = {"general.architecture": "qwen3", "qwen3.context_length": "big",
                "llama.context_length": 1e30, "other.context_length": -1}
        SERVER.control(script={"model": self.NAME, "show": {"model_info": info}})
        status, answer = self.client.json("POST", "/api/show",
                                          {"model": self.NAME})
        self.assertEqual((status, answer["model_info"]), (200, info))

    def test_copy_lists_both_names_with_one_digest(self):
        status, headers, data = self.client.call(
            "POST", "/api/copy", {"source": self.NAME, "destination": "tarvo"})
        self.assertEqual((status, data), (200, b""))
        source, copied = tags()
        self.assertEqual((source["name"], copied["name"], copied["model"]),
                         (self.NAME, "tarvo:latest", "tarvo:latest"))
        for key in ("digest", "size", "details"):
            self.assertEqual(copied[key], source[key], key)

    def test_copy_scripted_failure(self):
        SERVER.control(script={"model": self.NAME, "copy": {"status": 500}})
        status, answer = self.client.json(
            "POST", "/api/copy", {"source": self.NAME, "destination": "tarvo"})
        self.assertEqual(status, 500)
        self.assertIn("error", answer)
        self.assertEqual(len(tags()), 1)

    def test_not_found(self):
        cases = [
            ("POST", "/api/show", {"model": "nope:1b"},
             {"error": 'model "nope:1b" not found'}),
            ("POST", "/api/copy", {"source": "nope", "destination": "y"},
             {"error": 'model "nope" not found'}),
            ("GET", "/api/nothing", None, None),
            ("GET", "/api/pull", None, None),
            ("POST", "/api/tags", {}, None),
            ("DELETE", "/api/tags", None, None),
        ]
        for method, path, body, want in cases:
            with self.subTest(method=method, path=path):
                status, _, data = self.client.call(method, path, body)
                self.assertEqual(status, 404)
                if want is not None:
                    self.assertEqual(json.loads(data), want)


class SwitchesAndLogTest(ServerTestCase):
    def test_keep_alive_requests_are_not_delayed(self):
        # Nagle's algorithm against delayed ACKs would cost about 40 ms each.
        SERVER.control(models={"set": ["a:1b"]})
        started = time.monotonic()
        for _ in range(20):
            self.assertEqual(self.client.call(
                "POST", "/api/generate", {"model": "a:1b", "prompt": "p"})[0], 200)
        self.assertLess(time.monotonic() - started, 0.4)

    def test_global_latency(self):
        status, _ = self.client.json("POST", "/_control/latency",
                                     {"seconds": 0.15})
        self.assertEqual(status, 200)
        started = time.monotonic()
        self.assertEqual(self.client.call("GET", "/api/tags")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.15)

    def hung_request(self, server):
        result = {}

        def run():
            client = Client(server, timeout=5)
            try:
                result["status"] = client.call("GET", "/api/tags")[0]
            except (OSError, http.client.HTTPException) as exc:
                result["error"] = exc
            finally:
                client.close()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        deadline = time.monotonic() + 2
        while not server.requests() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual([r["path"] for r in server.requests()], ["/api/tags"])
        return thread, result

    def test_hang_released_by_the_control_call(self):
        self.client.json("POST", "/_control/hang", {"on": True})
        thread, result = self.hung_request(SERVER)
        thread.join(0.2)
        self.assertTrue(thread.is_alive(), "answered while hanging")
        status, state = self.client.json("POST", "/_control/hang", {"on": False})
        self.assertEqual((status, state["hang"]), (200, False))
        thread.join(2)
        self.assertEqual(result, {"status": 200})

    def test_close_does_not_wait_for_a_hung_request(self):
        server = model_server.start(port=0)
        server.control(hang=True)
        thread, result = self.hung_request(server)
        started = time.monotonic()
        server.close()
        self.assertLess(time.monotonic() - started, 1.0)
        thread.join(2)
        self.assertIn("error", result)

    def test_requests_log(self):
        self.client.call("GET", "/api/tags")
        self.client.call("POST", "/api/show", raw=b"{broken")
        self.client.call("POST", "/api/generate",
                         {"model": "m", "options": {"num_predict": 3}})
        status, log = self.client.json("GET", "/_control/requests")
        self.assertEqual(status, 200)
        self.assertEqual(log, [
            {"method": "GET", "path": "/api/tags", "body": None},
            {"method": "POST", "path": "/api/show", "body": None},
            {"method": "POST", "path": "/api/generate",
             "body": {"model": "m", "options": {"num_predict": 3}}},
        ])
        self.assertEqual(SERVER.requests(), log)
        self.client.json("POST", "/_control/requests/reset")
        self.assertEqual(SERVER.requests(), [])

    def test_reset_restores_defaults(self):
        SERVER.control(models={"set": ["a:1b"]}, latency=0.01,
                       script={"model": "a:1b", "copy": {"status": 500}})
        self.client.call("GET", "/api/tags")
        status, state = self.client.json("POST", "/_control/reset")
        self.assertEqual(status, 200)
        self.assertEqual({key: state[key] for key in
                          ("models", "scripts", "latency", "hang", "last")},
                         {"models": [], "scripts": {}, "latency": 0.0,
                          "hang": False, "last": {}})
        self.assertEqual(SERVER.requests(), [])


class PersistenceTest(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="model-server-test-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_models_and_scripts_survive_a_restart(self):
        state_file = self.work / "state.json"
        first = model_server.start(port=0, state_file=state_file)
        try:
            first.control(models={"set": ["a:1b"]}, script={
                "model": "b:2b", "pull": {"fail_times": 2}})
            request("POST", "/api/pull", {"model": "b:2b", "stream": False},
                    server=first)
            request("POST", "/api/copy", {"source": "a:1b", "destination": "c"},
                    server=first)
            before = tags(first)
        finally:
            first.close()
        second = model_server.start(port=0, state_file=state_file)
        try:
            self.assertEqual(tags(second), before)
            self.assertEqual(second.state()["scripts"],
                             {"b:2b": {"pull": {"fail_times": 1}}})
        finally:
            second.close()
        self.assertEqual(sorted(os.listdir(self.work)), ["state.json"])

    def test_command_line(self):
        ports_file = self.work / "ports.json"
        state_file = self.work / "state.json"
        proc = subprocess.Popen(
            [sys.executable, str(TOOLS / "model_server.py"), "--port", "0",
             "--ports-file", str(ports_file), "--state", str(state_file),
             "--model", "qwen3:4b-instruct"],
            stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            port = json.loads(line)["port"]
            self.assertEqual(json.loads(ports_file.read_text()), {"port": port})
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/api/tags")
            listed = json.loads(conn.getresponse().read())["models"]
            conn.close()
            self.assertEqual([e["name"] for e in listed], ["qwen3:4b-instruct"])
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(5), 0)
            proc.stdout.close()
        self.assertFalse(ports_file.exists())
        saved = json.loads(state_file.read_text())
        self.assertEqual([m["name"] for m in saved["models"]],
                         ["qwen3:4b-instruct"])


if __name__ == "__main__":
    unittest.main()
