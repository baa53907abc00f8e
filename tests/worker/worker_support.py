"""What the media worker's tests share.

The worker is imported from assets/worker and run in this process on an
ephemeral port with a store of its own, so tests can shorten its connection
limits and replace its clock; tests of start-up run it as a child process.
The sandbox ComfyUI and model servers come from tools/sandbox. Media inputs
are made here with the real FFmpeg: a few seconds at low resolution.
"""
import base64
import contextlib
import hashlib
import http.client
import io
import json
import logging
import os
import pathlib
import queue
import re
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

REPO = pathlib.Path(__file__).resolve().parents[2]
WORKER_SCRIPT = REPO / "assets" / "worker" / "tarvo_node_worker.py"
WORKFLOWS = REPO / "assets" / "workflows"
sys.path[:0] = [str(WORKER_SCRIPT.parent), str(REPO / "tools" / "sandbox")]

import comfyui_server  # noqa: E402
import model_server  # noqa: E402
import tarvo_node_worker as worker  # noqa: E402

# Job failures are logged at WARNING on purpose; the tests check them
# through the job state instead.
logging.getLogger("tarvo_node_worker").setLevel(logging.CRITICAL)

KEY = secrets.token_hex(24)
ARTIFACTS = pathlib.Path(os.environ.get("TARVO_TEST_ARTIFACTS")
                         or REPO / "build" / "test-artifacts") / "worker"
FONT_THAI = "/usr/share/fonts/truetype/tlwg/Loma.ttf"
FONT_LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
PYTHON = sys.executable


def new_id(prefix=""):
    return (prefix + secrets.token_hex(16))[:32]


def require_ffmpeg():
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        raise unittest.SkipTest("FFmpeg and FFprobe are not installed "
                                "(scripts/bootstrap installs them)")


def signed_headers(method, target, body=b"", stamp=None, key=KEY):
    stamp = int(time.time()) if stamp is None else stamp
    return {"X-Node-Timestamp": str(stamp),
            "X-Node-Signature": worker.sign(key, stamp, method, target, body)}


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def music_workflow_file(folder, audio_codes=False):
    """The music template as the agent writes it, with the language-model
    switch filled in."""
    data = (WORKFLOWS / "ace_step15_music_workflow.json").read_bytes()
    data = data.replace(b'"__TARVO_MUSIC_LM__"', b"true" if audio_codes else b"false")
    path = pathlib.Path(folder) / "ace_step15_music_workflow.json"
    path.write_bytes(data)
    return str(path)


@contextlib.contextmanager
def path_without(*tools):
    """PATH with a folder holding only the FFmpeg tools not named."""
    folder = tempfile.mkdtemp(prefix="tarvo-path-")
    try:
        for tool in ("ffmpeg", "ffprobe"):
            found = shutil.which(tool)
            if tool not in tools and found:
                os.symlink(found, os.path.join(folder, tool))
        old = os.environ["PATH"]
        os.environ["PATH"] = folder
        try:
            yield folder
        finally:
            os.environ["PATH"] = old
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class WorkerFixture:
    """An in-process worker with its own store, on an ephemeral port, talking
    to its own sandbox ComfyUI and model server."""

    def __init__(self, image_workflow="dreamshaper8_image_workflow.json",
                 video_workflow="wan21_t2v_video_workflow.json", music=False,
                 font=FONT_LATIN, models=(), extra_env=None):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-worker-"))
        self.base = self.work / "store"
        self.base.mkdir()
        self.comfy = comfyui_server.start(port=0)
        self.ollama = model_server.start(port=0, models=list(models))
        env = {
            "TARVO_NODE_WORK_DIR": str(self.base),
            "TARVO_NODE_BIND": "127.0.0.1",
            "TARVO_NODE_PORT": "0",
            "TARVO_NODE_SHARED_KEY": KEY,
            "TARVO_COMFY_URL": self.comfy.url("/"),
            "TARVO_OLLAMA_URL": self.ollama.url(""),
            "TARVO_IMAGE_WORKFLOW": str(WORKFLOWS / image_workflow) if image_workflow else "",
            "TARVO_VIDEO_WORKFLOW": str(WORKFLOWS / video_workflow) if video_workflow else "",
            "TARVO_MUSIC_WORKFLOW": music_workflow_file(self.work) if music else "",
            "TARVO_FFMPEG_FONT": font or "",
        }
        env.update(extra_env or {})
        self.env = env
        self.config = worker.configure(env)
        self.server = worker.make_server(self.config)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        worker.POOL.shutdown(wait=True, cancel_futures=True)
        self.comfy.close()
        self.ollama.close()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- requests --------------------------------------------------------

    def request(self, method, target, body=b"", headers=None, sign=True,
                stamp=None, timeout=30):
        all_headers = signed_headers(method, target, body, stamp) if sign else {}
        all_headers.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, target, skip_accept_encoding=True)
            if method == "POST" and "Content-Length" not in all_headers:
                all_headers["Content-Length"] = str(len(body))
            for name, value in all_headers.items():
                if value is not None:
                    conn.putheader(name, value)
            conn.endheaders(body if body else None)
            response = conn.getresponse()
            return Response(response.status, response.headers, response.read())
        finally:
            conn.close()

    def get(self, target, **kwargs):
        return self.request("GET", target, **kwargs)

    def post_job(self, job, **kwargs):
        body = json.dumps(job).encode()
        return self.request("POST", "/v1/jobs", body, **kwargs)

    def submit(self, kind, job_id=None, upload=None, ext="", **fields):
        job_id = job_id or new_id()
        job = {"id": job_id, "kind": kind, **fields}
        if upload is not None:
            job["input_base64"] = base64.b64encode(upload).decode()
            job["input_ext"] = ext
        response = self.post_job(job)
        if response.status != 202:
            raise AssertionError(f"job refused: {response.status} {response.body!r}")
        return job_id

    def wait(self, job_id, timeout=240):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.get("/v1/jobs/" + job_id).json()
            if state.get("state") in ("done", "error"):
                return state
            time.sleep(0.1)
        raise AssertionError(f"job {job_id} did not finish within {timeout} s")

    def run(self, kind, **kwargs):
        return self.wait(self.submit(kind, **kwargs))

    def folder(self, job_id):
        return self.base / job_id

    def folders(self):
        return sorted(os.listdir(self.base))


def raw_exchange(port, data, read_timeout=10.0):
    """Sends raw bytes and reads until the server closes or answers; returns
    the bytes received and the seconds until the connection ended."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as sock:
        if data:
            sock.sendall(data)
        chunks = []
        while True:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks), time.monotonic() - started


# -- media -------------------------------------------------------------------

def ffmpeg(*args, cwd=None):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                    *map(str, args)], check=True, cwd=cwd, timeout=120,
                   stdin=subprocess.DEVNULL)


def make_image(path, color="0x203060", size="320x240"):
    ffmpeg("-f", "lavfi", "-i", f"color=c={color}:s={size}", "-frames:v", "1", path)
    return pathlib.Path(path)


def make_clip(path, seconds=2, size="160x120", rate=25, audio=None, color=None):
    """A small clip, moving test pattern or one dark colour; audio is None
    (no sound track) or an aevalsrc expression."""
    source = f"color=c={color}:" if color else "testsrc2="
    args = ["-f", "lavfi", "-i", f"{source}s={size}:r={rate}:d={seconds}"]
    if audio:
        args += ["-f", "lavfi", "-i", f"aevalsrc={audio}:s=48000:d={seconds}"]
    path = pathlib.Path(path)
    if path.suffix == ".webm":
        args += ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-b:v", "200k"]
    else:
        args += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
    if audio:
        args += ["-c:a", "libopus" if path.suffix == ".webm" else "aac", "-shortest"]
    ffmpeg(*args, path)
    return path


def probe(path):
    output = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams",
                             "-of", "json", str(path)], check=True, capture_output=True,
                            timeout=60).stdout
    return json.loads(output)


def streams(info, kind):
    return [s for s in info["streams"] if s["codec_type"] == kind]


def gray_frame(path, at, width, height):
    """One frame at `at` seconds as rows of 8-bit luma, scaled to width x height."""
    data = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                           "-ss", str(at), "-i", str(path), "-frames:v", "1",
                           "-vf", f"scale={width}:{height}", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], check=True, capture_output=True,
                          timeout=60).stdout
    return [data[y * width:(y + 1) * width] for y in range(height)]


def save_frame(path, at, name):
    """Keeps a frame as a PNG among the test artifacts, for people to look at."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    target = ARTIFACTS / name
    ffmpeg("-ss", at, "-i", path, "-frames:v", "1", target)
    return target


def loudness(path, start, seconds, audio_filter):
    """Integrated loudness (LUFS) of a window of the sound after a filter,
    measured with FFmpeg's EBU R128 meter."""
    result = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostdin", "-ss", str(start), "-t", str(seconds),
         "-i", str(path), "-vn", "-af", f"{audio_filter},ebur128", "-f", "null", "-"],
        check=True, capture_output=True, text=True, timeout=60).stderr
    summary = result[result.rfind("Summary:"):]
    match = re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary)
    if match is None:
        raise AssertionError("no loudness summary from FFmpeg")
    return float(match.group(1)) if match.group(1) != "-inf" else -120.0


# -- archives ----------------------------------------------------------------

def zip_bytes(members):
    """members: (name, data) or (name, data, compression)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for member in members:
            name, data = member[0], member[1]
            method = member[2] if len(member) > 2 else zipfile.ZIP_STORED
            archive.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return buffer.getvalue()


def patch_central_sizes(data, index, compressed=None, uncompressed=None, flags=None):
    """The archive with the central directory entry `index` (from 0) saying
    other sizes or flags than its data has: what a forged archive declares."""
    data = bytearray(data)
    position = -1
    for _ in range(index + 1):
        position = data.index(b"PK\x01\x02", position + 1)
    if flags is not None:
        struct.pack_into("<H", data, position + 8, flags)
    if compressed is not None:
        struct.pack_into("<I", data, position + 20, compressed)
    if uncompressed is not None:
        struct.pack_into("<I", data, position + 24, uncompressed)
    return bytes(data)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def process_memory(field="VmRSS", pid="self"):
    """A memory figure of a process in bytes, from /proc (Linux), or None
    where there is no /proc."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


class WorkerProcess:
    """The worker as the agent runs it: a child process configured by its
    environment, on an ephemeral port that it announces in its log."""

    def __init__(self, env, cwd):
        self.process = subprocess.Popen([PYTHON, str(WORKER_SCRIPT)], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, cwd=cwd)
        self.lines = []
        self.port = None
        # Lines come through a reader thread: select() on the buffered pipe
        # would not see a second line already read into the buffer with the
        # first, and the announcement often arrives that way.
        lines = self._pending = queue.Queue()

        def read():
            for line in self.process.stderr:
                lines.put(line)
            lines.put(None)

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 20
        while self.port is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            try:
                line = lines.get(timeout=remaining)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            match = re.search(r"AI media node on 127\.0\.0\.1:(\d+) "
                              r"\(keep on private network\)", line)
            if match:
                self.port = int(match.group(1))
        if self.port is None:
            self.stop()
            raise AssertionError("the worker did not announce its port: "
                                 + "".join(self.lines))

    def request(self, method, target, body=b"", timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, target, body=body or None,
                         headers=signed_headers(method, target, body))
            response = conn.getresponse()
            return Response(response.status, response.headers, response.read())
        finally:
            conn.close()

    def peak_memory(self):
        """The process's peak resident set in bytes (Linux)."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmHWM in /proc")

    def stop(self):
        """Kills the worker; returns everything it logged."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self._reader.join(timeout=10)
        while True:
            try:
                line = self._pending.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.lines.append(line)
        return "".join(self.lines)
