"""Slideshows and edits made by the real FFmpeg through the worker's API,
checked with FFprobe, with title frames kept as test artifacts."""
import os
import pathlib
import shutil
import tempfile
import unittest

from worker_support import (FONT_THAI, WorkerFixture, gray_frame, make_clip, make_image,
                            probe, require_ffmpeg, save_frame, streams, worker, zip_bytes)

MEDIA = None


def setUpModule():
    global MEDIA
    require_ffmpeg()
    MEDIA = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-media-"))
    # Dark, plain pictures: anything bright in a frame is the title.
    make_image(MEDIA / "one.png", "0x203060", "320x240")
    make_image(MEDIA / "two.jpg", "0x402020", "240x320")
    make_image(MEDIA / "three.webp", "0x204020", "200x200")
    make_clip(MEDIA / "tone.mp4", 2, "160x120", audio="0.4*sin(2*PI*1000*t)",
              color="0x302010")
    make_clip(MEDIA / "silent.webm", 2, "120x160", rate=24, color="0x102030")
    make_clip(MEDIA / "three.mp4", 3, "160x120")


def tearDownModule():
    if MEDIA is not None:
        shutil.rmtree(MEDIA, ignore_errors=True)


def read(name):
    return (MEDIA / name).read_bytes()


class CompositionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = WorkerFixture(font=FONT_THAI)

    @classmethod
    def tearDownClass(cls):
        cls.fixture.close()

    def check_result(self, state, frame, seconds):
        self.assertEqual(state["state"], "done", state)
        folder = self.fixture.folder(state["id"])
        info = probe(folder / "result.mp4")
        video, = streams(info, "video")
        audio, = streams(info, "audio")
        self.assertEqual((video["codec_name"], video["profile"], video["pix_fmt"]),
                         ("h264", "High", "yuv420p"))
        self.assertEqual((video["width"], video["height"]), frame)
        self.assertEqual(video["r_frame_rate"], "30/1")
        self.assertEqual((audio["codec_name"], audio["sample_rate"], audio["channels"]),
                         ("aac", "48000", 2))
        self.assertAlmostEqual(float(info["format"]["duration"]), seconds, delta=0.1)
        self.assertEqual(state["size"], (folder / "result.mp4").stat().st_size)
        leftovers = [n for n in os.listdir(folder)
                     if n.startswith(("segment", "merged", "music"))]
        self.assertEqual(leftovers, [])
        return folder

    def check_title(self, folder, name):
        """Bright pixels (the white title) in the band where the title goes,
        none well above it; the frame is kept for people to look at."""
        save_frame(folder / "result.mp4", 1.0, name)
        width, height = 540, 960
        rows = gray_frame(folder / "result.mp4", 1.0, width, height)
        band = rows[int(height * 0.60):int(height * 0.85)]
        above = rows[:int(height * 0.45)]
        bright = [(x, y) for y, row in enumerate(band) for x, v in enumerate(row) if v > 200]
        self.assertGreater(len(bright), 500)
        self.assertEqual(sum(1 for row in above for v in row if v > 200), 0)
        centre = sum(x for x, _ in bright) / len(bright)
        self.assertLess(abs(centre - width / 2), width * 0.2)

    def test_slideshow_of_three_pictures_with_a_thai_title(self):
        prompt = "  ทะเลสวยยามเย็นที่ภูเก็ตกับครอบครัว\nวันหยุดสุดสัปดาห์  "
        archive = zip_bytes([("input01.png", read("one.png")), ("input02.jpg", read("two.jpg")),
                             ("input03.webp", read("three.webp"))])
        state = self.fixture.run("video_slideshow", upload=archive, ext=".zip",
                                 prompt=prompt, duration=3)
        folder = self.check_result(state, (1080, 1920), 3.0)
        title = (folder / "title.txt").read_text(encoding="utf-8")
        self.assertEqual(title.split("\n"), worker.wrap_title(
            "ทะเลสวยยามเย็นที่ภูเก็ตกับครอบครัว วันหยุดสุดสัปดาห์", 22))
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("part")),
                         ["part01.png", "part02.jpg", "part03.webp"])
        self.check_title(folder, "title-thai.png")

    def test_edit_of_two_clips_with_a_literal_title(self):
        prompt = 'Sale 50% off %{pts} \\ "quoted" \'single\' %{e:1/0}'
        archive = zip_bytes([("input01.mp4", read("tone.mp4")),
                             ("input02.webm", read("silent.webm"))])
        state = self.fixture.run("video_edit", upload=archive, ext=".zip", prompt=prompt,
                                 duration=30)
        # Two 2-second clips joined with a 0.5-second crossfade.
        folder = self.check_result(state, (1080, 1920), 3.5)
        self.assertEqual((folder / "title.txt").read_text(encoding="utf-8"),
                         'Sale 50% off %{pts} \\\n"quoted" \'single\'\n%{e:1/0}')
        self.check_title(folder, "title-english.png")
        # The first clip is one still colour, so a title drawn as typed looks
        # the same at any two moments; "%{pts}" expanded would not.
        band = slice(int(960 * 0.60), int(960 * 0.85))
        early = gray_frame(folder / "result.mp4", 0.6, 540, 960)[band]
        late = gray_frame(folder / "result.mp4", 1.4, 540, 960)[band]
        changed = sum(abs(a - b) > 40 for r1, r2 in zip(early, late) for a, b in zip(r1, r2))
        self.assertLess(changed, 50)

    def test_single_silent_clip_landscape_trimmed(self):
        state = self.fixture.run("video_edit", upload=read("three.mp4"), ext=".mp4",
                                 prompt="", portrait=False, trim_from=1, duration=15)
        folder = self.check_result(state, (1920, 1080), 2.0)
        self.assertFalse((folder / "title.txt").exists())

    def test_failures_reach_the_job_state(self):
        broken_png = b"\x89PNG\r\n\x1a\n" + b"\x00" * 200
        cases = [
            ("trim past the end", "video_edit", read("three.mp4"), ".mp4", {"trim_from": 5},
             "trim_from is beyond the end of the video"),
            ("deflated archive member", "video_slideshow",
             zip_bytes([("input01.png", read("one.png")),
                        ("input02.jpg", read("two.jpg"), 8)]), ".zip", {},
             "Compressed archive input is not supported"),
            ("picture FFmpeg cannot read", "video_slideshow", broken_png, ".png", {},
             "FFmpeg failed: "),
        ]
        for name, kind, upload, ext, fields, text in cases:
            with self.subTest(name):
                state = self.fixture.run(kind, upload=upload, ext=ext, prompt="x", **fields)
                self.assertEqual(state["state"], "error", state)
                self.assertTrue(state["error"].startswith(text), state["error"])
                self.assertNotIn(str(self.fixture.base), state["error"])
                self.assertNotIn(tempfile.gettempdir(), state["error"])


if __name__ == "__main__":
    unittest.main()
