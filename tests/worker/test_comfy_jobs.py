"""Image and AI-video jobs end to end against the sandbox ComfyUI: the filled
templates it receives, every way a run can fail, the time-out under an
accelerated clock, the artifact cap during download and the WebM
conversion by the real FFmpeg."""
import json
import os
import struct
import threading
import unittest
from unittest import mock

from worker_support import (WORKFLOWS, WorkerFixture, new_id, path_without, probe,
                            require_ffmpeg, sha256, streams, worker)

MODEL = "qwen3:4b-instruct"
ENHANCED = "a ginger cat on a sofa, soft window light, 50mm, highly detailed"


def _strings(value):
    if isinstance(value, dict):
        for item in value.values():
            yield from _strings(item)
    elif isinstance(value, list):
        for item in value:
            yield from _strings(item)
    elif isinstance(value, str):
        yield value


def _png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


class _Deferred:
    """Stands in for the pool: keeps submitted jobs for the test to run."""

    def __init__(self):
        self.jobs = []

    def submit(self, function, *args):
        self.jobs.append((function, args))

    def shutdown(self, **kwargs):
        pass


class ComfyJobsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = WorkerFixture(models=[MODEL])
        cls.fixture.ollama.control(script={"model": MODEL, "chat": {"response": ENHANCED}})

    @classmethod
    def tearDownClass(cls):
        cls.fixture.close()

    def _graph(self, job_id):
        graphs = [g for g in self.fixture.comfy.graphs()
                  if g["client_id"] == "tarvo-studio-" + job_id]
        self.assertEqual(len(graphs), 1)
        return graphs[0]

    def test_image_jobs_fill_the_templates(self):
        cases = [
            ("professional, portrait", "dreamshaper8_image_workflow.json", True,
             {"5": (432, 768), "12": (1080, 1920)}, (1080, 1920)),
            ("professional, landscape", "dreamshaper8_image_workflow.json", False,
             {"5": (768, 432), "12": (1920, 1080)}, (1920, 1080)),
            ("Stable Diffusion 1.5 ignores the frame", "sd15_image_workflow.json", False,
             {"5": (512, 512)}, (512, 512)),
        ]
        for name, template, portrait, sizes, picture in cases:
            with self.subTest(name), mock.patch.object(
                    worker.CONFIG, "image_workflow", str(WORKFLOWS / template)):
                job_id = new_id()
                state = self.fixture.run("image", job_id=job_id, prompt="  แมวส้มบนโซฟา ",
                                         portrait=portrait)
                self.assertEqual(state["state"], "done", state)
                graph = self._graph(job_id)
                nodes = graph["prompt"]
                for node, (width, height) in sizes.items():
                    self.assertEqual((nodes[node]["inputs"]["width"],
                                      nodes[node]["inputs"]["height"]), (width, height))
                seeds = [n["inputs"]["seed"] for n in nodes.values()
                         if n["class_type"] == "KSampler"]
                self.assertTrue(all(isinstance(s, int) and 0 <= s <= 2 ** 31 - 2
                                    for s in seeds), seeds)
                self.assertEqual(len(set(seeds)), 1)
                self.assertEqual(nodes["6"]["inputs"]["text"], ENHANCED)
                negative = nodes["7"]["inputs"]["text"]
                self.assertEqual(negative, "" if "sd15" in template else worker.IMAGE_NEGATIVE)
                self.assertFalse([s for s in _strings(nodes) if s.startswith("__TARVO_")])

                self.assertEqual(state["engine_prompt"], ENHANCED)
                self.assertEqual(state["engine_task_id"], graph["prompt_id"])
                self.assertEqual(state["filename"], "result.png")
                artifact = self.fixture.get("/v1/artifacts/" + job_id)
                self.assertEqual(artifact.headers["Content-Type"], "image/png")
                self.assertEqual(len(artifact.body), state["size"])
                self.assertEqual(sha256(artifact.body), state["sha256"])
                self.assertEqual(_png_size(artifact.body), picture)
        chat = self.fixture.ollama.last_body("/api/chat")
        self.assertEqual(chat["messages"][1]["content"], "แมวส้มบนโซฟา")

    def test_video_ai_webm_becomes_mp4(self):
        require_ffmpeg()
        for portrait, latent, frame in [(True, (480, 832), (1080, 1920)),
                                        (False, (832, 480), (1920, 1080))]:
            with self.subTest(portrait=portrait):
                job_id = new_id()
                state = self.fixture.run("video_ai", job_id=job_id, prompt="a drone shot",
                                         portrait=portrait)
                self.assertEqual(state["state"], "done", state)
                nodes = self._graph(job_id)["prompt"]
                self.assertEqual((nodes["40"]["inputs"]["width"],
                                  nodes["40"]["inputs"]["height"]), latent)
                self.assertEqual(nodes["6"]["inputs"]["text"], ENHANCED)
                self.assertEqual(state["filename"], "result.mp4")
                folder = self.fixture.folder(job_id)
                self.assertFalse((folder / "result.webm").exists())
                video = streams(probe(folder / "result.mp4"), "video")[0]
                self.assertEqual((video["width"], video["height"]), frame)
                self.assertEqual((video["codec_name"], video["pix_fmt"]), ("h264", "yuv420p"))
                self.assertIn(video.get("sample_aspect_ratio", "1:1"), ("1:1", "0:1"))
                artifact = self.fixture.get("/v1/artifacts/" + job_id)
                self.assertEqual(artifact.headers["Content-Type"], "video/mp4")

    def test_video_ai_without_ffmpeg_keeps_webm(self):
        with path_without("ffmpeg", "ffprobe"):
            state = self.fixture.run("video_ai", prompt="waves")
        self.assertEqual((state["state"], state["filename"]), ("done", "result.webm"))
        artifact = self.fixture.get("/v1/artifacts/" + state["id"])
        self.assertEqual(artifact.headers["Content-Type"], "video/webm")
        self.assertEqual(artifact.body[:4], b"\x1a\x45\xdf\xa3")

    def test_failures(self):
        cap = worker.MAX_OUTPUT
        cases = [
            ("workflow refused", "image", {"result": "reject"},
             "ComfyUI rejected workflow: ", ["prompt_outputs_failed_validation"]),
            ("run failed", "image", {"result": "error"}, "ComfyUI workflow failed: ",
             ["CUDA out of memory", "execution_error"]),
            ("run not completed", "video_ai", {"result": "incomplete"},
             "ComfyUI workflow failed: ", ["execution_interrupted"]),
            ("no matching output", "image", {"result": "no_output"},
             "Workflow finished but no matching SaveImage/SaveVideo output found", []),
            ("output of another type", "video_ai",
             {"output": {"key": "images", "filename": "clip.gif"}},
             "Workflow finished but no matching SaveImage/SaveVideo output found", []),
            ("declared oversize", "image", {"size": cap + 1},
             "ComfyUI output exceeds maximum artifact size", []),
            ("oversize found while downloading", "image",
             {"size": cap + 1, "content_length": False},
             "ComfyUI output exceeds maximum artifact size", []),
            ("output in a subfolder", "image",
             {"output": {"filename": "pic.png", "subfolder": "day 1", "type": "temp"},
              "size": 10}, None, []),
        ]
        for name, kind, outcome, text, contains in cases:
            with self.subTest(name):
                self.fixture.comfy.script(outcome)
                state = self.fixture.run(kind, prompt="")
                if text is None:
                    # Fetched by its subfolder and type, which the sandbox
                    # needs to find it.
                    self.assertEqual((state["state"], state["size"]), ("done", 10), state)
                    continue
                self.assertEqual(state["state"], "error", state)
                self.assertTrue(state["error"].startswith(text), state["error"])
                self.assertLessEqual(len(state["error"]), 300)
                for piece in contains:
                    self.assertIn(piece, state["error"])
                for secret in ("Users", "execution.py", "traceback", "current_inputs"):
                    self.assertNotIn(secret, state["error"])
                leftovers = [n for n in os.listdir(self.fixture.folder(state["id"]))
                             if n.startswith("result")]
                self.assertEqual(leftovers, [])

    def test_output_at_the_cap_is_kept(self):
        self.fixture.comfy.script({"size": worker.MAX_OUTPUT, "content_length": False})
        state = self.fixture.run("image", prompt="")
        self.assertEqual((state["state"], state["size"]), ("done", worker.MAX_OUTPUT))

    def test_success_after_polls(self):
        self.fixture.comfy.script({"polls": 3})
        with mock.patch.object(worker, "_sleep", lambda seconds: None):
            state = self.fixture.run("image", prompt="")
        self.assertEqual(state["state"], "done", state)
        prompt_id = state["engine_task_id"]
        self.assertEqual(self.fixture.comfy.state()["prompts"][prompt_id]["polls"], 4)

    def test_engine_unreachable_or_unconfigured(self):
        broken = WORKFLOWS.parent / "worker" / "tarvo_node_worker.py"
        cases = [
            ("ComfyUI down", {"comfy_url": "http://127.0.0.1:9"}, "ComfyUI is unreachable"),
            ("template missing", {"image_workflow": str(WORKFLOWS / "none.json")},
             "ComfyUI workflow not configured for image"),
            ("template not JSON", {"image_workflow": str(broken)},
             "ComfyUI workflow template is unreadable"),
        ]
        for name, settings, text in cases:
            with self.subTest(name):
                job_id = self._accepted("image")
                with mock.patch.multiple(worker.CONFIG, **settings):
                    worker.work(job_id)
                state = self.fixture.get("/v1/jobs/" + job_id).json()
                self.assertEqual((state["state"], state["error"]), ("error", text))

    def _accepted(self, kind):
        """A job accepted through the API whose run the test starts itself."""
        deferred = _Deferred()
        with mock.patch.object(worker, "POOL", deferred):
            job_id = self.fixture.submit(kind, prompt="")
        self.assertEqual(len(deferred.jobs), 1)
        return job_id

    def test_processing_timeout(self):
        for kind, limit in [("image", 600), ("video_ai", 1200)]:
            with self.subTest(kind):
                self.fixture.comfy.script({"result": "hang"})
                job_id = self._accepted(kind)
                clock = {"offset": 0.0}
                real = worker._monotonic
                lock = threading.Lock()

                def fake_sleep(seconds):
                    with lock:
                        clock["offset"] += seconds

                with mock.patch.multiple(worker, _sleep=fake_sleep,
                                         _monotonic=lambda: real() + clock["offset"]):
                    worker.work(job_id)
                state = self.fixture.get("/v1/jobs/" + job_id).json()
                self.assertEqual((state["state"], state["error"]),
                                 ("error", "ComfyUI processing timeout"))
                self.assertGreaterEqual(clock["offset"], limit - 3)
                self.assertLess(clock["offset"], limit + 6)


class TemplatesTest(unittest.TestCase):
    """The carried templates and their filling, without any engine."""

    def load(self, name):
        return json.loads((WORKFLOWS / name).read_text(encoding="utf-8"))

    def test_templates_have_their_graphs(self):
        cases = {
            "sd15_image_workflow.json": {
                "4": "CheckpointLoaderSimple", "5": "EmptyLatentImage", "6": "CLIPTextEncode",
                "7": "CLIPTextEncode", "3": "KSampler", "8": "VAEDecode", "9": "SaveImage"},
            "dreamshaper8_image_workflow.json": {
                "4": "CheckpointLoaderSimple", "6": "CLIPTextEncode", "7": "CLIPTextEncode",
                "5": "EmptyLatentImage", "3": "KSampler", "10": "LatentUpscaleBy",
                "11": "KSampler", "8": "VAEDecode", "12": "ImageScale", "9": "SaveImage"},
            "wan21_t2v_video_workflow.json": {
                "37": "UNETLoader", "38": "CLIPLoader", "39": "VAELoader",
                "48": "ModelSamplingSD3", "6": "CLIPTextEncode", "7": "CLIPTextEncode",
                "40": "EmptyHunyuanLatentVideo", "3": "KSampler", "8": "VAEDecode",
                "47": "SaveWEBM"},
            "ace_step15_music_workflow.json": {
                "97": "CheckpointLoaderSimple", "78": "ModelSamplingAuraFlow",
                "94": "TextEncodeAceStepAudio1.5", "47": "ConditioningZeroOut",
                "98": "EmptyAceStep1.5LatentAudio", "3": "KSampler", "18": "VAEDecodeAudio",
                "106": "SaveAudio"},
        }
        for name, classes in cases.items():
            with self.subTest(name):
                graph = self.load(name)
                self.assertEqual(list(graph), list(classes))
                self.assertEqual({k: v["class_type"] for k, v in graph.items()}, classes)
                for node in graph.values():
                    for value in node["inputs"].values():
                        if isinstance(value, list):
                            self.assertIn(value[0], graph)
                self.assertTrue((WORKFLOWS / name).read_bytes().endswith(b"}\n"))

    def test_music_switch_is_one_bare_placeholder(self):
        data = (WORKFLOWS / "ace_step15_music_workflow.json").read_bytes()
        self.assertEqual(data.count(b'"__TARVO_MUSIC_LM__"'), 1)
        for word in (b"true", b"false"):
            graph = json.loads(data.replace(b'"__TARVO_MUSIC_LM__"', word))
            self.assertEqual(graph["94"]["inputs"]["generate_audio_codes"], word == b"true")

    def test_replace_fields_keeps_types_and_only_whole_values(self):
        template = {"__TARVO_SEED__": "__TARVO_SEED__",
                    "a": ["__TARVO_WIDTH__", "x __TARVO_PROMPT__", {"b": "__TARVO_PROMPT__"}],
                    "c": 3, "d": None, "e": "__TARVO_UNKNOWN__"}
        filled = worker.replace_fields(template, {"__TARVO_SEED__": 7,
                                                  "__TARVO_WIDTH__": 432,
                                                  "__TARVO_PROMPT__": "cat"})
        self.assertEqual(filled, {"__TARVO_SEED__": 7,
                                  "a": [432, "x __TARVO_PROMPT__", {"b": "cat"}],
                                  "c": 3, "d": None, "e": "__TARVO_UNKNOWN__"})
        self.assertEqual(template["a"][0], "__TARVO_WIDTH__")

    def test_professional_graph_sizes(self):
        graph = worker.replace_fields(self.load("dreamshaper8_image_workflow.json"),
                                      worker.workflow_values("image", "p", 11, True))
        self.assertEqual(graph["3"]["inputs"]["seed"], graph["11"]["inputs"]["seed"])
        width, height = graph["5"]["inputs"]["width"], graph["5"]["inputs"]["height"]
        scale = graph["10"]["inputs"]["scale_by"]
        self.assertEqual((width * scale, height * scale), (648, 1152))
        self.assertEqual((graph["12"]["inputs"]["width"], graph["12"]["inputs"]["height"]),
                         (1080, 1920))


if __name__ == "__main__":
    unittest.main()
