"""Tests for the media site: the stand-in downloads of
tools/sandbox/media_site.py, served by the coordinator under /site/."""

import hashlib
import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zipfile

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "sandbox"
sys.path.insert(0, str(TOOLS))
import coordinator  # noqa: E402
import media_site  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
TUNNEL_RE = re.compile(r"https://[A-Za-z0-9.-]+\.trycloudflare\.com")

WORK = None
SITE = None
PATHS = None
SERVER = None


def _fake_tool(folder, name):
    """A program that answers -version as FFmpeg's do, and tells where it
    lives and what it was given."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(f'#!/bin/sh\necho "{name} version sandbox ($0) $*"\n')
    path.chmod(0o755)
    return str(path)


def setUpModule():
    global WORK, SITE, PATHS, SERVER
    WORK = pathlib.Path(tempfile.mkdtemp(prefix="media-site-test-"))
    SITE = WORK / "site"
    # Where Debian's FFmpeg is missing, the hand-over through the archive's
    # scripts is still checked.
    tools = {name: shutil.which(name) or _fake_tool(WORK / "tools", name)
             for name in ("ffmpeg", "ffprobe")}
    PATHS = media_site.build(SITE, ffmpeg=tools["ffmpeg"], ffprobe=tools["ffprobe"])
    SERVER = coordinator.start(WORK / "certs", site=SITE)


def tearDownModule():
    if SERVER is not None:
        SERVER.close()
    shutil.rmtree(WORK, ignore_errors=True)


def fetch(path, method="GET", headers=None):
    """(status, headers, body) of one request on a new connection."""
    conn = http.client.HTTPSConnection("127.0.0.1", SERVER.port,
                                       context=SERVER.ssl_context(), timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def site_path(key):
    return "/site/" + media_site.PATHS[key]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def top_entries(archive):
    with zipfile.ZipFile(archive) as zf:
        return sorted({name.split("/")[0] + ("/" if "/" in name else "")
                       for name in zf.namelist()})


class SiteRouteTest(unittest.TestCase):
    def test_files_arrive_whole(self):
        for key in ("checkpoint", "comfyui_zip", "cloudflared", "ffmpeg_zip"):
            with self.subTest(key):
                expected = pathlib.Path(PATHS[key]).read_bytes()
                status, headers, body = fetch(site_path(key))
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/octet-stream")
                self.assertEqual(int(headers["Content-Length"]), len(expected))
                self.assertEqual(sha256(body), sha256(expected))
                status, headers, body = fetch(site_path(key), "HEAD")
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(int(headers["Content-Length"]), len(expected))

    def test_the_rest_of_a_file_is_sent_while_it_is_the_same_file(self):
        path = site_path("cloudflared")
        whole = pathlib.Path(PATHS["cloudflared"]).read_bytes()
        SERVER.control("site/reset")
        status, headers, _ = fetch(path, "HEAD")
        etag = headers["ETag"]
        cases = [
            ("the rest, validator matching", {"Range": "bytes=1000-", "If-Range": etag},
             206, whole[1000:], f"bytes 1000-{len(whole) - 1}/{len(whole)}"),
            ("the rest, no validator", {"Range": "bytes=5-"}, 206, whole[5:],
             f"bytes 5-{len(whole) - 1}/{len(whole)}"),
            ("a validator of another file", {"Range": "bytes=1000-", "If-Range": '"old"'},
             200, whole, None),
            ("a range that is not a tail", {"Range": "bytes=0-10"}, 200, whole, None),
            ("past the end", {"Range": f"bytes={len(whole)}-", "If-Range": etag}, 416, b"",
             f"bytes */{len(whole)}"),
        ]
        sent = 0
        for name, ask, want_status, want_body, want_range in cases:
            with self.subTest(name):
                status, headers, body = fetch(path, headers=ask)
                self.assertEqual(status, want_status)
                self.assertEqual(sha256(body), sha256(want_body))
                self.assertEqual(headers["Content-Range"], want_range)
                sent += len(body)
        self.assertEqual(SERVER.query("site"), {path: sent})

    def test_a_rate_slows_the_files_down(self):
        SERVER.control("settings", site_rate_bytes=4 << 20)
        self.addCleanup(SERVER.control, "settings", site_rate_bytes=0)
        began = time.monotonic()
        status, _, body = fetch(site_path("cloudflared"))
        self.assertEqual(status, 200)
        # About a quarter of a second for a little more than a megabyte.
        self.assertGreater(time.monotonic() - began, 0.2)

    def test_folder_serves_its_index(self):
        cases = [("/site/whl/cu126/torch/", "whl/cu126/torch/index.html"),
                 ("/site/whl/cu126/torch", "whl/cu126/torch/index.html"),
                 ("/site/whl/cu126/", "whl/cu126/index.html")]
        for path, index in cases:
            with self.subTest(path):
                status, headers, body = fetch(path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith("text/html"))
                self.assertEqual(body, (SITE / index).read_bytes())

    def test_nothing_outside_the_site_is_served(self):
        (WORK / "secret.txt").write_text("secret")
        (SITE / "no-index").mkdir(exist_ok=True)
        links = {"outside-link": WORK / "secret.txt",
                 "outside-folder": WORK,
                 "inside-link": pathlib.Path(PATHS["checkpoint"])}
        for name, target in links.items():
            (SITE / name).unlink(missing_ok=True)
            (SITE / name).symlink_to(target)
            self.addCleanup((SITE / name).unlink)
        refused = ["/site/../secret.txt", "/site/%2e%2e/secret.txt",
                   "/site/whl/..%2f..%2fsecret.txt", "/site/..%5csecret.txt",
                   "/site/%2F" + str(WORK / "secret.txt"), "/site//etc/passwd",
                   "/site/outside-link", "/site/outside-folder/secret.txt",
                   "/site/whl/cu126/torch%00", "/site/no-index/",
                   "/site/whl/cu126/missing.whl", "/sitex/whl/cu126/"]
        for path in refused:
            with self.subTest(path):
                status, _, body = fetch(path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"secret", body)
        status, _, body = fetch("/site/inside-link")
        self.assertEqual((status, len(body)), (200, media_site.CHECKPOINT_BYTES))

    def test_site_folder_can_change_while_running(self):
        other = WORK / "other-site"
        (other / "whl").mkdir(parents=True, exist_ok=True)
        (other / "whl" / "index.html").write_text("other")
        self.addCleanup(setattr, SERVER, "site", SITE)
        cases = [(None, "/site/whl/cu126/", 404),
                 (other, "/site/whl/cu126/", 404),
                 (other, "/site/whl/", 200),
                 (SITE, "/site/whl/cu126/", 200)]
        for folder, path, expected in cases:
            with self.subTest(folder=folder, path=path):
                SERVER.site = folder
                self.assertEqual(fetch(path)[0], expected)

    def test_faults_apply_to_site_paths(self):
        path = site_path("comfyui_zip")
        self.addCleanup(SERVER.control, "faults/clear")
        SERVER.control("requests/reset")

        SERVER.fault(path, status=500, times=1)
        self.assertEqual(fetch(path)[0], 500)
        self.assertEqual(fetch(path)[0], 200)

        SERVER.fault(path, drop=True, times=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            fetch(path)

        # A fault on every node API path leaves downloads alone.
        SERVER.fault("*", status=503)
        self.assertEqual(fetch(path)[0], 200)

        logged = [(entry["method"], entry["status"])
                  for entry in SERVER.requests(path=path)]
        self.assertEqual(logged, [("GET", 500), ("GET", 200), ("GET", None),
                                  ("GET", 200)])

    def test_only_get_and_head(self):
        status, headers, _ = fetch(site_path("checkpoint"), "POST")
        self.assertEqual(status, 405)
        self.assertEqual(headers["Allow"], "GET, HEAD")


class BuildTest(unittest.TestCase):
    def test_rebuild_keeps_or_replaces_the_ffmpeg_archive(self):
        site = WORK / "rebuilt"
        fakes = [_fake_tool(WORK / "rebuilt-tools" / x, "ffmpeg") for x in "ab"]
        first = media_site.build(site, ffmpeg=fakes[0])
        archive = pathlib.Path(first["ffmpeg_zip"])
        before = archive.stat().st_ino
        small = {key: pathlib.Path(first[key]).read_bytes()
                 for key in ("comfyui_zip", "cloudflared", "python_installer")}
        media_site.build(site, ffmpeg=fakes[0])
        self.assertEqual(archive.stat().st_ino, before)
        for key, data in small.items():
            self.assertEqual(pathlib.Path(first[key]).read_bytes(), data, key)
        media_site.build(site, ffmpeg=fakes[1])
        self.assertNotEqual(archive.stat().st_ino, before)
        script = WORK / "rebuilt-tools" / "ffmpeg.exe"
        with zipfile.ZipFile(archive) as zf:
            script.write_bytes(zf.read(media_site.FFMPEG_TOP + "/bin/ffmpeg.exe"))
        script.chmod(0o755)
        run = subprocess.run([str(script), "-i", "a b.wav"], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.stdout, f"ffmpeg version sandbox ({fakes[1]}) -i a b.wav\n")

    def test_checkpoints_are_valid_safetensors(self):
        site = WORK / "checkpoints"
        for size in (media_site.CHECKPOINT_BYTES, 3 << 30):
            with self.subTest(size=size):
                path = media_site.build(site, music_bytes=size)["music_checkpoint"]
                with open(path, "rb") as f:
                    length = int.from_bytes(f.read(8), "little")
                    header = json.loads(f.read(length))
                self.assertEqual(os.path.getsize(path), size)
                self.assertEqual(8 + length + header["weight"]["data_offsets"][1],
                                 size)


class PipIndexTest(unittest.TestCase):
    def test_pip_installs_from_the_index(self):
        venv = WORK / "venv"
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", str(venv)], check=True,
                       capture_output=True, timeout=60)
        index = SERVER.site_url(media_site.PATHS["pip_index"])
        # Only this index and this CA: no pip configuration, and none of the
        # CA bundle variables that requests prefers to pip's own --cert.
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("PIP_")
               and name not in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")}
        env.update(PIP_CERT=SERVER.ca_file, PIP_INDEX_URL=index,
                   PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1",
                   PIP_NO_INPUT="1")
        pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet"]
        with zipfile.ZipFile(PATHS["comfyui_zip"]) as zf:
            zf.extract("ComfyUI-master/requirements.txt", WORK / "comfy-req")
        requirements = WORK / "comfy-req" / "ComfyUI-master" / "requirements.txt"
        for args in (["--index-url", index, "torch", "torchvision", "torchaudio"],
                     ["-r", str(requirements)]):
            run = subprocess.run(pip + args, env=env, capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
        check = subprocess.run(
            [str(venv / "bin" / "python"), "-c",
             "import torch, torchvision, torchaudio, tarvo_comfy_requirement as r;"
             "print(torch.__version__, r.__version__)"],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(check.stdout.split(), ["0.0.1", "0.0.1"], check.stderr)


class ComfyUIArchiveTest(unittest.TestCase):
    def test_layouts(self):
        self.assertEqual(top_entries(PATHS["comfyui_zip"]), ["ComfyUI-master/"])
        self.assertEqual(top_entries(PATHS["comfyui_two_entries_zip"]),
                         ["ComfyUI-master/", "README.md"])
        with zipfile.ZipFile(PATHS["comfyui_zip"]) as zf:
            self.assertIn("ComfyUI-master/models/checkpoints/put_checkpoints_here",
                          zf.namelist())

    def test_main_starts_the_sandbox_server(self):
        folder = WORK / "comfy"
        with zipfile.ZipFile(PATHS["comfyui_zip"]) as zf:
            zf.extractall(folder)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        process = subprocess.Popen(
            [SYSTEM_PYTHON, "main.py", "--listen", "127.0.0.1", "--port", str(port),
             "--disable-auto-launch"],
            cwd=folder / "ComfyUI-master", stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.addCleanup(process.__exit__, None, None, None)  # closes the pipes, waits
        self.addCleanup(process.kill)
        url = f"http://127.0.0.1:{port}/history/none"
        deadline = time.monotonic() + 10
        while True:
            try:
                with urllib.request.urlopen(url, timeout=2) as response:
                    self.assertEqual(json.load(response), {})
                break
            except (urllib.error.URLError, ConnectionError):
                if process.poll() is not None or time.monotonic() > deadline:
                    self.fail(f"no answer on port {port}: "
                              f"{process.stderr.read() if process.poll() else ''}")
                time.sleep(0.1)


class CloudflaredTest(unittest.TestCase):
    def launch(self, log_dir):
        process = subprocess.Popen(
            [PATHS["cloudflared"], "tunnel", "--url", "http://127.0.0.1:18782"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, TARVO_FAKE_CLOUDFLARED_LOG_DIR=str(log_dir)))
        self.addCleanup(process.__exit__, None, None, None)  # closes the pipes, waits
        self.addCleanup(process.kill)
        for line in process.stderr:
            found = TUNNEL_RE.search(line)
            if found:
                return process, found.group(0)
        self.fail("no tunnel address on stderr")

    def test_announces_a_new_address_and_runs_until_terminated(self):
        self.assertGreaterEqual(os.path.getsize(PATHS["cloudflared"]), 1 << 20)
        log_dir = WORK / "cloudflared"
        log_dir.mkdir(exist_ok=True)
        runs = [self.launch(log_dir) for _ in range(2)]
        self.assertNotEqual(runs[0][1], runs[1][1])
        launches = (log_dir / PATHS["cloudflared_launch_log"]).read_text()
        self.assertEqual(launches.splitlines(),
                         [f"pid={p.pid} url={url}" for p, url in runs])
        for process, _ in runs:
            self.assertIsNone(process.poll())
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(10), 0)
            self.assertEqual(process.stdout.read(), "")


class FfmpegArchiveTest(unittest.TestCase):
    def test_layouts_and_sizes(self):
        cases = [("ffmpeg_zip", [media_site.FFMPEG_TOP + "/"]),
                 ("ffmpeg_two_entries_zip", [media_site.FFMPEG_TOP + "/",
                                             "ffmpeg-master-latest-win64-lgpl/"])]
        for key, tops in cases:
            with self.subTest(key):
                self.assertGreater(os.path.getsize(PATHS[key]), 52_428_800)
                self.assertEqual(top_entries(PATHS[key]), tops)

    def test_extracted_tools_run(self):
        folder = WORK / "ffmpeg"
        unzip = subprocess.run(["unzip", "-q", "-o", PATHS["ffmpeg_zip"], "-d",
                                str(folder)], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(unzip.returncode, 0, unzip.stdout + unzip.stderr)
        for name in ("ffmpeg", "ffprobe"):
            with self.subTest(name):
                tool = folder / media_site.FFMPEG_TOP / "bin" / (name + ".exe")
                self.assertGreater(tool.stat().st_size, 1 << 20)
                run = subprocess.run([str(tool), "-version"], capture_output=True,
                                     text=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith(name + " version"), run.stdout)


class PythonInstallerTest(unittest.TestCase):
    def install(self, fail):
        root = pathlib.Path(tempfile.mkdtemp(dir=WORK))
        env = dict(os.environ, ProgramFiles=str(root / "Program Files"))
        env.pop(media_site.PYINSTALL_FAIL_ENV, None)
        if fail:
            env[media_site.PYINSTALL_FAIL_ENV] = "1"
        log = root / "install.log"
        run = subprocess.run(
            [PATHS["python_installer"], "/quiet", "InstallAllUsers=1",
             "PrependPath=1", "Include_launcher=0", "/log", str(log)],
            env=env, capture_output=True, text=True, timeout=30)
        return run, root / "Program Files" / "Python312", log

    def test_installs_a_working_python(self):
        run, target, log = self.install(fail=False)
        self.assertEqual((run.returncode, run.stdout), (0, ""), run.stderr)
        self.assertTrue(log.read_text().strip())
        check = subprocess.run(
            [str(target / "python.exe"), "-c", "import sys, venv; print(sys.version_info[0])"],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(check.stdout.strip(), "3", check.stderr)

    def test_failure_installs_nothing(self):
        run, target, log = self.install(fail=True)
        # What a Linux parent sees of the installer's 1603: its low byte.
        self.assertEqual(run.returncode, 1603 & 0xFF)
        self.assertTrue(log.read_text().strip())
        self.assertFalse(target.exists())


if __name__ == "__main__":
    unittest.main()
