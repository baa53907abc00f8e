"""The generated music bed: present and ducked under speech, absent without
the music workflow or when generation fails, alone under a slideshow, and
the caption, tempo and template it is made from. Levels are measured in the
result with FFmpeg's EBU R128 meter after filters that keep either the music
(a low tone) or the speech (a high tone)."""
import json
import pathlib
import shutil
import tempfile
import unittest
from unittest import mock

from worker_support import (WorkerFixture, loudness, make_clip, make_image, new_id,
                            require_ffmpeg, worker)

MEDIA = None
MUSIC_BAND = "lowpass=f=400,lowpass=f=400,lowpass=f=400"
SPEECH_BAND = "highpass=f=1500,highpass=f=1500,highpass=f=1500"
MODEL = "qwen3:4b-instruct"


def setUpModule():
    global MEDIA
    require_ffmpeg()
    MEDIA = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-music-"))
    # "Speech" (a 3 kHz tone) for 2.5 s, then silence.
    make_clip(MEDIA / "talk.mp4", 6, "160x120", color="0x202020",
              audio="0.5*sin(2*PI*3000*t)*lt(t\\,2.5)")
    make_image(MEDIA / "still.png", "0x202040", "160x120")


def tearDownModule():
    if MEDIA is not None:
        shutil.rmtree(MEDIA, ignore_errors=True)


class MusicBedTest(unittest.TestCase):
    def job(self, music, outcome, kind="video_edit", upload="talk.mp4", duration=6):
        fixture = WorkerFixture(music=music)
        self.addCleanup(fixture.close)
        if outcome is not None:
            fixture.comfy.script(outcome)
        # The first eight hex digits pick the style row: 3 is deep house.
        job_id = new_id("00000003")
        state = fixture.run(kind, job_id=job_id, upload=(MEDIA / upload).read_bytes(),
                            ext=pathlib.Path(upload).suffix, prompt="", duration=duration)
        self.assertEqual(state["state"], "done", state)
        return fixture, state, fixture.folder(job_id) / "result.mp4"

    def test_music_ducks_under_speech(self):
        fixture, state, result = self.job(True, {"tone_hz": 150})
        under_speech = loudness(result, 0.8, 1.0, MUSIC_BAND)
        alone = loudness(result, 3.3, 1.0, MUSIC_BAND)
        speech = loudness(result, 0.8, 1.0, SPEECH_BAND)
        self.assertGreater(speech, -30)
        self.assertGreater(alone, -40)
        self.assertGreaterEqual(alone - under_speech, 6,
                                f"music {under_speech} LUFS under speech, {alone} alone")

        caption, bpm, key = worker.MUSIC_STYLES[3]
        self.assertEqual(state["music_caption"], caption)
        self.assertIsInstance(state["music_seconds"], float)
        graph, = fixture.comfy.graphs()
        self.assertEqual(graph["client_id"], "tarvo-studio-" + state["id"])
        encoder = graph["prompt"]["94"]["inputs"]
        self.assertEqual((encoder["tags"], encoder["bpm"], encoder["keyscale"]),
                         (caption, bpm, key))
        self.assertEqual((encoder["duration"], graph["prompt"]["98"]["inputs"]["seconds"]),
                         (7.0, 7.0))
        self.assertIs(encoder["generate_audio_codes"], False)
        self.assertEqual(encoder["seed"], graph["prompt"]["3"]["inputs"]["seed"])
        self.assertIsInstance(encoder["seed"], int)

    def test_no_music(self):
        cases = [("without the music workflow", False, None, False),
                 ("when generation fails", True, {"result": "error"}, False),
                 ("when the engine sends next to nothing", True, {"size": 500}, True)]
        for name, music, outcome, caption_kept in cases:
            with self.subTest(name):
                fixture, state, result = self.job(music, outcome)
                self.assertLess(loudness(result, 3.3, 1.0, MUSIC_BAND), -60)
                self.assertGreater(loudness(result, 0.8, 1.0, SPEECH_BAND), -30)
                self.assertEqual("music_caption" in state, caption_kept)
                self.assertEqual(len(fixture.comfy.graphs()), 1 if music else 0)

    def test_music_alone_under_a_slideshow(self):
        _, state, result = self.job(True, {"tone_hz": 150}, kind="video_slideshow",
                                    upload="still.png", duration=4)
        self.assertGreater(loudness(result, 0.5, 1.0, MUSIC_BAND), -30)
        self.assertGreater(loudness(result, 1.5, 1.0, MUSIC_BAND), -30)
        # Normalised towards -16 LUFS integrated.
        self.assertAlmostEqual(loudness(result, 0.4, 2.2, "anull"), -16, delta=4)


class MusicPlanTest(unittest.TestCase):
    """make_music itself, against the sandbox engines, without encoding."""

    def setUp(self):
        self.fixture = WorkerFixture(music=True, models=[MODEL])
        self.addCleanup(self.fixture.close)

    def make(self, prompt, caption_answer=None, outcome=None):
        if caption_answer is not None:
            self.fixture.ollama.control(script={"model": MODEL,
                                                "chat": {"response": caption_answer}})
        if outcome is not None:
            self.fixture.comfy.script(outcome)
        job_id = new_id("00000001")
        folder = self.fixture.folder(job_id)
        folder.mkdir()
        (folder / "state.json").write_text(json.dumps({"id": job_id, "state": "running"}))
        with mock.patch.object(worker, "_sleep", lambda seconds: None):
            path = worker.make_music(job_id, {"prompt": prompt}, folder, 12.345)
        return path, folder

    def test_caption_and_tempo(self):
        row_caption, _, row_key = worker.MUSIC_STYLES[1]
        cases = [
            ("no prompt: the style row", "", None, row_caption, 85),
            ("enhanced caption picks the tempo", "ทะเลยามเย็น",
             "chill lo-fi beat, mellow keys, relaxed, instrumental",
             "chill lo-fi beat, mellow keys, relaxed, instrumental", 85),
            ("drum and bass", "วิ่งตอนเช้า", "energetic drum and bass, rolling bass, instrumental",
             "energetic drum and bass, rolling bass, instrumental", 140),
            ("house", "ปาร์ตี้", "groovy tech house, warm bass, instrumental",
             "groovy tech house, warm bass, instrumental", 122),
            ("anything else", "ครอบครัว", "warm cinematic pop with strings, instrumental",
             "warm cinematic pop with strings, instrumental", 118),
            ("enhancement unusable: the style row", "ครอบครัว", "ok", row_caption, 85),
        ]
        for name, prompt, answer, caption, bpm in cases:
            with self.subTest(name):
                path, folder = self.make(prompt, answer)
                self.assertEqual(path, folder / "music.wav")
                encoder = self.fixture.comfy.graphs()[-1]["prompt"]["94"]["inputs"]
                self.assertEqual((encoder["tags"], encoder["bpm"], encoder["keyscale"]),
                                 (caption, bpm, row_key))
                self.assertEqual(encoder["duration"], 13.3)
                state = json.loads((folder / "state.json").read_text())
                self.assertEqual(state["music_caption"], caption)

    def test_failures_give_no_music(self):
        cases = [("engine refuses", {"result": "reject"}),
                 ("engine fails", {"result": "error"}),
                 ("no audio output", {"result": "no_output"}),
                 ("tiny file", {"size": 1000}),
                 ("oversized file", {"size": worker.MAX_OUTPUT + 1})]
        for name, outcome in cases:
            with self.subTest(name):
                path, folder = self.make("", outcome=outcome)
                self.assertIsNone(path)

    def test_music_wait_has_a_deadline(self):
        clock = {"now": 0.0}
        with mock.patch.multiple(worker, _monotonic=lambda: clock["now"],
                                 _sleep=lambda s: clock.__setitem__("now", clock["now"] + s)):
            self.fixture.comfy.script({"result": "hang"})
            job_id = new_id()
            with self.assertRaises(worker.JobError) as caught:
                worker._comfy_wait(job_id, {"1": {"class_type": "SaveAudio", "inputs": {}}})
        self.assertEqual(str(caught.exception), "ComfyUI music timeout")
        self.assertGreaterEqual(clock["now"], 900)
        self.assertLess(clock["now"], 904)

    def test_bpm_words(self):
        cases = [("Chill LO-FI", 85), ("ambient pads", 85), ("acoustic guitar", 85),
                 ("Future Bass drop", 140), ("EDM festival", 140), ("dark trap", 140),
                 ("dubstep wobble", 140), ("deep house groove", 122),
                 ("relaxing house", 85), ("rock anthem", 118)]
        for caption, bpm in cases:
            with self.subTest(caption):
                self.assertEqual(worker._music_bpm(caption), bpm)


if __name__ == "__main__":
    unittest.main()
