"""The rules of video composition that need no encoding: title wrapping with
the Thai character classes, the title file and filter, the archive rules,
and the plan of FFmpeg calls (segment lengths, crossfade offsets, the final
length) checked with the tools replaced."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from unittest import mock

from worker_support import (FONT_LATIN, WorkerFixture, new_id, patch_central_sizes,
                            path_without, require_ffmpeg, worker, zip_bytes)

PNG = b"\x89PNG\r\n\x1a\n" + b"p" * 40
JPG = b"\xff\xd8\xff\xe0" + b"j" * 40
WEBP = b"RIFF\x30\x00\x00\x00WEBPVP8 " + b"w" * 40
MP4 = b"\x00\x00\x00\x18ftypisom" + b"m" * 40
WEBM = b"\x1a\x45\xdf\xa3" + b"e" * 40


def thai(count, start=0x0E01):
    """count Thai consonants, none of them a leading or following vowel."""
    return "".join(chr(start + i % 28) for i in range(count))


class WrapTitleTest(unittest.TestCase):
    def test_wrapping(self):
        mark = "\u0E34"  # sara i, drawn above its consonant
        leading = "\u0E40"  # sara e, written before its consonant
        following = "\u0E32"  # sara aa, written after its consonant
        marked = "".join(c + (mark if i % 3 == 0 else "") for i, c in enumerate(thai(30)))
        cases = [
            ("English", "The quick brown fox jumps over the lazy dog and again", 22,
             ["The quick brown fox jumps", "over the lazy dog and", "again"]),
            ("a 30-cluster Thai word", thai(30), 22, [thai(30)[:22], thai(30)[22:]]),
            ("marks stay with their consonant", marked, 22, None),
            ("no leading vowel at a line end", thai(21) + leading + thai(8), 22,
             [thai(21), leading + thai(8)]),
            ("no following vowel at a line start", thai(22) + following + thai(7), 22,
             [thai(21), thai(22)[21] + following + thai(7)]),
            ("marks take no width", (thai(1) + mark) * 22, 22, [(thai(1) + mark) * 22]),
            ("word longer than two lines", thai(50), 22,
             [thai(50)[:22], thai(50)[22:44], thai(50)[44:]]),
            ("Thai and English words", "สวัสดี ครับ hello world", 22,
             ["สวัสดี ครับ hello world"]),
            ("landscape width", "The quick brown fox jumps over the lazy dog and again", 40,
             ["The quick brown fox jumps over the lazy dog and", "again"]),
            ("at most four lines", " ".join(["word"] * 40), 22, None),
            ("white space only", " \t\n ", 22, []),
        ]
        for name, text, width, expected in cases:
            with self.subTest(name):
                lines = worker.wrap_title(text, width)
                if expected is not None:
                    self.assertEqual(lines, expected)
                self.assertLessEqual(len(lines), 4)
                for line in lines:
                    visible = [c for c in line
                               if not c.isspace() and ord(c) not in worker.THAI_COMBINING]
                    self.assertLessEqual(len(visible), width)
                    self.assertFalse(ord(line[0]) in worker.THAI_COMBINING)
                    self.assertFalse(ord(line[-1]) in worker.THAI_LEADING)
                    self.assertFalse(ord(line[0]) in worker.THAI_FOLLOWING)
        lines = worker.wrap_title(marked, 22)
        self.assertEqual("".join(lines), marked)
        self.assertEqual(len(lines), 2)


class TitleFilterTest(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-title-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.config = worker.load_config({"TARVO_FFMPEG_FONT": FONT_LATIN})
        patch = mock.patch.object(worker, "CONFIG", self.config)
        patch.start()
        self.addCleanup(patch.stop)

    def test_title_file(self):
        prompt = "word " * 24 + "TAIL" * 30
        cases = [
            ("cut to 120 characters first", prompt, True, ["word"] * 24, 4),
            ("line breaks become spaces", "one\ntwo\r\nthree\rfour", True,
             ["one two three four"], 1),
            ("drawn as typed", 'Sale 50% off %{pts} \\ "q" \'s\' %{e:1/0}', True,
             ['Sale 50% off %{pts} \\ "q"', "'s' %{e:1/0}"], 2),
            ("landscape is wider", "The quick brown fox jumps over the lazy dog and again",
             False, ["The quick brown fox jumps over the lazy dog and", "again"], 2),
        ]
        for name, text, portrait, words, count in cases:
            with self.subTest(name):
                graph = worker._title_filter({"prompt": text}, self.folder,
                                             1080 if portrait else 1920,
                                             1920 if portrait else 1080, portrait)
                lines = (self.folder / "title.txt").read_text(encoding="utf-8").split("\n")
                self.assertLessEqual(len(lines), count)
                if name == "cut to 120 characters first":
                    self.assertNotIn("TAIL", " ".join(lines))
                    self.assertEqual(len(lines), 4)
                else:
                    self.assertEqual(lines, words)
                self.assertIn("textfile=title.txt", graph)
                self.assertIn("expansion=none", graph)
                self.assertNotIn("pts", graph)
                self.assertIn(f"fontsize={64 if portrait else 56}", graph)
                self.assertIn(f"y=h*{0.62 if portrait else 0.78}", graph)

    def test_no_title(self):
        for prompt in ["", "   \n  ", None]:
            with self.subTest(prompt=prompt):
                self.assertEqual(worker._title_filter({"prompt": prompt}, self.folder,
                                                      1080, 1920, True), "")
                self.assertFalse((self.folder / "title.txt").exists())

    def test_filter_runs_in_ffmpeg_with_awkward_font_paths(self):
        require_ffmpeg()
        for name in ["plain", "colon:in", "comma,in", "quote'in", "bracket[in]",
                     "semi;colon", "space in", "ไทย"]:
            with self.subTest(name):
                fonts = self.folder / name
                fonts.mkdir()
                shutil.copy(FONT_LATIN, fonts / "font.ttf")
                with mock.patch.object(self.config, "font", str(fonts / "font.ttf")):
                    graph = worker._title_filter({"prompt": "Hello %{pts}"}, self.folder,
                                                 64, 64, True)
                result = subprocess.run(
                    ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f",
                     "lavfi", "-i", "color=c=black:s=64x64:d=0.1", "-vf", graph,
                     "-frames:v", "1", "-f", "null", "-"],
                    cwd=self.folder, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
        with mock.patch.object(self.config, "font", str(self.folder / "missing.ttf")):
            graph = worker._title_filter({"prompt": "x"}, self.folder, 64, 64, True)
        self.assertNotIn("fontfile", graph)


class ArchiveTest(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-zip-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def bundle(self, data, kind, name="input.zip"):
        for entry in os.listdir(self.folder):
            os.unlink(self.folder / entry)
        (self.folder / name).write_bytes(data)
        return worker._bundle_inputs(self.folder / name, self.folder, kind)

    def test_archive_rules(self):
        edit, show = "video_edit", "video_slideshow"
        deflated = zipfile.ZIP_DEFLATED
        two = [("input01.png", PNG), ("input02.jpg", JPG)]
        cases = [
            ("slideshow of three", show, zip_bytes(two + [("input03.webp", WEBP)]),
             ["part01.png", "part02.jpg", "part03.webp"]),
            ("edit of two", edit, zip_bytes([("input01.mp4", MP4), ("input02.webm", WEBM)]),
             ["part01.mp4", "part02.webm"]),
            ("upper-case extension", edit,
             zip_bytes([("input01.MOV", MP4), ("input02.mp4", MP4)]),
             ["part01.mov", "part02.mp4"]),
            ("one member", show, zip_bytes(two[:1]), "Archive requires 2 to 6 files"),
            ("seven members", show,
             zip_bytes([(f"input{i:02d}.png", PNG) for i in range(1, 8)]),
             "Archive requires 2 to 6 files"),
            ("for an image job", "image", zip_bytes(two),
             "Multi-file archive is only valid for video or slideshow"),
            ("second member numbered 03", show,
             zip_bytes([("input01.png", PNG), ("input03.png", PNG)]),
             "Archive input order is invalid"),
            ("order checked before compression", show,
             zip_bytes([("input02.png", PNG, deflated), ("input01.png", PNG)]),
             "Archive input order is invalid"),
            ("folder member", show, zip_bytes([("input01/", b""), two[1]]),
             "Unsafe or unsupported file in media archive"),
            ("member in a folder", show, zip_bytes([("sub/input01.png", PNG), two[1]]),
             "Unsafe or unsupported file in media archive"),
            ("member climbing out", show, zip_bytes([("../input01.png", PNG), two[1]]),
             "Unsafe or unsupported file in media archive"),
            ("backslash path", show, zip_bytes([("..\\input01.png", PNG), two[1]]),
             "Unsafe or unsupported file in media archive"),
            ("absolute path", show, zip_bytes([("/input01.png", PNG), two[1]]),
             "Unsafe or unsupported file in media archive"),
            ("video in a slideshow", show, zip_bytes([("input01.mp4", MP4), two[1]]),
             "Unsafe or unsupported file in media archive"),
            ("picture in an edit", edit, zip_bytes(two),
             "Unsafe or unsupported file in media archive"),
            ("unknown type", show, zip_bytes([("input01.gif", PNG), two[1]]),
             "Unsafe or unsupported file in media archive"),
            ("encrypted member", show, patch_central_sizes(zip_bytes(two), 0, flags=1),
             "Unsafe or unsupported file in media archive"),
            ("empty member", show, zip_bytes([("input01.png", b""), two[1]]),
             "Archive exceeds input size limit"),
            ("declared sizes over the limit", show,
             patch_central_sizes(zip_bytes(two), 1, compressed=worker.MAX_INPUT,
                                 uncompressed=worker.MAX_INPUT),
             "Archive exceeds input size limit"),
            ("deflated member", show, zip_bytes([two[0], ("input02.jpg", JPG, deflated)]),
             "Compressed archive input is not supported"),
            ("stored sizes disagree", show,
             patch_central_sizes(zip_bytes(two), 0, uncompressed=len(PNG) + 1),
             "Invalid archive data length"),
            ("data shorter than declared", show,
             patch_central_sizes(zip_bytes(two), 1, compressed=100000,
                                 uncompressed=100000),
             "Invalid archive data length"),
            ("not a PNG", show, zip_bytes([("input01.png", JPG), two[1]]),
             "Invalid PNG input"),
            ("not a JPEG", show, zip_bytes([two[0], ("input02.jpeg", PNG)]),
             "Invalid JPEG input"),
            ("not a WebP", show, zip_bytes(two + [("input03.webp", b"RIFF0000AVI " * 3)]),
             "Invalid WEBP input"),
            ("MP4 of 12 bytes", edit, zip_bytes([("input01.mp4", MP4[:12]), ("input02.mp4", MP4)]),
             "Invalid MP4/MOV input"),
            ("playlist posing as MP4", edit,
             zip_bytes([("input01.mp4", b"#EXTM3U\n#EXT-X-TARGETDURATION:1\nfile:///etc/passwd\n"),
                        ("input02.mp4", MP4)]), "Invalid MP4/MOV input"),
            ("not a WebM", edit, zip_bytes([("input01.webm", MP4), ("input02.mp4", MP4)]),
             "Invalid WebM input"),
            ("not an archive", show, b"PK\x03\x04 but nothing else", "Invalid media archive"),
        ]
        for name, kind, data, expected in cases:
            with self.subTest(name):
                if isinstance(expected, list):
                    parts = self.bundle(data, kind)
                    self.assertEqual(parts, expected)
                    with zipfile.ZipFile(self.folder / "input.zip") as archive:
                        originals = [archive.read(i) for i in archive.infolist()]
                    self.assertEqual([(self.folder / p).read_bytes() for p in parts],
                                     originals)
                else:
                    with self.assertRaises(worker.JobError) as caught:
                        self.bundle(data, kind)
                    self.assertEqual(str(caught.exception), expected)
                # Member names never became files.
                for entry in os.listdir(self.folder):
                    self.assertRegex(entry, r"^(input\.zip|part0\d\.[a-z0-9]+)$")

    def test_single_uploads(self):
        cases = [
            ("picture", "input.png", PNG, "video_slideshow", ["input.png"]),
            ("clip", "input.mov", MP4, "video_edit", ["input.mov"]),
            ("picture that is not one", "input.png", b"GIF89a" + b"x" * 30,
             "video_slideshow", "Invalid PNG input"),
            ("playlist posing as MP4", "input.mp4",
             b"#EXTM3U\n#EXTINF:1,\nhttp://169.254.169.254/latest\n", "video_edit",
             "Invalid MP4/MOV input"),
        ]
        for name, file_name, data, kind, expected in cases:
            with self.subTest(name):
                if isinstance(expected, list):
                    self.assertEqual(self.bundle(data, kind, file_name), expected)
                else:
                    with self.assertRaises(worker.JobError) as caught:
                        self.bundle(data, kind, file_name)
                    self.assertEqual(str(caught.exception), expected)


class PlanTest(unittest.TestCase):
    """convert_video with FFmpeg and FFprobe replaced by recorders."""

    def setUp(self):
        self.fixture = WorkerFixture()
        self.addCleanup(self.fixture.close)
        self.calls = []
        self.durations = {}

        def fake_ffmpeg(args, timeout=300, cwd=None):
            self.calls.append((list(args), timeout))
            (pathlib.Path(cwd) / args[-1]).write_bytes(b"out")

        patches = [mock.patch.object(worker, "ffmpeg_run", fake_ffmpeg),
                   mock.patch.object(worker, "media_duration",
                                     lambda name, cwd: self.durations[name]),
                   mock.patch.object(worker, "has_audio", lambda name, cwd: True)]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)

    def convert(self, kind, members, **entry):
        job_id = new_id()
        folder = self.fixture.folder(job_id)
        folder.mkdir()
        if len(members) == 1:
            name = "input" + os.path.splitext(members[0][0])[1]
            (folder / name).write_bytes(members[0][1])
        else:
            name = "input.zip"
            (folder / name).write_bytes(zip_bytes(members))
        full = {"kind": kind, "prompt": "", "input_file": name, "portrait": True,
                "trim_from": 0, "duration": 15, **entry}
        return worker.convert_video(job_id, full, folder), folder

    def final(self):
        args, timeout = self.calls[-1]
        self.assertEqual(args[-1], "result.mp4")
        self.assertEqual(timeout, 900)
        return args

    def value(self, args, option):
        return args[args.index(option) + 1]

    def test_slideshow_plan(self):
        images = [(f"input{i:02d}.png", PNG) for i in range(1, 4)]
        cases = [
            ("three pictures, 15 s", images, 15, 160, ["4.833", "9.667"], "15.000"),
            ("two pictures, 1 s", images[:2], 1, 75, ["2.000"], "1.000"),
            ("one picture, 3 s", images[:1], 3, 90, [], "3.000"),
            ("duration clamped to 180 s", images[:2], 500, 2708, ["89.767"], "180.000"),
        ]
        for name, members, duration, frames, offsets, length in cases:
            with self.subTest(name):
                self.calls.clear()
                result, folder = self.convert("video_slideshow", members, duration=duration,
                                              trim_from=7)
                segments = [c for c, _ in self.calls if c[-1].startswith("segment")]
                self.assertEqual(len(segments), len(members))
                for index, (args, _) in enumerate(self.calls[:len(members)], 1):
                    self.assertEqual(self.value(args, "-frames:v"), str(frames))
                    self.assertEqual(self.calls[index - 1][1], 600)
                    zoom = "1+0.10*on/" if index % 2 else "1.10-0.10*on/"
                    self.assertIn(f"z='{zoom}{frames - 1}'", self.value(args, "-filter_complex"))
                    self.assertIn(f"d={frames}:s=1080x1920:fps=30", self.value(args, "-filter_complex"))
                joins = [c for c, _ in self.calls if c[-1] == "merged.mp4"]
                if offsets:
                    graph = self.value(joins[0], "-filter_complex")
                    self.assertEqual([part.split("offset=")[1].split("[")[0]
                                      for part in graph.split(";") if "xfade" in part], offsets)
                    self.assertNotIn("acrossfade", graph)
                else:
                    self.assertEqual(joins, [])
                final = self.final()
                self.assertEqual(self.value(final, "-ss"), "0.000")
                self.assertEqual(self.value(final, "-t"), length)
                self.assertEqual(result, folder / "result.mp4")
                self.assertFalse(any(n.startswith(("segment", "merged"))
                                     for n in os.listdir(folder)))

    def test_edit_plan(self):
        clips = [("input01.mp4", MP4), ("input02.mp4", MP4)]
        cases = [
            ("two clips, trimmed", clips, {"segment01.mp4": 4.0, "segment02.mp4": 3.0},
             {"duration": 180, "trim_from": 1.5}, ["3.500"], "1.500", "5.000", "4.400"),
            ("short result still lasts 1 s", clips, {"segment01.mp4": 1.0, "segment02.mp4": 1.0},
             {"duration": 15, "trim_from": 1.2}, ["0.500"], "1.200", "1.000", "0.400"),
            ("one clip", clips[:1], {"segment01.mp4": 6.0},
             {"duration": 2, "trim_from": -3}, [], "0.000", "2.000", "1.400"),
        ]
        for name, members, durations, entry, offsets, seek, length, fade in cases:
            with self.subTest(name):
                self.calls.clear()
                self.durations = durations
                self.convert("video_edit", members, **entry)
                for args, timeout in self.calls[:len(members)]:
                    self.assertEqual(timeout, 900)
                    self.assertIn("-shortest", args)
                joins = [c for c, _ in self.calls if c[-1] == "merged.mp4"]
                if offsets:
                    graph = self.value(joins[0], "-filter_complex")
                    self.assertIn("acrossfade=d=0.5", graph)
                    self.assertEqual([part.split("offset=")[1].split("[")[0]
                                      for part in graph.split(";") if "xfade" in part], offsets)
                final = self.final()
                self.assertEqual((self.value(final, "-ss"), self.value(final, "-t")),
                                 (seek, length))
                self.assertIn(f"fade=t=out:st={fade}:d=0.6",
                              self.value(final, "-filter_complex"))

    def test_trim_beyond_the_end(self):
        self.durations = {"segment01.mp4": 3.0}
        for trim in (3.0, 40000):
            with self.subTest(trim=trim):
                with self.assertRaises(worker.JobError) as caught:
                    self.convert("video_edit", [("input01.mp4", MP4)], trim_from=trim)
                self.assertEqual(str(caught.exception),
                                 "trim_from is beyond the end of the video")

    def test_ffprobe_required_for_clips(self):
        cases = [("two clips", [("input01.mp4", MP4), ("input02.mp4", MP4)],
                  "FFprobe is required for multi-clip editing"),
                 ("one clip", [("input01.mp4", MP4)], "FFprobe is required for video processing")]
        for name, members, text in cases:
            with self.subTest(name), path_without("ffprobe"):
                with self.assertRaises(worker.JobError) as caught:
                    self.convert("video_edit", members)
                self.assertEqual(str(caught.exception), text)

    def test_missing_upload(self):
        for name in ["", "input.mp4", "../input.mp4"]:
            with self.subTest(name=name):
                folder = self.fixture.folder(new_id())
                folder.mkdir()
                with self.assertRaises(worker.JobError) as caught:
                    worker.convert_video(new_id(), {"kind": "video_edit", "input_file": name},
                                         folder)
                self.assertEqual(str(caught.exception), "An uploaded video or image is required")


if __name__ == "__main__":
    unittest.main()
