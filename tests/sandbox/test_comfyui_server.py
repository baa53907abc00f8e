"""Tests for the stand-in ComfyUI server (tools/sandbox/comfyui_server.py)."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "sandbox"
sys.path.insert(0, str(TOOLS))
import comfyui_server  # noqa: E402

IMAGE_GRAPH = {"5": {"class_type": "EmptyLatentImage",
                     "inputs": {"width": 64, "height": 32, "batch_size": 1}},
               "9": {"class_type": "SaveImage", "inputs": {"images": ["8", 0]}}}
AUDIO_GRAPH = {"98": {"class_type": "EmptyAceStep1.5LatentAudio",
                      "inputs": {"seconds": 1.5, "batch_size": 1}},
               "106": {"class_type": "SaveAudio", "inputs": {"audio": ["18", 0]}}}


class ComfySandboxTest(unittest.TestCase):
    def setUp(self):
        self.server = comfyui_server.start(port=0)
        self.addCleanup(self.server.close)

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.server.url(path), data=data)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def queue(self, graph):
        status, body = self.call("/prompt", {"prompt": graph, "client_id": "c1"})
        return status, json.loads(body)

    def history(self, prompt_id):
        return json.loads(self.call("/history/" + prompt_id)[1]).get(prompt_id)

    def view(self, item):
        return self.call("/view?" + urllib.parse.urlencode(item))

    def test_generated_outputs(self):
        cases = [(IMAGE_GRAPH, "images", ".png", b"\x89PNG"),
                 (AUDIO_GRAPH, "audio", ".wav", b"RIFF")]
        for graph, key, ext, magic in cases:
            with self.subTest(key):
                status, answer = self.queue(graph)
                self.assertEqual(status, 200)
                entry = self.history(answer["prompt_id"])
                self.assertEqual(entry["status"]["status_str"], "success")
                self.assertTrue(entry["status"]["completed"])
                (node, output), = entry["outputs"].items()
                self.assertIn(node, graph)
                item = output[key][0]
                self.assertTrue(item["filename"].endswith(ext))
                status, data = self.view(item)
                self.assertEqual((status, data[:len(magic)]), (200, magic))
        self.assertEqual([g["prompt"] for g in self.server.graphs()],
                         [IMAGE_GRAPH, AUDIO_GRAPH])
        self.assertEqual({g["client_id"] for g in self.server.graphs()}, {"c1"})

    def test_scripted_outcomes(self):
        self.server.script({"polls": 2}, {"result": "error"}, {"result": "hang"},
                           {"result": "no_output"}, {"size": 1000})
        _, first = self.queue(IMAGE_GRAPH)
        self.assertIsNone(self.history(first["prompt_id"]))
        self.assertIsNone(self.history(first["prompt_id"]))
        self.assertTrue(self.history(first["prompt_id"])["status"]["completed"])
        _, failed = self.queue(IMAGE_GRAPH)
        self.assertEqual(self.history(failed["prompt_id"])["status"]["status_str"], "error")
        _, hung = self.queue(IMAGE_GRAPH)
        for _ in range(3):
            self.assertIsNone(self.history(hung["prompt_id"]))
        _, empty = self.queue(IMAGE_GRAPH)
        entry = self.history(empty["prompt_id"])
        self.assertEqual(entry["outputs"]["9"]["images"][0]["filename"], "preview.txt")
        _, sized = self.queue(IMAGE_GRAPH)
        item = self.history(sized["prompt_id"])["outputs"]["9"]["images"][0]
        status, data = self.view(item)
        self.assertEqual((status, len(data)), (200, 1000))
        self.assertEqual(data, bytes(i % 251 for i in range(1000)))

    def test_rejected_graph_has_no_prompt_id(self):
        self.server.script({"result": "reject"})
        status, answer = self.queue(IMAGE_GRAPH)
        self.assertEqual(status, 400)
        self.assertNotIn("prompt_id", answer)
        self.assertIn("node_errors", answer)
        self.assertEqual(len(self.server.graphs()), 1)

    def test_bad_scripts_are_refused(self):
        cases = [{"result": "maybe"}, {"polls": -1}, {"colour": "red"},
                 {"file": "/no/such/file"}, {"output": {"name": "x"}}]
        for outcome in cases:
            with self.subTest(outcome=outcome):
                with self.assertRaises(comfyui_server.ControlError):
                    self.server.script(outcome)
        status, _ = self.call("/_control", {"outcomes": [{"result": "maybe"}]})
        self.assertEqual(status, 400)
        self.assertEqual(self.server.state()["queued_outcomes"], [])

    def test_file_served_without_length(self):
        with tempfile.NamedTemporaryFile(suffix=".webm", delete=False) as handle:
            handle.write(b"\x1a\x45\xdf\xa3" + b"v" * 5000)
        self.addCleanup(os.unlink, handle.name)
        self.server.script({"file": handle.name, "content_length": False,
                            "output": {"filename": "clip.webm", "key": "videos"}})
        _, answer = self.queue({"47": {"class_type": "SaveWEBM", "inputs": {}}})
        item = self.history(answer["prompt_id"])["outputs"]["47"]["videos"][0]
        request = urllib.request.Request(self.server.url(
            "/view?" + urllib.parse.urlencode(item)))
        with urllib.request.urlopen(request, timeout=10) as response:
            self.assertIsNone(response.headers["Content-Length"])
            self.assertEqual(len(response.read()), 5004)

    def test_queue_lists_unfinished_prompts_until_their_history_is_read(self):
        def queue_ids():
            status, body = self.call("/queue")
            self.assertEqual(status, 200)
            answer = json.loads(body)
            return ([item[1] for item in answer["queue_running"]],
                    [item[1] for item in answer["queue_pending"]], answer)

        self.assertEqual(queue_ids()[:2], ([], []))
        self.server.script({"polls": 1}, {"result": "hang"}, {})
        ids = [self.queue(IMAGE_GRAPH)[1]["prompt_id"] for _ in range(3)]
        running, pending, answer = queue_ids()
        self.assertEqual((running, pending), (ids[:1], ids[1:]))
        number, prompt_id, graph, extra, outputs = answer["queue_running"][0]
        self.assertEqual((number, prompt_id, graph, extra, outputs),
                         (0, ids[0], IMAGE_GRAPH, {"client_id": "c1"}, ["9"]))
        self.assertIsNone(self.history(ids[0]))  # still running after one read
        self.assertEqual(queue_ids()[:2], (ids[:1], ids[1:]))
        self.assertIsNotNone(self.history(ids[0]))
        self.assertIsNotNone(self.history(ids[2]))
        # The hung prompt never leaves the queue.
        self.assertEqual(queue_ids()[:2], ([ids[1]], []))

    def test_free_is_recorded(self):
        cases = [
            # body sent, status, recorded
            ({"unload_models": True, "free_memory": True}, 200, True),
            ({}, 200, True),
            (None, 500, False),
        ]
        recorded = []
        for body, status, kept in cases:
            with self.subTest(body=body):
                data = b"" if body is None else json.dumps(body).encode()
                request = urllib.request.Request(self.server.url("/free"), data=data,
                                                 method="POST")
                try:
                    with urllib.request.urlopen(request, timeout=10) as response:
                        answer = (response.status, response.read())
                except urllib.error.HTTPError as error:
                    answer = (error.code, None)
                self.assertEqual(answer[0], status)
                if status == 200:
                    self.assertEqual(answer[1], b"")
                if kept:
                    recorded.append(body)
                self.assertEqual(self.server.frees(), recorded)
        self.assertEqual(json.loads(self.call("/_control/frees")[1]), recorded)
        self.assertEqual(self.server.state()["frees"], recorded)
        self.server.reset()
        self.assertEqual(self.server.frees(), [])

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as folder:
            ports = pathlib.Path(folder) / "ports.json"
            process = subprocess.Popen([sys.executable, str(TOOLS / "comfyui_server.py"),
                                        "--port", "0", "--ports-file", str(ports)],
                                       stdout=subprocess.PIPE, text=True)
            try:
                line = process.stdout.readline()
                port = json.loads(line)["port"]
                self.assertEqual(json.loads(ports.read_text())["port"], port)
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/history/x",
                                            timeout=10) as response:
                    self.assertEqual(json.loads(response.read()), {})
            finally:
                process.terminate()
                self.assertEqual(process.wait(timeout=10), 0)
                process.stdout.close()
            self.assertFalse(ports.exists())


if __name__ == "__main__":
    unittest.main()
