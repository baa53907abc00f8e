#!/usr/bin/env python3
"""Stand-in for the ComfyUI server, for the media worker's tests and demo.

    python3 comfyui_server.py [--host 127.0.0.1] [--port 8188] [--ports-file FILE]

Serves the three calls the worker makes (POST /prompt, GET /history/<id>,
GET /view), the two the node makes while the computer's owner needs the
graphics card (POST /free, GET /queue), and a control surface under /_control
on the same port, through which tests script what each queued graph turns
into and read back every graph and every /free received. With --port 0 the port is ephemeral; it is written as
{"port": N} to FILE (atomically) and printed as one line.

In-process use:  handle = start(port=0); handle.script({...}); ...; handle.close()

Outcomes, files and control routes are listed in README.md next to this file.
"""

import argparse
import array
import copy
import io
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import uuid
import wave
import zlib

# Sibling modules: run from or imported with this folder on sys.path.
import sandbox_cli
import sandbox_http

DEFAULT_PORT = 8188
POLL_SECONDS = 0.05
RESULTS = {"success", "error", "incomplete", "no_output", "hang", "reject"}
OUTCOME_KEYS = {"result", "polls", "output", "file", "size", "content_length",
                "messages", "tone_hz", "amplitude"}
OUTPUT_KEYS = {"key", "filename", "subfolder", "type"}
# Stands in for the generated files' content when a test asks for a size.
PATTERN = bytes(range(251))
MAX_GENERATED_SECONDS = 60.0


class ControlError(ValueError):
    """A control request that cannot be applied."""


def check_outcome(outcome):
    """A copy of outcome with its defaults, or ControlError."""
    if not isinstance(outcome, dict):
        raise ControlError("an outcome is a JSON object")
    unknown = set(outcome) - OUTCOME_KEYS
    if unknown:
        raise ControlError(f"unknown outcome keys: {sorted(unknown)}")
    result = outcome.get("result", "success")
    if result not in RESULTS:
        raise ControlError(f"result must be one of {sorted(RESULTS)}")
    polls = outcome.get("polls", 0)
    if isinstance(polls, bool) or not isinstance(polls, int) or polls < 0:
        raise ControlError("polls must be a non-negative integer")
    output = outcome.get("output")
    if output is not None:
        if not isinstance(output, dict) or set(output) - OUTPUT_KEYS:
            raise ControlError(f"output takes {sorted(OUTPUT_KEYS)}")
    size = outcome.get("size")
    if size is not None and (isinstance(size, bool) or not isinstance(size, int)
                             or size < 0):
        raise ControlError("size must be a non-negative integer")
    path = outcome.get("file")
    if path is not None and (not isinstance(path, str) or not os.path.isfile(path)):
        raise ControlError("file must name an existing file")
    for key in ("tone_hz", "amplitude"):
        value = outcome.get(key)
        if value is not None and (isinstance(value, bool)
                                  or not isinstance(value, (int, float)) or value < 0):
            raise ControlError(f"{key} must be a non-negative number")
    checked = dict(outcome)
    checked.update(result=result, polls=polls)
    checked.setdefault("content_length", True)
    return checked


# -- generated files -------------------------------------------------------

def png_bytes(width, height):
    """A valid RGB PNG: a colour ramp, so it is not blank."""
    width, height = max(1, int(width)), max(1, int(height))
    rows = bytearray()
    for y in range(height):
        shade = 40 + (160 * y) // max(1, height - 1)
        row = bytes((shade, 90, 200 - shade // 2)) * width
        rows += b"\x00" + row

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


def wav_bytes(seconds, tone_hz=220.0, amplitude=0.3, rate=48000):
    """A stereo 16-bit WAV of one sine tone."""
    seconds = max(0.1, min(MAX_GENERATED_SECONDS, float(seconds)))
    count = int(seconds * rate)
    step = 2 * math.pi * tone_hz / rate
    level = 32767 * min(1.0, amplitude)
    samples = array.array("h")
    for i in range(count):
        value = int(level * math.sin(step * i))
        samples.append(value)
        samples.append(value)
    if sys.byteorder != "little":
        samples.byteswap()
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.tobytes())
    return buffer.getvalue()


def webm_bytes(width, height):
    """A one-second VP9 WebM made by FFmpeg, or a bare WebM header where
    FFmpeg is missing (enough for the worker to fetch, not to convert)."""
    if shutil.which("ffmpeg") is None:
        return b"\x1a\x45\xdf\xa3" + bytes(60)
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "out.webm")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                        "-y", "-f", "lavfi", "-i",
                        f"testsrc2=s={width}x{height}:r=24:d=1",
                        "-c:v", "libvpx-vp9", "-b:v", "200k", "-deadline", "realtime",
                        target], check=True, timeout=120, stdin=subprocess.DEVNULL)
        with open(target, "rb") as handle:
            return handle.read()


def _int_input(graph, class_type, name):
    for node in graph.values():
        if isinstance(node, dict) and node.get("class_type") == class_type:
            value = node.get("inputs", {}).get(name)
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                return value
    return None


def _graph_kind(graph):
    classes = {node.get("class_type") for node in graph.values()
               if isinstance(node, dict)}
    if "SaveAudio" in classes:
        return "audio"
    if classes & {"SaveWEBM", "SaveVideo", "SaveAnimatedWEBP"}:
        return "video"
    return "image"


# -- state -----------------------------------------------------------------

def comfy_folders(base, temp_directory=None, user_directory=None, output_directory=None,
                  input_directory=None):
    """ComfyUI's folders as its switches name them: each beside main.py
    (`base`) unless named, and the scratch folder "temp" below
    --temp-directory (never that folder itself)."""
    base = os.path.abspath(base)
    return {
        "temp": os.path.join(os.path.abspath(temp_directory or base), "temp"),
        "user": os.path.abspath(user_directory or os.path.join(base, "user")),
        "output": os.path.abspath(output_directory or os.path.join(base, "output")),
        "input": os.path.abspath(input_directory or os.path.join(base, "input")),
    }


def _windows_would_remove(folder):
    """Whether Windows would let this account remove the folder: DELETE on
    the folder itself, which the companion's Modify entry on it carries (its
    POSIX stand-in: the folder is writable by us)."""
    return os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK)


def prepare_folders(folders):
    """What ComfyUI does to its folders at start, before it listens:
    main.py's cleanup_temp() removes the scratch folder with
    shutil.rmtree(temp, ignore_errors=True), then main.py makes it again
    with an unguarded os.makedirs(temp, exist_ok=True), so a folder that
    could be removed but not made again stops ComfyUI with a PermissionError
    at every start. Linux refuses the removal without write on the parent,
    which Windows does not ask (DELETE on the folder is enough there); so the
    Windows outcome is raised here too, as ComfyUI would meet it on Windows.
    The user folder is made (UserManager) and written (its settings and, in
    recent versions, its database live there); input and output are made."""
    temp = folders["temp"]
    removable_on_windows = _windows_would_remove(temp)
    shutil.rmtree(temp, ignore_errors=True)
    parent = os.path.dirname(temp)
    if removable_on_windows and not os.access(parent, os.W_OK | os.X_OK):
        # Windows removed it; making it again needs add-subdirectory on the
        # parent, which this account does not hold.
        raise PermissionError(13, "[WinError 5] Access is denied (the folder was removed: "
                                  "DELETE on it; it cannot be made again: no add-subdirectory "
                                  "on its parent)", temp)
    os.makedirs(temp, exist_ok=True)
    for name in ("user", "output", "input"):
        os.makedirs(folders[name], exist_ok=True)
    os.makedirs(os.path.join(folders["user"], "default"), exist_ok=True)
    with open(os.path.join(folders["user"], "comfyui.db"), "ab"):
        pass


class _State:
    def __init__(self):
        self.lock = threading.RLock()
        self.stop = threading.Event()
        self.temp_dir = None  # where previews are written, when known
        self.reset()

    def reset(self):
        with self.lock:
            self.queue = []
            self.default = check_outcome({})
            self.prompts = {}
            self.graphs = []
            self.log = []
            self.files = {}
            self.counter = 0
            self.webm_cache = {}
            # The body of every POST /free, oldest first.
            self.frees = []

    def record(self, method, path):
        with self.lock:
            self.log.append({"method": method, "path": path})

    def next_outcome(self):
        with self.lock:
            return self.queue.pop(0) if self.queue else copy.deepcopy(self.default)

    def apply(self, changes):
        if not isinstance(changes, dict) or set(changes) - {"outcomes", "default", "reset"}:
            raise ControlError("control takes \"outcomes\", \"default\" and \"reset\"")
        outcomes = changes.get("outcomes", [])
        if not isinstance(outcomes, list):
            raise ControlError("outcomes must be a list")
        checked = [check_outcome(item) for item in outcomes]
        default = None
        if changes.get("default") is not None:
            default = check_outcome(changes["default"])
        with self.lock:
            if changes.get("reset"):
                self.reset()
            self.queue.extend(checked)
            if default is not None:
                self.default = default
            return self.snapshot()

    def snapshot(self):
        with self.lock:
            return {"queued_outcomes": copy.deepcopy(self.queue),
                    "default": copy.deepcopy(self.default),
                    "prompts": {pid: {"outcome": p["outcome"], "polls": p["polls"]}
                                for pid, p in self.prompts.items()},
                    "frees": copy.deepcopy(self.frees)}

    def unfinished(self):
        """The prompts still in ComfyUI's queue, in the order it runs them:
        each until its history entry has been read as finished (a prompt
        scripted to hang never finishes)."""
        with self.lock:
            waiting = [p for p in self.prompts.values()
                       if p["outcome"]["result"] == "hang"
                       or p["polls"] <= p["outcome"]["polls"]]
            return sorted(waiting, key=lambda p: p["number"])

    def produce(self, prompt_id):
        """The output item of a finished prompt, made once on first need."""
        with self.lock:
            prompt = self.prompts[prompt_id]
            if prompt.get("item") is not None:
                return prompt["item"]
            outcome, graph = prompt["outcome"], prompt["graph"]
            self.counter += 1
            kind = _graph_kind(graph)
            given = outcome.get("output") or {}
            if kind == "audio":
                key, name = "audio", f"tarvo_music_{self.counter:05d}_.wav"
            elif kind == "video":
                key, name = "images", f"tarvo_video_{self.counter:05d}_.webm"
            else:
                key, name = "images", f"tarvo_{self.counter:05d}_.png"
            item = {"filename": given.get("filename", name),
                    "subfolder": given.get("subfolder", ""),
                    "type": given.get("type", "output")}
            key = given.get("key", key)
            if outcome.get("file"):
                source = ("file", outcome["file"])
            elif outcome.get("size") is not None:
                source = ("pattern", outcome["size"])
            else:
                source = ("generate", kind, graph, outcome)
            self.files[(item["filename"], item["subfolder"], item["type"])] = (
                source, outcome["content_length"])
            prompt["item"] = item
            prompt["key"] = key
            return item

    def content(self, source):
        """Bytes for a generated source (files and patterns stream)."""
        _, kind, graph, outcome = source
        if kind == "audio":
            seconds = _int_input(graph, "EmptyAceStep1.5LatentAudio", "seconds") or 5
            return wav_bytes(seconds, outcome.get("tone_hz", 220.0),
                             outcome.get("amplitude", 0.3))
        if kind == "video":
            width = _int_input(graph, "EmptyHunyuanLatentVideo", "width") or 480
            height = _int_input(graph, "EmptyHunyuanLatentVideo", "height") or 832
            # Small and fast: the worker scales whatever it gets.
            size = (max(16, int(width) // 5) // 2 * 2, max(16, int(height) // 5) // 2 * 2)
            with self.lock:
                if size not in self.webm_cache:
                    self.webm_cache[size] = webm_bytes(*size)
                return self.webm_cache[size]
        width = _int_input(graph, "ImageScale", "width") \
            or _int_input(graph, "EmptyLatentImage", "width") or 512
        height = _int_input(graph, "ImageScale", "height") \
            or _int_input(graph, "EmptyLatentImage", "height") or 512
        return png_bytes(width, height)


# -- HTTP ------------------------------------------------------------------

class _Server(sandbox_http.LoopbackServer):
    def __init__(self, address, state):
        self.state = state
        self.connections = set()
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        with self.state.lock:
            self.connections.add(request)
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            with self.state.lock:
                self.connections.discard(request)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ValueError)) or self.state.stop.is_set():
            return
        super().handle_error(request, client_address)


def _error_messages(prompt_id):
    return [
        ["execution_start", {"prompt_id": prompt_id, "timestamp": 1}],
        ["execution_error", {
            "prompt_id": prompt_id, "node_id": "3", "node_type": "KSampler",
            "executed": ["4", "6", "7", "5"],
            "exception_message": "CUDA out of memory. Tried to allocate 2.00 GiB",
            "exception_type": "torch.OutOfMemoryError",
            "traceback": ["  File \"C:\\Users\\owner\\ComfyUI\\execution.py\", "
                          "line 323, in execute\n"],
            "current_inputs": {"seed": [1]}, "current_outputs": [],
            "timestamp": 2}],
    ]


class _Handler(sandbox_http.QuietHandler):
    server_version = "TarvoComfySandbox/1"

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self._dispatch()

    do_POST = do_GET

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            return json.loads(raw) if raw.strip() else None
        except ValueError:
            return ValueError

    def _send(self, code, body=b"", content_type="application/json; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _json(self, code, value):
        self._send(code, json.dumps(value).encode())

    def _dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        body = self._body() if self.command == "POST" else None
        if path.startswith("/_control"):
            self._control(path, body)
            return
        self.state.record(self.command, self.path)
        if self.command == "POST" and path == "/prompt":
            self._prompt(body)
        elif self.command == "GET" and path.startswith("/history/"):
            self._history(urllib.parse.unquote(path[len("/history/"):]))
        elif self.command == "GET" and path == "/view":
            self._view(urllib.parse.parse_qs(split.query))
        elif self.command == "POST" and path == "/free":
            self._free(body)
        elif self.command == "GET" and path == "/queue":
            self._queue()
        else:
            self._send(404, b"404: Not Found", "text/plain")

    def _control(self, path, body):
        if self.command == "GET" and path == "/_control/graphs":
            with self.state.lock:
                self._json(200, copy.deepcopy(self.state.graphs))
            return
        if self.command == "GET" and path == "/_control/requests":
            with self.state.lock:
                self._json(200, copy.deepcopy(self.state.log))
            return
        if self.command == "GET" and path == "/_control/frees":
            with self.state.lock:
                self._json(200, copy.deepcopy(self.state.frees))
            return
        if self.command == "GET" and path == "/_control/state":
            self._json(200, self.state.snapshot())
            return
        if self.command == "POST" and path in ("/_control", "/_control/reset"):
            changes = {"reset": True} if path == "/_control/reset" else body
            if body is ValueError:
                self._json(400, {"error": "invalid JSON"})
                return
            try:
                self._json(200, self.state.apply(changes or {}))
            except ControlError as error:
                self._json(400, {"error": str(error)})
            return
        self._send(404, b"404: Not Found", "text/plain")

    def _prompt(self, body):
        if not isinstance(body, dict) or not isinstance(body.get("prompt"), dict):
            self._json(400, {"error": {"type": "invalid_prompt",
                                       "message": "Cannot execute because the "
                                                  "prompt is not an object"},
                             "node_errors": {}})
            return
        outcome = self.state.next_outcome()
        graph = body["prompt"]
        prompt_id = str(uuid.uuid4())
        with self.state.lock:
            self.state.graphs.append({"prompt_id": prompt_id,
                                      "client_id": body.get("client_id"),
                                      "prompt": copy.deepcopy(graph)})
        if outcome["result"] == "reject":
            self._json(400, {
                "error": {"type": "prompt_outputs_failed_validation",
                          "message": "Prompt outputs failed validation",
                          "details": "", "extra_info": {}},
                "node_errors": {"4": {"errors": [{
                    "type": "value_not_in_list", "message": "Value not in list",
                    "details": "ckpt_name: 'missing.safetensors' not in []",
                    "extra_info": {}}], "dependent_outputs": ["9"],
                    "class_type": "CheckpointLoaderSimple"}}})
            return
        if self.state.temp_dir:
            # Preview nodes (and the latent previews of a run) are written to
            # the scratch folder, which must therefore stay writable.
            preview = os.path.join(self.state.temp_dir, f"ComfyUI_temp_{prompt_id[:8]}_00001_.png")
            with open(preview, "wb") as handle:
                handle.write(png_bytes(1, 1))
        with self.state.lock:
            number = len(self.state.prompts)
            self.state.prompts[prompt_id] = {"graph": graph, "outcome": outcome,
                                             "client_id": body.get("client_id"),
                                             "polls": 0, "number": number,
                                             "prompt_id": prompt_id}
        self._json(200, {"prompt_id": prompt_id, "number": number, "node_errors": {}})

    def _free(self, body):
        # ComfyUI's handler reads the body with request.json(), so a body
        # that is not JSON ends in aiohttp's plain 500; otherwise it only
        # sets flags for its prompt worker and answers 200 with no body.
        if not isinstance(body, dict):
            self._send(500, b"500 Internal Server Error\n\nServer got itself in trouble",
                       "text/plain; charset=utf-8")
            return
        with self.state.lock:
            self.state.frees.append(copy.deepcopy(body))
        self._send(200, b"", "application/octet-stream")

    def _queue(self):
        # ComfyUI lists each queued prompt as [number, prompt_id, prompt,
        # extra_data, outputs_to_execute]; one runs, the rest wait.
        items = [[p["number"], p["prompt_id"], copy.deepcopy(p["graph"]),
                  {"client_id": p["client_id"]},
                  [node_id for node_id, node in p["graph"].items()
                   if isinstance(node, dict)
                   and str(node.get("class_type", "")).startswith("Save")]]
                 for p in self.state.unfinished()]
        self._json(200, {"queue_running": items[:1], "queue_pending": items[1:]})

    def _history(self, prompt_id):
        with self.state.lock:
            prompt = self.state.prompts.get(prompt_id)
            if prompt is None:
                self._json(200, {})
                return
            prompt["polls"] += 1
            outcome = prompt["outcome"]
            waiting = outcome["result"] == "hang" or prompt["polls"] <= outcome["polls"]
        if waiting:
            self._json(200, {})
            return
        result = outcome["result"]
        start = ["execution_start", {"prompt_id": prompt_id, "timestamp": 1}]
        outputs = {}
        if result == "error":
            status = {"status_str": "error", "completed": False,
                      "messages": outcome.get("messages") or _error_messages(prompt_id)}
        elif result == "incomplete":
            status = {"status_str": "success", "completed": False,
                      "messages": outcome.get("messages") or [
                          start, ["execution_interrupted",
                                  {"prompt_id": prompt_id, "node_id": "3",
                                   "node_type": "KSampler", "executed": []}]]}
        else:
            status = {"status_str": "success", "completed": True,
                      "messages": outcome.get("messages") or [
                          start, ["execution_success",
                                  {"prompt_id": prompt_id, "timestamp": 3}]]}
            if result == "no_output":
                outputs = {"9": {"images": [{"filename": "preview.txt",
                                             "subfolder": "", "type": "temp"}]}}
            else:
                item = self.state.produce(prompt_id)
                save = next((node_id for node_id, node in prompt["graph"].items()
                             if isinstance(node, dict) and str(node.get("class_type", ""))
                             .startswith("Save")), "9")
                node_output = {prompt["key"]: [item]}
                if prompt["key"] == "images" and item["filename"].endswith(".webm"):
                    node_output["animated"] = [True]
                outputs = {save: node_output}
        self._json(200, {prompt_id: {
            "prompt": [prompt["number"], prompt_id, prompt["graph"],
                       {"client_id": prompt["client_id"]}, list(outputs)],
            "outputs": outputs, "status": status, "meta": {}}})

    def _view(self, query):
        key = (query.get("filename", [""])[0], query.get("subfolder", [""])[0],
               query.get("type", ["output"])[0])
        with self.state.lock:
            found = self.state.files.get(key)
        if found is None:
            self._send(404, b"404: Not Found", "text/plain")
            return
        source, with_length = found
        if source[0] == "generate":
            data = self.state.content(source)
            size, chunks = len(data), iter([data])
        elif source[0] == "file":
            size = os.path.getsize(source[1])
            chunks = _file_chunks(source[1])
        else:
            size = source[1]
            chunks = _pattern_chunks(size)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if with_length:
            self.send_header("Content-Length", str(size))
        else:
            # Without a length the body ends when the connection does, so a
            # client cannot know the size before reading it.
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        for chunk in chunks:
            if self.state.stop.is_set():
                break
            self.wfile.write(chunk)


def _file_chunks(path):
    with open(path, "rb") as handle:
        while True:
            piece = handle.read(1 << 20)
            if not piece:
                return
            yield piece


def _pattern_chunks(size):
    block = PATTERN * ((1 << 20) // len(PATTERN) + 1)
    sent = 0
    while sent < size:
        # Each piece starts where the pattern left off.
        start = sent % len(PATTERN)
        piece = block[start:start + min(1 << 20, size - sent)]
        sent += len(piece)
        yield piece


class ServerHandle:
    """A running server started by start()."""

    def __init__(self, server, host):
        self._server = server
        self._state = server.state
        self.host = host
        self.port = server.server_address[1]
        self._thread = threading.Thread(target=server.serve_forever,
                                        kwargs={"poll_interval": POLL_SECONDS},
                                        name="comfyui-sandbox", daemon=True)
        self._thread.start()

    def url(self, path=""):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{path}"

    def script(self, *outcomes, default=None):
        """Queues outcomes for the next graphs, in order; default applies
        once the queue is empty. Returns the state."""
        changes = {"outcomes": list(outcomes)}
        if default is not None:
            changes["default"] = default
        return self._state.apply(changes)

    def reset(self):
        return self._state.apply({"reset": True})

    def state(self):
        return self._state.snapshot()

    def graphs(self):
        """Every graph received: {"prompt_id", "client_id", "prompt"}."""
        with self._state.lock:
            return copy.deepcopy(self._state.graphs)

    def requests(self):
        with self._state.lock:
            return copy.deepcopy(self._state.log)

    def frees(self):
        """The body of every POST /free, oldest first."""
        with self._state.lock:
            return copy.deepcopy(self._state.frees)

    def close(self):
        state = self._state
        if state.stop.is_set():
            return
        state.stop.set()
        self._server.shutdown()
        self._server.server_close()
        with state.lock:
            connections = list(self._server.connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start(port=0, host="127.0.0.1", temp_dir=None):
    """Starts the server on background threads; returns a ServerHandle."""
    state = _State()
    state.temp_dir = temp_dir
    return ServerHandle(_Server((host, port), state), host)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the ComfyUI server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="0 picks a free port")
    parser.add_argument("--ports-file", help="write {\"port\": N} here; removed on exit")
    # Given (by the main.py stand-in), ComfyUI's folders are prepared as
    # ComfyUI prepares them at start; the other four are ComfyUI's switches.
    parser.add_argument("--base-directory", help="the folder of ComfyUI's main.py")
    parser.add_argument("--temp-directory")
    parser.add_argument("--user-directory")
    parser.add_argument("--output-directory")
    parser.add_argument("--input-directory")
    args = parser.parse_args(argv)
    temp_dir = None
    if args.base_directory:
        folders = comfy_folders(args.base_directory, args.temp_directory, args.user_directory,
                                args.output_directory, args.input_directory)
        prepare_folders(folders)
        temp_dir = folders["temp"]
    handle = start(port=args.port, host=args.host, temp_dir=temp_dir)
    return sandbox_cli.serve_until_signalled(handle, {"port": handle.port}, args.ports_file)


if __name__ == "__main__":
    sys.exit(main())
