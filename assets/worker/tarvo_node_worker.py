#!/usr/bin/env python3
"""Tarvo media worker: turns signed media jobs from the coordinator into files.

Images and AI videos run on the local ComfyUI server, edited videos and
slideshows on FFmpeg. Every request must carry an HMAC-SHA256 signature made
with the node's shared key; the worker listens on loopback and is published
only through the node's tunnel, so this module is the node's front door and
treats every byte a caller sends as hostile.

Python 3.11 or later, standard library only. Configuration comes from the
environment (TARVO_NODE_*, TARVO_COMFY_URL, TARVO_*_WORKFLOW, TARVO_FFMPEG_FONT,
TARVO_OLLAMA_URL, TARVO_PROMPT_MODELS); FFmpeg and FFprobe are found on PATH.
"""

import base64
import binascii
import collections
import concurrent.futures
import dataclasses
import datetime
import errno
import hashlib
import hmac
import http.client
import http.server
import io
import json
import logging
import math
import os
import pathlib
import re
import secrets
import select
import shutil
import socket
import socketserver
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

LOG = logging.getLogger("tarvo_node_worker")

# ---------------------------------------------------------------------------
# Limits and fixed tables

MAX_INPUT = 60 * 1024 * 1024
MAX_OUTPUT = 120 * 1024 * 1024
MAX_BODY = 2 * MAX_INPUT
MAX_PROMPT = 8000

TYPES = {"image": ".png", "video_ai": ".mp4", "video_slideshow": ".mp4",
         "video_edit": ".mp4"}
CONTENT_TYPES = {".png": "image/png", ".jpg": "image/jpeg",
                 ".jpeg": "image/jpeg", ".webp": "image/webp",
                 ".mp4": "video/mp4", ".webm": "video/webm"}
INPUT_EXTS = (".png", ".jpg", ".jpeg", ".webp", ".mp4", ".webm", ".mov", ".zip")
VIDEO_EXTS = (".mp4", ".webm", ".mov")
IMAGE_EXTS = (".png", ".jpg", ".jpeg", ".webp")
VIDEO_KINDS = ("video_edit", "video_slideshow")

JOB_ID = re.compile(r"[0-9a-f]{32}")
AUTH_WINDOW = 120

IMAGE_NEGATIVE = (
    "lowres, blurry, out of focus, jpeg artifacts, noise, watermark, text, "
    "logo, signature, username, frame, border, cropped, out of frame, worst "
    "quality, low quality, normal quality, bad anatomy, deformed, disfigured, "
    "mutated hands, extra fingers, missing fingers, poorly drawn hands, poorly "
    "drawn face, extra limbs, duplicate, ugly, oversaturated")

PROMPT_SYSTEM = {
    "image": (
        "You write prompts for a Stable Diffusion 1.5 image model that only "
        "understands English. The user's request may be in any language, "
        "often Thai. Turn it into one prompt for a professional, "
        "social-media-ready vertical image, written as comma-separated "
        "English keywords: the main subject first, then the setting, "
        "composition, lighting, camera and lens, mood and style, then quality "
        "tags such as \"professional photography, highly detailed, sharp "
        "focus, 8k\". Keep the user's intent exactly. Never ask for text, "
        "letters, logos or watermarks in the image. At most 70 words. Answer "
        "with exactly one English prompt and nothing else."),
    "video_ai": (
        "You write prompts for a text-to-video model that only understands "
        "English. The user's request may be in any language, often Thai. "
        "Turn it into one vivid English description of a short cinematic "
        "vertical clip: the subject, its action and motion, the setting, the "
        "lighting, the camera movement and the style. Keep the user's intent "
        "exactly. No on-screen text. At most 60 words. Answer with exactly "
        "one English description and nothing else."),
    "music": (
        "You write captions for the ACE-Step music model. The user describes "
        "a short social-media video in any language, often Thai. Answer with "
        "one English caption for background music in a modern, trending "
        "genre that fits short-form social video: the genre, mood, energy, "
        "main instruments and production style. The music is instrumental "
        "with no vocals, and the caption ends with the word instrumental. At "
        "most 35 words. Answer with exactly one English caption and nothing "
        "else."),
}

# Video composition
FPS = 30
XFADE = 0.5

MUSIC_STYLES = [
    ("modern upbeat pop for short-form video, catchy synth hook, punchy "
     "drums, deep bass, bright, energetic, instrumental", 118, "C major"),
    ("chill lo-fi hip hop, mellow electric piano, soft boom bap drums, warm "
     "bass, vinyl texture, relaxed, instrumental", 85, "F major"),
    ("future bass, euphoric supersaw chords, sidechained pads, crisp trap "
     "hi-hats, energetic drop, instrumental", 140, "A minor"),
    ("deep house, groovy four-on-the-floor kick, warm sub bass, airy chords, "
     "stylish, instrumental", 122, "G minor"),
    ("inspiring modern corporate pop, uplifting piano and guitar, claps, "
     "tight drums, positive, instrumental", 110, "D major"),
]

THAI_COMBINING = frozenset([0x0E31, *range(0x0E34, 0x0E3B),
                            *range(0x0E47, 0x0E4F)])
THAI_LEADING = frozenset(range(0x0E40, 0x0E45))
THAI_FOLLOWING = frozenset([0x0E30, 0x0E32, 0x0E33, 0x0E45, 0x0E46, 0x0E2F])

# ---------------------------------------------------------------------------
# Connection hardening. Module constants rather than settings: nothing from
# outside may loosen them, and tests shorten them in-process.

MAX_CONNECTIONS = 32        # connection threads at once; more get 503
HEADER_SECONDS = 20.0       # request line and headers, including keep-alive idle
SOCKET_SECONDS = 30.0       # any single read or write
BODY_SECONDS = 30.0         # a body's base allowance ...
BODY_MIN_RATE = 256 * 1024  # ... plus its length at this many bytes a second
BODY_GRACE = 10.0           # a body may stall this long at first, but from
BODY_FLOOR = 64 * 1024      # then on must keep up this many bytes a second
SEND_SECONDS = 60.0         # an artifact's base allowance, at the same rate
DECODE_SLOTS = 2            # signed bodies being decoded into jobs at once
DECODE_WAIT = 30.0          # how long a signed body may wait for one
UNSIGNED_BODIES = 8         # bodies being received, none of them signed yet
UNVERIFIED_CONNECTIONS = 24 # connections whose request nobody has verified yet; the
                            # rest of MAX_CONNECTIONS stays for those that are
RETRY_SECONDS = 2           # the Retry-After of a 503
EVICT_AGE = 0.1             # a body younger than this has shown nothing yet: never cut
RATE_WINDOW = 1.0           # a body's rate is taken over this much time at least
CUT_FACTOR = 8              # a newcomer coming this many times faster than the floor ...
SHOW_BYTES = 64 * 1024      # ... by what waits in its socket (looked at, up to this much,
SHOW_WINDOW = 0.05          # over this long at least) may cut the body furthest behind
SHOW_POLL = 0.02            # how often a waiting newcomer is looked at again
LARGE_BODY = 1024 * 1024    # larger bodies arrive on disk, not in memory
SEND_CHUNK = 4 * 1024 * 1024
STATE_LIMIT = 1024 * 1024   # a state or entry file is tiny; refuse more
BIND_SECONDS = 30.0         # how long a worker started again tries for its port
BIND_PAUSE = 0.25

# Media bundles: the member count, and the most central directory that is
# read before the count is known to be sane.
ARCHIVE_MIN_FILES = 2
ARCHIVE_MAX_FILES = 6
ARCHIVE_DIRECTORY_LIMIT = 1024 * 1024

# Finished jobs are swept at start-up, after jobs end and at least this often.
SWEEP_SECONDS = 300.0

# While the node makes this file in the store, the computer's owner needs the
# graphics card: new jobs are refused, so that the coordinator sends them
# elsewhere or later, while the jobs already taken run and are delivered.
OWNER_PAUSED = "owner-paused"

# Outbound calls
COMFY_JSON_LIMIT = 8 * 1024 * 1024
OLLAMA_JSON_LIMIT = 4 * 1024 * 1024
DOWNLOAD_PIECE = 128 * 1024
DOWNLOAD_SECONDS = 300.0    # a whole ComfyUI download, on top of per-read time-outs

# Clock seams; tests replace them to run long waits quickly.
_monotonic = time.monotonic
_sleep = time.sleep
_wall = time.time


# ---------------------------------------------------------------------------
# Configuration and process-wide state

@dataclasses.dataclass
class Config:
    base: pathlib.Path
    bind: str
    port: int
    shared_key: str
    comfy_url: str
    image_workflow: str
    video_workflow: str
    music_workflow: str
    font: str
    workers: int
    node_name: str
    ollama_url: str
    prompt_models: list
    retention_days: float
    disk_budget: int        # bytes


DEFAULT_PROMPT_MODELS = "qwen3:4b-instruct,qwen3.5:4b,qwen3.5:2b-q4_K_M,qwen3.5:9b"


class ConfigError(Exception):
    """A setting that makes starting pointless."""


def load_config(environ):
    def get(name, default=""):
        value = environ.get(name)
        return default if value is None else value

    key = get("TARVO_NODE_SHARED_KEY")
    key_file = get("TARVO_NODE_SHARED_KEY_FILE").strip()
    if not key and key_file:
        try:
            with open(key_file, "rb") as handle:
                key = handle.read(64 * 1024).decode("utf-8").strip()
        except (OSError, UnicodeDecodeError):
            # Reported as a missing key: the text would only name the file.
            key = ""
    try:
        port = int(get("TARVO_NODE_PORT", "18782"))
        if not 0 <= port <= 65535:
            raise ValueError
    except ValueError:
        raise ConfigError("TARVO_NODE_PORT must be a port number") from None
    try:
        workers = int(get("TARVO_NODE_WORKERS", "2"))
    except ValueError:
        workers = 2
    models = [name.strip() for name in
              get("TARVO_PROMPT_MODELS", DEFAULT_PROMPT_MODELS).split(",")
              if name.strip()]

    def positive(name, default):
        # A bad value keeps the default rather than stopping the worker or
        # sweeping everything at once.
        try:
            value = float(get(name, ""))
        except ValueError:
            return default
        return value if math.isfinite(value) and value > 0 else default

    retention_days = positive("TARVO_NODE_RETENTION_DAYS", 7.0)
    budget_mb = positive("TARVO_NODE_DISK_BUDGET_MB", 20480.0)
    return Config(
        base=pathlib.Path(os.path.abspath(get("TARVO_NODE_WORK_DIR", "")
                                          or "./tarvo-node-data")),
        bind=get("TARVO_NODE_BIND", "127.0.0.1") or "127.0.0.1",
        port=port,
        shared_key=key,
        comfy_url=(get("TARVO_COMFY_URL", "") or "http://127.0.0.1:8188").rstrip("/"),
        image_workflow=get("TARVO_IMAGE_WORKFLOW"),
        video_workflow=get("TARVO_VIDEO_WORKFLOW"),
        music_workflow=get("TARVO_MUSIC_WORKFLOW"),
        font=get("TARVO_FFMPEG_FONT"),
        workers=max(1, min(4, workers)),
        node_name=get("TARVO_NODE_NAME", "Tarvo Node") or "Tarvo Node",
        ollama_url=(get("TARVO_OLLAMA_URL", "") or "http://127.0.0.1:11434").rstrip("/"),
        prompt_models=models,
        retention_days=retention_days,
        disk_budget=int(min(budget_mb, 2.0 ** 40) * 1024 * 1024),
    )


CONFIG = None
LOCK = threading.Lock()
RUNNING = set()
POOL = None


def configure(environ=None):
    """Reads the configuration and makes a fresh pool; returns the config."""
    global CONFIG, POOL
    config = load_config(os.environ if environ is None else environ)
    old = POOL
    CONFIG = config
    POOL = concurrent.futures.ThreadPoolExecutor(
        max_workers=config.workers, thread_name_prefix="tarvo-job")
    with LOCK:
        RUNNING.clear()
    if old is not None:
        old.shutdown(wait=False, cancel_futures=True)
    return config


# ---------------------------------------------------------------------------
# Errors

class JobError(Exception):
    """A failure of the job itself whose text the caller may read."""


class RequestError(Exception):
    """A bad request; the text goes back with status 400."""


_WINDOWS_PATH = re.compile(r"(?i)(?<![\w])[a-z]:[\\/][^\s\"'<>|,;]*")
_UNC_PATH = re.compile(r"\\\\[^\s\"'<>|,;]+")
_POSIX_PATH = re.compile(r"(?<![\w.:/~-])/(?:[^\s/\"'<>,;:]+/)+[^\s/\"'<>,;:]*")


def safe_text(text, limit):
    """Cuts text for a caller, with anything that looks like a file-system
    path replaced: tool and engine messages name files, and the store's
    location is nobody's business outside this machine."""
    text = _WINDOWS_PATH.sub("<path>", str(text))
    text = _UNC_PATH.sub("<path>", text)
    text = _POSIX_PATH.sub("<path>", text)
    return text[:limit]


# ---------------------------------------------------------------------------
# Job store

def valid_job_id(job_id):
    return isinstance(job_id, str) and JOB_ID.fullmatch(job_id) is not None


def job_dir(job_id):
    if not valid_job_id(job_id):
        raise ValueError("invalid job ID")
    return CONFIG.base / job_id


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(
        timespec="microseconds")


def _replace(source, target):
    # On Windows a reader that holds the target open makes the move fail for
    # a moment; the state GET takes no lock, so wait it out.
    for attempt in range(50):
        try:
            os.replace(source, target)
            return
        except PermissionError:
            if attempt == 49:
                raise
            time.sleep(0.02)


def atomic_json(path, value):
    path = pathlib.Path(path)
    scratch = path.with_suffix(".new")
    data = json.dumps(value, ensure_ascii=False, indent=2).encode("utf-8")
    with open(scratch, "wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())
    _replace(scratch, path)


def read_json(path):
    with open(path, "rb") as handle:
        data = handle.read(STATE_LIMIT + 1)
    if len(data) > STATE_LIMIT:
        raise ValueError("record too large")
    value = json.loads(data.decode("utf-8"))
    if not isinstance(value, dict):
        raise ValueError("record is not an object")
    return value


def state_update(job_id, **changes):
    with LOCK:
        path = job_dir(job_id) / "state.json"
        try:
            state = read_json(path)
        except (OSError, ValueError):
            state = {"id": job_id}
        state.update(changes)
        state["updated_at"] = now_iso()
        atomic_json(path, state)
        return state


def read_state(job_id):
    """The state as a caller sees it, or None when there is none to read."""
    if not valid_job_id(job_id):
        return None
    path = CONFIG.base / job_id / "state.json"
    try:
        state = read_json(path)
        if state.get("state") in ("done", "error"):
            return state
        with LOCK:
            running = job_id in RUNNING
        if running:
            return state
        # A job writes its last state before it leaves RUNNING, so one that
        # finished between the read and the check shows it now; only a job
        # still unfinished here was left by an earlier process.
        state = read_json(path)
    except (OSError, ValueError):
        return None
    if state.get("state") not in ("done", "error"):
        state = dict(state, state="error", error="Worker restarted; submit a new job")
    return state


# ---------------------------------------------------------------------------
# Capabilities

def _file_exists(path):
    return bool(path) and os.path.isfile(path)


def capabilities():
    ffmpeg = shutil.which("ffmpeg") is not None
    return {"image": _file_exists(CONFIG.image_workflow),
            "video_ai": _file_exists(CONFIG.video_workflow),
            "video_edit": ffmpeg, "video_slideshow": ffmpeg,
            "node": CONFIG.node_name, "max_jobs": CONFIG.workers}


# ---------------------------------------------------------------------------
# Authentication

_TIMESTAMP = re.compile(r"[+-]?[0-9]{1,18}")


def auth_headers(headers, now=None):
    """The timestamp and signature when the headers alone could pass, else
    None; checked before any body is read."""
    if not CONFIG.shared_key:
        return None
    stamp = (headers.get("X-Node-Timestamp") or "").strip()
    signature = headers.get("X-Node-Signature") or ""
    if _TIMESTAMP.fullmatch(stamp) is None or len(signature) != 64:
        return None
    stamp = int(stamp)
    now = _wall() if now is None else now
    if abs(now - stamp) > AUTH_WINDOW:
        return None
    return stamp, signature


def signer(key, stamp, method, target):
    """The HMAC of one request fed with everything before its body, so the
    body can follow piece by piece as it arrives; target is the raw request
    target in bytes (path and query exactly as sent)."""
    if isinstance(target, str):
        target = target.encode("utf-8")
    mac = hmac.new(key.encode("utf-8"), digestmod=hashlib.sha256)
    mac.update(f"{int(stamp)}.{method}.".encode("ascii"))
    mac.update(target)
    mac.update(b".")
    return mac


def sign(key, stamp, method, target, body=b""):
    """The lower-case hex signature of one request."""
    mac = signer(key, stamp, method, target)
    mac.update(body)
    return mac.hexdigest()


def signature_matches(expected, signature):
    try:
        given = signature.encode("ascii")
    except UnicodeEncodeError:
        return False
    return hmac.compare_digest(expected.encode("ascii"), given)


def auth_signature(stamp, signature, method, target, body):
    return signature_matches(sign(CONFIG.shared_key, stamp, method, target, body),
                             signature)


def auth(method, target, headers, body=b"", now=None):
    checked = auth_headers(headers, now)
    return checked is not None and auth_signature(*checked, method, target, body)


# ---------------------------------------------------------------------------
# Job creation

def _number(value, name):
    if isinstance(value, bool):
        raise RequestError(f"{name} must be a number")
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise RequestError(f"{name} must be a number") from None
    if not math.isfinite(number):
        raise RequestError(f"{name} must be a number")
    return number


def decode_body(raw):
    try:
        return json.loads(raw)
    except UnicodeDecodeError:
        raise RequestError("Request body is not UTF-8 JSON") from None
    except ValueError as error:
        raise RequestError(f"Invalid JSON: {error}") from None


def parse_job_request(data):
    """Checks a decoded POST body in the documented order; returns (id,
    kind, upload, extension, entry). Nothing is written here."""
    if not isinstance(data, dict):
        raise RequestError("Request body must be a JSON object")
    if "id" not in data:
        raise RequestError("Missing field: id")
    job_id = data["id"]
    if not valid_job_id(job_id):
        raise RequestError("invalid job ID")
    if "kind" not in data:
        raise RequestError("Missing field: kind")
    kind = data["kind"]
    if not isinstance(kind, str) or kind not in TYPES:
        raise RequestError("Unsupported job type")
    if not capabilities().get(kind):
        raise RequestError("Node does not support " + kind)

    upload = None
    encoded = data.get("input_base64")
    if encoded is not None and not isinstance(encoded, str):
        raise RequestError("input_base64 must be a string")
    if encoded:
        # Refused by length first, so an oversized upload is never decoded.
        if len(encoded) > 4 * ((MAX_INPUT + 2) // 3):
            raise RequestError("Uploaded input too large")
        try:
            upload = base64.b64decode(encoded, validate=True)
        except (binascii.Error, ValueError):
            raise RequestError("input_base64 is not valid Base64") from None
        if len(upload) > MAX_INPUT:
            raise RequestError("Uploaded input too large")
    data.pop("input_base64", None)
    del encoded

    if kind in VIDEO_KINDS and upload is None:
        raise RequestError("This job requires uploaded video/image input")
    ext = ""
    if upload is not None:
        ext = data.get("input_ext", "")
        if not isinstance(ext, str):
            raise RequestError("input_ext must be a string")
        ext = ext.lower()
        if ext not in INPUT_EXTS:
            raise RequestError("Invalid input file extension")
        if kind == "video_edit" and ext not in VIDEO_EXTS + (".zip",):
            raise RequestError("Upload a video for automatic editing")
        if kind == "video_slideshow" and ext not in IMAGE_EXTS + (".zip",):
            raise RequestError("Upload an image to make a video")

    trim_from = _number(data.get("trim_from", 0), "trim_from")
    duration = data.get("duration", 15)
    duration = int(_number(duration, "duration"))
    prompt = data.get("prompt", "")
    if prompt is None:
        prompt = ""
    if not isinstance(prompt, str):
        raise RequestError("prompt must be a string")
    portrait = data.get("portrait", True)
    if portrait is None:
        portrait = True
    if not isinstance(portrait, bool):
        raise RequestError("portrait must be true or false")

    entry = {"kind": kind, "prompt": prompt[:MAX_PROMPT],
             "input_file": ("input" + ext) if upload is not None else "",
             "portrait": portrait, "trim_from": trim_from,
             "duration": duration}
    return job_id, kind, upload, ext, entry


def _stored_state(job_id):
    try:
        state = read_json(CONFIG.base / job_id / "state.json").get("state")
    except (OSError, ValueError):
        state = None
    return state if isinstance(state, str) and state else "queued"


def owner_paused():
    # Any entry of that name counts, whatever it is or leads to: only the
    # node and this worker write the store.
    return os.path.lexists(CONFIG.base / OWNER_PAUSED)


def running_jobs():
    """Jobs taken and not finished yet, queued ones included."""
    with LOCK:
        return len(RUNNING)


def create_job(data):
    """Handles an authenticated, decoded POST body; returns (status, answer)."""
    job_id, kind, upload, ext, entry = parse_job_request(data)
    del data
    final = CONFIG.base / job_id
    with LOCK:
        if final.exists():
            return 200, {"ok": True, "id": job_id, "state": _stored_state(job_id)}
    # A repeat of a job already taken is still answered as above: nothing
    # taken is dropped for the owner, only new work waits.
    if owner_paused():
        return 503, {"error": "The computer's owner is using it; try again later",
                     "owner_paused": True}

    # The job is written whole in a staging folder and moved into place under
    # the lock, so a crash or a full disk never leaves half a job behind and
    # the existence test stays the idempotency key.
    staging = CONFIG.base / f".incoming-{secrets.token_hex(8)}"
    staging.mkdir(parents=False)
    try:
        if upload is not None:
            with open(staging / ("input" + ext), "wb") as handle:
                handle.write(upload)
        del upload
        atomic_json(staging / "entry.json", entry)
        atomic_json(staging / "state.json",
                    {"id": job_id, "kind": kind, "state": "queued",
                     "updated_at": now_iso()})
        with LOCK:
            if final.exists():
                return 200, {"ok": True, "id": job_id,
                             "state": _stored_state(job_id)}
            os.rename(staging, final)
            RUNNING.add(job_id)
    finally:
        if staging.exists():
            shutil.rmtree(staging, ignore_errors=True)
    try:
        POOL.submit(work, job_id)
    except RuntimeError:
        with LOCK:
            RUNNING.discard(job_id)
        raise
    return 202, {"ok": True, "id": job_id, "state": "queued"}


def clean_staging():
    """Removes what a crash left half done: staging folders of jobs and of
    request bodies (never jobs), and jobs caught being swept. Only before
    the server starts, when none of them can be in use."""
    try:
        names = os.listdir(CONFIG.base)
    except OSError:
        return
    for name in names:
        if name.startswith((".incoming-", ".removing-")):
            _remove_tree(CONFIG.base / name)


def _remove_tree(path):
    # rmtree never follows a link: one inside the tree is removed as a link,
    # and a tree that is itself a link is left alone.
    try:
        if stat.S_ISDIR(os.lstat(path).st_mode):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except OSError:
        pass


# ---------------------------------------------------------------------------
# Sweeping finished jobs

_SWEEP_LOCK = threading.Lock()
_last_sweep = None


def _tree_size(path):
    """The bytes of a folder's files, links counted as themselves."""
    total = 0
    pending = [path]
    while pending:
        try:
            with os.scandir(pending.pop()) as entries:
                for entry in entries:
                    try:
                        if entry.is_dir(follow_symlinks=False):
                            pending.append(entry.path)
                        else:
                            total += entry.stat(follow_symlinks=False).st_size
                    except OSError:
                        pass
        except OSError:
            pass
    return total


def _take_away(job_id):
    """Moves a job that is not running out of the store's name space, under
    the lock that job creation holds, so a job cannot be created, started or
    looked up half removed; the files go afterwards, outside the lock."""
    folder = CONFIG.base / job_id
    trash = CONFIG.base / f".removing-{secrets.token_hex(8)}"
    with LOCK:
        if job_id in RUNNING:
            return False
        try:
            if not stat.S_ISDIR(os.lstat(folder).st_mode):
                return False
            os.rename(folder, trash)
        except OSError:
            # On Windows a folder with an artifact being sent cannot move;
            # the next sweep tries again.
            return False
    _remove_tree(trash)
    return True


def sweep_jobs(now=None):
    """Removes finished jobs older than the retention time, then the oldest
    finished jobs while the store is over its disk budget; returns the ids
    removed. A job counts as finished when it is neither queued nor running
    in this process (one an earlier process left unfinished reads as
    failed), and as finished when its state was last written. A job finished
    within the signature window of its creating request is kept for the
    budget, so a replay of that request never finds it gone and runs it
    again."""
    with _SWEEP_LOCK:
        now = _wall() if now is None else now
        base = CONFIG.base
        try:
            names = os.listdir(base)
        except OSError:
            return []
        jobs = []
        total = 0
        for name in names:
            if name.startswith(".removing-"):
                # Left by a removal that failed; never a job any more.
                _remove_tree(base / name)
                continue
            if not valid_job_id(name):
                continue
            folder = base / name
            try:
                info = os.lstat(folder)
            except OSError:
                continue
            if not stat.S_ISDIR(info.st_mode):
                continue
            size = _tree_size(folder)
            total += size
            try:
                finished = os.lstat(folder / "state.json").st_mtime
            except OSError:
                finished = info.st_mtime
            jobs.append((finished, name, size))
        expiry = now - CONFIG.retention_days * 86400
        settled = now - 2 * AUTH_WINDOW
        removed = []
        for finished, name, size in sorted(jobs):
            expired = finished < expiry
            over = total > CONFIG.disk_budget and finished < settled
            if (expired or over) and _take_away(name):
                total -= size
                removed.append(name)
        if removed:
            LOG.info("Removed %d finished job(s)", len(removed))
        return removed


def maybe_sweep(force=False):
    """A sweep, unless one ran less than SWEEP_SECONDS ago; never fails."""
    global _last_sweep
    now = _monotonic()
    if not force and _last_sweep is not None and now - _last_sweep < SWEEP_SECONDS:
        return
    _last_sweep = now
    try:
        sweep_jobs()
    except Exception:
        LOG.exception("Sweeping finished jobs failed")


def _sweeper(stop):
    while True:
        maybe_sweep(force=True)
        if stop.wait(SWEEP_SECONDS):
            return


# ---------------------------------------------------------------------------
# Job execution

def work(job_id):
    folder = job_dir(job_id)
    try:
        state_update(job_id, state="running")
        entry = read_json(folder / "entry.json")
        kind = entry.get("kind")
        if kind in ("image", "video_ai"):
            result = comfy_run(job_id, entry, folder)
        elif kind in VIDEO_KINDS:
            result = convert_video(job_id, entry, folder)
        else:
            raise JobError("Unsupported job type")
        result = pathlib.Path(result)
        if kind == "video_ai" and result.suffix == ".webm" and shutil.which("ffmpeg"):
            result = webm_to_mp4(result, folder, entry.get("portrait", True) is not False)
        try:
            size = result.stat().st_size
        except OSError:
            size = 0
        if size <= 0:
            raise JobError("Engine produced no artifact")
        if size > MAX_OUTPUT:
            raise JobError("Artifact exceeds maximum size")
        digest = hashlib.sha256()
        with open(result, "rb") as handle:
            for piece in iter(lambda: handle.read(1024 * 1024), b""):
                digest.update(piece)
        state_update(job_id, state="done", filename=result.name, size=size,
                     sha256=digest.hexdigest())
    except JobError as error:
        LOG.warning("Media processing error for %s: %s", job_id, error)
        _store_failure(job_id, safe_text(error, 300) or "Worker internal error")
    except Exception:
        LOG.exception("Media processing error for %s", job_id)
        _store_failure(job_id, "Worker internal error")
    finally:
        with LOCK:
            RUNNING.discard(job_id)
        maybe_sweep()


def _store_failure(job_id, text):
    try:
        state_update(job_id, state="error", error=text)
    except Exception:
        LOG.exception("Could not store the failure of %s", job_id)


def webm_to_mp4(source, folder, portrait):
    w, h = (1080, 1920) if portrait else (1920, 1080)
    ffmpeg_run(["-i", source.name,
                "-vf", f"scale={w}:{h}:flags=lanczos,setsar=1",
                "-c:v", "libx264", "-preset", "medium", "-crf", "20",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k",
                "-movflags", "+faststart", "result.mp4"],
               timeout=600, cwd=folder)
    try:
        source.unlink()
    except OSError:
        pass
    return folder / "result.mp4"


# ---------------------------------------------------------------------------
# Outbound HTTP (ComfyUI and Ollama on this machine)

class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


# Local engines only: no proxy from the environment, no redirects elsewhere.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                      _NoRedirect())


class EngineError(Exception):
    """A local engine did not answer usefully."""


def _read_limited(response, limit, deadline):
    parts = []
    total = 0
    while True:
        if _monotonic() > deadline:
            raise EngineError("did not answer in time")
        piece = response.read(64 * 1024)
        if not piece:
            return b"".join(parts)
        total += len(piece)
        if total > limit:
            raise EngineError("answer too large")
        parts.append(piece)


def http_json(url, payload=None, timeout=30.0, limit=COMFY_JSON_LIMIT,
              accept_error_body=False):
    """GET (or POST payload as JSON) and parse the answer. With
    accept_error_body an HTTP error's JSON body is returned instead of
    raising, for engines that explain refusals in it."""
    data = None
    headers = {"Accept": "application/json"}
    if payload is not None:
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(url, data=data, headers=headers,
                                     method="POST" if data is not None else "GET")
    deadline = _monotonic() + timeout
    try:
        try:
            response = _OPENER.open(request, timeout=timeout)
        except urllib.error.HTTPError as error:
            if not accept_error_body:
                error.close()
                raise EngineError(f"answered HTTP {error.code}") from None
            response = error
        with response:
            body = _read_limited(response, limit, deadline)
    except EngineError:
        raise
    except (TimeoutError, socket.timeout):
        raise EngineError("did not answer in time") from None
    except (urllib.error.URLError, OSError, http.client.HTTPException):
        raise EngineError("is unreachable") from None
    try:
        return json.loads(body.decode("utf-8"))
    except ValueError:
        raise EngineError("sent an answer that is not JSON") from None


def _comfy(path, payload=None, accept_error_body=False):
    try:
        return http_json(CONFIG.comfy_url + path, payload, timeout=30.0,
                         limit=COMFY_JSON_LIMIT,
                         accept_error_body=accept_error_body)
    except EngineError as error:
        raise JobError(f"ComfyUI {error}") from None


def comfy_queue(job_id, graph):
    answer = _comfy("/prompt", {"prompt": graph,
                                "client_id": "tarvo-studio-" + job_id},
                    accept_error_body=True)
    prompt_id = answer.get("prompt_id") if isinstance(answer, dict) else None
    if not isinstance(prompt_id, (str, int)) or isinstance(prompt_id, bool) \
            or str(prompt_id) == "":
        raise JobError("ComfyUI rejected workflow: "
                       + json.dumps(answer, ensure_ascii=False)[:600])
    return str(prompt_id)


def comfy_history(prompt_id):
    answer = _comfy("/history/" + urllib.parse.quote(prompt_id, safe=""))
    if not isinstance(answer, dict):
        return None
    entry = answer.get(prompt_id)
    return entry if isinstance(entry, dict) else None


_MESSAGE_NOISE = ("traceback", "current_inputs", "current_outputs", "prompt_id",
                  "timestamp", "executed")


def _messages_text(status):
    """The engine's messages without tracebacks or input dumps, which carry
    the engine's paths, and without ids and times, which would push the
    reason out of the short text a caller gets."""
    messages = status.get("messages") if isinstance(status, dict) else None
    if not isinstance(messages, list):
        return "[]"
    summary = []
    for message in messages:
        if isinstance(message, (list, tuple)) and len(message) == 2 \
                and isinstance(message[1], dict):
            name, data = message
            data = {key: value for key, value in data.items()
                    if key not in _MESSAGE_NOISE}
            summary.append([name, data])
        else:
            summary.append(message)
    return json.dumps(summary, ensure_ascii=False)


def _status_failure(entry):
    status = entry.get("status")
    if not isinstance(status, dict):
        return None
    if status.get("status_str") == "error" or status.get("completed") is False:
        return "ComfyUI workflow failed: " + _messages_text(status)[:500]
    return None


def _completed(entry):
    status = entry.get("status")
    return isinstance(status, dict) and status.get("completed") is True


def _find_output(entry, keys, extensions):
    outputs = entry.get("outputs")
    if not isinstance(outputs, dict):
        return None
    for node in outputs.values():
        if not isinstance(node, dict):
            continue
        lists = [node.get(key) for key in keys]
        chosen = next((items for items in lists
                       if isinstance(items, list) and items), None)
        if chosen is None:
            continue
        for item in chosen:
            if not isinstance(item, dict):
                continue
            name = item.get("filename")
            if isinstance(name, str) and os.path.splitext(name)[1].lower() in extensions:
                return item
    return None


def comfy_download(item, dest, timeout):
    """Streams a ComfyUI output into dest, never past MAX_OUTPUT."""
    query = urllib.parse.urlencode({
        "filename": str(item.get("filename", "")),
        "subfolder": str(item.get("subfolder") or ""),
        "type": str(item.get("type") or "output")})
    request = urllib.request.Request(CONFIG.comfy_url + "/view?" + query)
    deadline = _monotonic() + DOWNLOAD_SECONDS
    partial = dest.with_name(dest.name + ".part")
    try:
        with _OPENER.open(request, timeout=timeout) as response:
            declared = response.headers.get("Content-Length")
            if declared and declared.isdigit() and int(declared) > MAX_OUTPUT:
                raise JobError("ComfyUI output exceeds maximum artifact size")
            total = 0
            with open(partial, "wb") as handle:
                while True:
                    if _monotonic() > deadline:
                        raise JobError("ComfyUI download did not finish in time")
                    piece = response.read(DOWNLOAD_PIECE)
                    if not piece:
                        break
                    total += len(piece)
                    if total > MAX_OUTPUT:
                        raise JobError("ComfyUI output exceeds maximum artifact size")
                    handle.write(piece)
        _replace(partial, dest)
    except JobError:
        raise
    except urllib.error.HTTPError as error:
        raise JobError(f"ComfyUI output download answered HTTP {error.code}") from None
    except (TimeoutError, socket.timeout):
        raise JobError("ComfyUI output download did not answer in time") from None
    except (urllib.error.URLError, http.client.HTTPException, ConnectionError):
        raise JobError("ComfyUI output download failed") from None
    finally:
        if partial.exists():
            try:
                partial.unlink()
            except OSError:
                pass
    return dest


def random_seed():
    return secrets.randbelow(2 ** 31 - 1)


def load_workflow(path):
    try:
        with open(path, "rb") as handle:
            template = json.loads(handle.read(COMFY_JSON_LIMIT).decode("utf-8"))
    except (OSError, ValueError):
        raise JobError("ComfyUI workflow template is unreadable") from None
    if not isinstance(template, dict):
        raise JobError("ComfyUI workflow template is unreadable")
    return template


def replace_fields(template, values):
    """A copy of template in which every string equal to a placeholder is
    replaced by the placeholder's value, of whatever type it is."""
    if isinstance(template, dict):
        return {key: replace_fields(value, values) for key, value in template.items()}
    if isinstance(template, list):
        return [replace_fields(value, values) for value in template]
    if isinstance(template, str) and template in values:
        return values[template]
    return template


def workflow_values(kind, prompt, seed, portrait):
    if kind == "video_ai":
        width, height = (480, 832) if portrait else (832, 480)
    else:
        width, height = (432, 768) if portrait else (768, 432)
    out_w, out_h = (1080, 1920) if portrait else (1920, 1080)
    return {"__TARVO_PROMPT__": prompt, "__TARVO_SEED__": seed,
            "__TARVO_NEGATIVE__": IMAGE_NEGATIVE,
            "__TARVO_WIDTH__": width, "__TARVO_HEIGHT__": height,
            "__TARVO_OUT_W__": out_w, "__TARVO_OUT_H__": out_h}


def comfy_run(job_id, entry, folder):
    kind = entry["kind"]
    path = CONFIG.image_workflow if kind == "image" else CONFIG.video_workflow
    if not _file_exists(path):
        raise JobError("ComfyUI workflow not configured for " + kind)
    template = load_workflow(path)
    prompt = enhance_prompt(kind, entry.get("prompt") or "")
    state_update(job_id, engine_prompt=prompt[:1200])
    graph = replace_fields(template, workflow_values(
        kind, prompt, random_seed(), entry.get("portrait", True) is not False))
    prompt_id = comfy_queue(job_id, graph)
    state_update(job_id, engine_task_id=prompt_id)

    if kind == "image":
        keys, extensions, limit = ("images",), (".png", ".jpg", ".webp"), 600
    else:
        keys, extensions, limit = ("videos", "gifs", "images"), (".mp4", ".webm"), 1200
    deadline = _monotonic() + limit
    item = None
    while item is None:
        history = comfy_history(prompt_id)
        if history is not None:
            failure = _status_failure(history)
            if failure:
                raise JobError(failure)
            item = _find_output(history, keys, extensions)
            if item is None and _completed(history):
                raise JobError("Workflow finished but no matching "
                               "SaveImage/SaveVideo output found")
        if item is None:
            if _monotonic() >= deadline:
                raise JobError("ComfyUI processing timeout")
            _sleep(3)
    ext = os.path.splitext(item["filename"])[1].lower()
    if ext not in CONTENT_TYPES:
        raise JobError("Unsupported output file type")
    return comfy_download(item, folder / ("result" + ext), timeout=50)


# ---------------------------------------------------------------------------
# Prompt enhancement

_THINK = re.compile(r"<think>.*?(?:</think>|\Z)", re.S)


def _model_key(name):
    name = name.strip()
    if ":" not in name.rsplit("/", 1)[-1]:
        name += ":latest"
    return name


def clean_enhanced(content):
    text = _THINK.sub("", content)
    # A reply whose reasoning lost its opening tag still ends it.
    if "</think>" in text:
        text = text.rsplit("</think>", 1)[1]
    text = text.strip().strip('"').strip()
    text = text.strip(" \t\r\n\"")
    return re.sub(r"\s+", " ", text)


def enhance_prompt(kind, prompt):
    """An English engine prompt from the caller's prompt; never fails."""
    text = (prompt or "").strip()
    if not text or kind not in PROMPT_SYSTEM:
        return text
    try:
        tags = http_json(CONFIG.ollama_url + "/api/tags", timeout=20.0,
                         limit=OLLAMA_JSON_LIMIT)
        models = tags.get("models") if isinstance(tags, dict) else None
        present = {_model_key(model["name"]) for model in models or []
                   if isinstance(model, dict) and isinstance(model.get("name"), str)}
        chosen = next((name for name in CONFIG.prompt_models
                       if _model_key(name) in present), None)
        if chosen is None:
            return text
        answer = http_json(CONFIG.ollama_url + "/api/chat", {
            "model": chosen, "stream": False, "keep_alive": 0,
            "messages": [{"role": "system", "content": PROMPT_SYSTEM[kind]},
                         {"role": "user", "content": text[:2000]}],
            "options": {"temperature": 0.4, "num_predict": 220},
        }, timeout=120.0, limit=OLLAMA_JSON_LIMIT)
        content = answer["message"]["content"]
        if not isinstance(content, str):
            raise ValueError("no text in the answer")
        enhanced = clean_enhanced(content)
        if 8 <= len(enhanced) <= 1200 and re.search(r"[A-Za-z]{3}", enhanced):
            return enhanced
        LOG.info("Prompt enhancement unavailable; using original prompt")
    except Exception as error:  # enhancement is optional by design
        LOG.info("Prompt enhancement unavailable; using original prompt (%s)",
                 type(error).__name__)
    return text


# ---------------------------------------------------------------------------
# Tools

_NO_WINDOW = getattr(subprocess, "CREATE_NO_WINDOW", 0)
TOOL_OUTPUT_LIMIT = 64 * 1024


def _tail(handle, limit):
    handle.flush()
    size = handle.seek(0, os.SEEK_END)
    handle.seek(max(0, size - limit))
    return handle.read().decode("utf-8", "replace")


def _run_tool(command, timeout, cwd):
    """Runs a tool with its outputs in files, so a flood of messages costs
    disk, not memory; returns (exit code, stdout tail, stderr tail), or None
    on a time-out (the tool is killed)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            code = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout,
                                  creationflags=_NO_WINDOW).returncode
        except subprocess.TimeoutExpired:
            return None
        return code, _tail(out, TOOL_OUTPUT_LIMIT), _tail(err, TOOL_OUTPUT_LIMIT)


def ffmpeg_run(args, timeout=300, cwd=None):
    try:
        result = _run_tool(["ffmpeg", "-hide_banner", "-loglevel", "error",
                            "-nostdin", "-y", *args], timeout, cwd)
    except FileNotFoundError:
        raise JobError("FFmpeg is required for video processing") from None
    if result is None:
        raise JobError("FFmpeg timed out")
    code, _, errors = result
    if code != 0:
        raise JobError("FFmpeg failed: " + errors.strip()[-1800:])


def _ffprobe(args, timeout, cwd, failure):
    try:
        result = _run_tool(["ffprobe", "-v", "error", *args], timeout, cwd)
    except FileNotFoundError:
        raise JobError("FFprobe is required for video processing") from None
    if result is None:
        raise JobError("FFprobe timed out")
    code, output, _ = result
    if code != 0:
        raise JobError(failure)
    return output


def has_audio(name, cwd):
    output = _ffprobe(["-select_streams", "a", "-show_entries", "stream=index",
                       "-of", "csv=p=0", name], 20, cwd,
                      "FFprobe could not inspect media input")
    return output.strip() != ""


def media_duration(name, cwd):
    output = _ffprobe(["-show_entries", "format=duration",
                       "-of", "default=noprint_wrappers=1:nokey=1", name], 30, cwd,
                      "FFprobe could not read media duration")
    try:
        value = float(output.strip().splitlines()[0])
    except (ValueError, IndexError):
        raise JobError("FFprobe could not read media duration") from None
    if not math.isfinite(value):
        raise JobError("FFprobe could not read media duration")
    return max(0.1, value)


_TEXT_ALIGN = None


def drawtext_aligns_lines():
    """Whether this FFmpeg's text filter centres each line itself (newer
    releases); older ones centre the block and leave its lines flush left."""
    global _TEXT_ALIGN
    if _TEXT_ALIGN is None:
        try:
            result = _run_tool(["ffmpeg", "-hide_banner", "-h", "filter=drawtext"],
                               20, None)
        except OSError:
            result = None
        _TEXT_ALIGN = bool(result and "text_align" in result[1])
    return _TEXT_ALIGN


# ---------------------------------------------------------------------------
# Video composition

def _clamp(value, low, high):
    return max(low, min(high, value))


def _escape_option(value):
    """A value for a filter option inside a filter graph: the option level
    and then the graph level, each with its own special characters."""
    value = re.sub(r"([\\':])", r"\\\1", value)
    return re.sub(r"([\\'\[\],;])", r"\\\1", value)


def _compose(w, h, source, target):
    return (f"[{source}]split=2[{target}bg][{target}fg];"
            f"[{target}bg]scale={w}:{h}:force_original_aspect_ratio=increase,"
            f"crop={w}:{h},gblur=sigma=30,eq=brightness=-0.10:saturation=1.1"
            f"[{target}b];"
            f"[{target}fg]scale={w}:{h}:force_original_aspect_ratio=decrease"
            f"[{target}f];"
            f"[{target}b][{target}f]overlay=(W-w)/2:(H-h)/2,setsar=1[{target}]")


def _image_segment(src, dest, w, h, seconds, zoom_in, cwd):
    frames = max(round(seconds * FPS), FPS)
    step = f"0.10*on/{frames - 1}"
    zoom = f"1+{step}" if zoom_in else f"1.10-{step}"
    graph = (_compose(2 * w, 2 * h, "0:v", "c") + ";"
             f"[c]zoompan=z='{zoom}':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)'"
             f":d={frames}:s={w}x{h}:fps={FPS},format=yuv420p[v]")
    ffmpeg_run(["-i", src, "-filter_complex", graph, "-map", "[v]",
                "-frames:v", str(frames), "-an", "-c:v", "libx264",
                "-preset", "veryfast", "-crf", "17", dest],
               timeout=600, cwd=cwd)
    return frames / FPS


def _clip_segment(src, dest, w, h, cwd):
    audio = has_audio(src, cwd)
    args = ["-i", src]
    if not audio:
        args += ["-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    graph = f"[0:v]fps={FPS}[s];" + _compose(w, h, "s", "c") + ";[c]format=yuv420p[v]"
    args += ["-filter_complex", graph, "-map", "[v]",
             "-map", "0:a:0" if audio else "1:a:0",
             "-c:v", "libx264", "-preset", "veryfast", "-crf", "17",
             "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2",
             "-shortest", dest]
    ffmpeg_run(args, timeout=900, cwd=cwd)
    return media_duration(dest, cwd)


def _join(segments, durations, dest, with_audio, cwd):
    if len(segments) == 1:
        shutil.copyfile(pathlib.Path(cwd) / segments[0], pathlib.Path(cwd) / dest)
        return durations[0]
    args = []
    for name in segments:
        args += ["-i", name]
    chain = []
    label = "0:v"
    elapsed = 0.0
    for k in range(1, len(segments)):
        elapsed += durations[k - 1]
        offset = elapsed - k * XFADE
        out = f"v{k}"
        chain.append(f"[{label}][{k}:v]xfade=transition=fade:duration={XFADE}"
                     f":offset={offset:.3f}[{out}]")
        label = out
    maps = ["-map", f"[{label}]"]
    if with_audio:
        alabel = "0:a"
        for k in range(1, len(segments)):
            out = f"a{k}"
            chain.append(f"[{alabel}][{k}:a]acrossfade=d={XFADE}[{out}]")
            alabel = out
        maps += ["-map", f"[{alabel}]", "-c:a", "aac", "-b:a", "192k"]
    args += ["-filter_complex", ";".join(chain), *maps,
             "-c:v", "libx264", "-preset", "veryfast", "-crf", "17",
             "-pix_fmt", "yuv420p", dest]
    ffmpeg_run(args, timeout=900, cwd=cwd)
    return sum(durations) - XFADE * (len(segments) - 1)


def _clusters(word):
    clusters = []
    for char in word:
        if clusters and ord(char) in THAI_COMBINING:
            clusters[-1] += char
        else:
            clusters.append(char)
    return clusters


def wrap_title(text, width):
    """Lines of at most width visible characters: Thai marks above and below
    take no width and never leave their consonant, a leading vowel never
    ends a line and a following vowel never starts one. At most four."""
    lines = []
    current, count = "", 0
    for word in text.split():
        clusters = _clusters(word)
        if current and count + 1 + len(clusters) <= width:
            current += " " + word
            count += len(clusters)
            continue
        if current:
            lines.append(current)
        while len(clusters) > width:
            cut = width
            while cut > 1 and (ord(clusters[cut - 1][0]) in THAI_LEADING
                               or ord(clusters[cut][0]) in THAI_FOLLOWING):
                cut -= 1
            lines.append("".join(clusters[:cut]))
            clusters = clusters[cut:]
        current, count = "".join(clusters), len(clusters)
    if current:
        lines.append(current)
    lines = [line.strip() for line in lines]
    return [line for line in lines if line][:4]


_CONTROL_CHARS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def _title_filter(entry, folder, w, h, portrait):
    prompt = entry.get("prompt") or ""
    if not isinstance(prompt, str):
        return ""
    title = prompt.strip().replace("\r\n", " ").replace("\n", " ").replace("\r", " ")
    title = _CONTROL_CHARS.sub(" ", title)[:120]
    if not title.strip():
        return ""
    lines = wrap_title(title, 22 if portrait else 40)
    if not lines:
        return ""
    # The filter reads the title from a file with expansion off, so what the
    # caller typed is drawn as typed and never reaches the filter's parser.
    (pathlib.Path(folder) / "title.txt").write_text("\n".join(lines), encoding="utf-8")
    options = ["textfile=title.txt", "expansion=none"]
    if _file_exists(CONFIG.font):
        font = os.path.abspath(CONFIG.font)
        if os.sep == "\\":
            font = font.replace("\\", "/")
        options.append("fontfile=" + _escape_option(font))
    if drawtext_aligns_lines():
        options.append("text_align=C")
    top = 0.62 if portrait else 0.78
    options += [
        "fontcolor=white", f"fontsize={64 if portrait else 56}", "line_spacing=14",
        "borderw=3", "bordercolor=black@0.55",
        "box=1", "boxcolor=black@0.4", "boxborderw=26",
        "x=(w-text_w)/2", f"y=h*{top}",
        "alpha=" + _escape_option("if(lt(t,0.4),t/0.4,1)"),
    ]
    return "drawtext=" + ":".join(options)


def _signature_failure(head, size, ext):
    if ext in (".mp4", ".mov"):
        if size <= 12 or head[4:8] != b"ftyp":
            return "Invalid MP4/MOV input"
    elif ext == ".webm":
        if head[:4] != b"\x1a\x45\xdf\xa3":
            return "Invalid WebM input"
    elif ext == ".png":
        if head[:8] != b"\x89PNG\r\n\x1a\n":
            return "Invalid PNG input"
    elif ext in (".jpg", ".jpeg"):
        if head[:3] != b"\xff\xd8\xff":
            return "Invalid JPEG input"
    elif ext == ".webp":
        if head[:4] != b"RIFF" or head[8:12] != b"WEBP":
            return "Invalid WEBP input"
    return None


def _check_signature(path):
    with open(path, "rb") as handle:
        head = handle.read(16)
        size = os.fstat(handle.fileno()).st_size
    failure = _signature_failure(head, size, path.suffix.lower())
    if failure:
        raise JobError(failure)


_END = struct.Struct("<4s4H2LH")
_END64_LOCATOR = struct.Struct("<4sLQL")
_END64 = struct.Struct("<4sQ2H2L4Q")


def _archive_directory(path):
    """(members, central directory bytes) as a ZIP's end record declares
    them, found exactly where zipfile will look for it, so that neither can
    be larger than checked when zipfile reads the directory into memory and
    makes an object of every entry in it."""
    invalid = JobError("Invalid media archive")
    with open(path, "rb") as handle:
        size = os.fstat(handle.fileno()).st_size
        # The record ends the file, or is followed by a comment of at most
        # 64 KiB; zipfile takes the last signature in that stretch.
        start = max(0, size - (1 << 16) - _END.size)
        handle.seek(start)
        tail = handle.read()
        if (len(tail) >= _END.size and tail[-_END.size:-_END.size + 4] == b"PK\x05\x06"
                and tail[-2:] == b"\x00\x00"):
            at = len(tail) - _END.size
        else:
            at = tail.rfind(b"PK\x05\x06")
            if at < 0 or at + _END.size > len(tail):
                raise invalid
        (_, disk, directory_disk, here, members, directory, _,
         _) = _END.unpack_from(tail, at)
        locator = start + at - _END64_LOCATOR.size
        if locator >= 0:
            handle.seek(locator)
            data = handle.read(_END64_LOCATOR.size)
            if data[:4] == b"PK\x06\x07":
                _, locator_disk, offset, disks = _END64_LOCATOR.unpack(data)
                # zipfile reads the ZIP64 record just before its locator;
                # one anywhere else would be read differently by others.
                record = locator - _END64.size
                if locator_disk != 0 or disks > 1 or record < 0 or offset != record:
                    raise invalid
                handle.seek(record)
                data = handle.read(_END64.size)
                if len(data) != _END64.size or data[:4] != b"PK\x06\x06":
                    raise invalid
                (_, _, _, _, disk, directory_disk, here, members, directory,
                 _) = _END64.unpack(data)
    if disk != 0 or directory_disk != 0 or here != members:
        raise invalid
    return members, directory


def _bundle_inputs(source, folder, kind):
    """The parts of a job, in order. A ZIP must hold 2 to 6 stored members
    named input01., input02., ... whose declared sizes fit the input limit;
    member names are checked but never used as paths."""
    source = pathlib.Path(source)
    folder = pathlib.Path(folder)
    if source.suffix.lower() != ".zip":
        # A plain upload must be what its extension says: FFmpeg probes by
        # content, and a playlist posing as a video would make it open
        # other files.
        _check_signature(source)
        return [source.name]
    if kind not in VIDEO_KINDS:
        raise JobError("Multi-file archive is only valid for video or slideshow")
    allowed = VIDEO_EXTS if kind == "video_edit" else IMAGE_EXTS
    parts = []
    count_error = f"Archive requires {ARCHIVE_MIN_FILES} to {ARCHIVE_MAX_FILES} files"
    try:
        members, directory = _archive_directory(source)
        if not ARCHIVE_MIN_FILES <= members <= ARCHIVE_MAX_FILES:
            raise JobError(count_error)
        if directory > ARCHIVE_DIRECTORY_LIMIT:
            raise JobError("Invalid media archive")
        with zipfile.ZipFile(source) as archive:
            members = archive.infolist()
            if not ARCHIVE_MIN_FILES <= len(members) <= ARCHIVE_MAX_FILES:
                raise JobError(count_error)
            total = 0
            for index, info in enumerate(members, 1):
                name = info.filename
                ext = os.path.splitext(name)[1].lower()
                if (info.is_dir() or not name or "/" in name or "\\" in name
                        or ext not in allowed or info.flag_bits & 0x1):
                    raise JobError("Unsafe or unsupported file in media archive")
                if not name.startswith(f"input{index:02d}."):
                    raise JobError("Archive input order is invalid")
                if info.file_size <= 0 or total + info.file_size > MAX_INPUT:
                    raise JobError("Archive exceeds input size limit")
                total += info.file_size
                if info.compress_type != zipfile.ZIP_STORED:
                    raise JobError("Compressed archive input is not supported")
                if info.compress_size != info.file_size:
                    raise JobError("Invalid archive data length")
                part = f"part{index:02d}{ext}"
                written = 0
                head = b""
                with archive.open(info) as member, open(folder / part, "wb") as out:
                    while written <= info.file_size:
                        piece = member.read(min(1024 * 1024, info.file_size + 1 - written))
                        if not piece:
                            break
                        if len(head) < 16:
                            head += piece[:16 - len(head)]
                        written += len(piece)
                        out.write(piece)
                if written != info.file_size:
                    raise JobError("Invalid archive data length")
                failure = _signature_failure(head, written, ext)
                if failure:
                    raise JobError(failure)
                parts.append(part)
    except JobError:
        raise
    except EOFError:
        raise JobError("Invalid archive data length") from None
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError,
            RuntimeError, ValueError):
        raise JobError("Invalid media archive") from None
    return parts


def _music_chain(source, length):
    fade_out = max(0.0, length - 1.2)
    return (f"[{source}]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,"
            f"apad,atrim=0:{length:.3f},"
            "loudnorm=I=-16:TP=-2:LRA=11,aresample=48000,"
            f"afade=t=in:st=0:d=0.3,afade=t=out:st={fade_out:.3f}:d=1.2")


def convert_video(job_id, entry, folder):
    folder = pathlib.Path(folder)
    kind = entry.get("kind")
    name = entry.get("input_file") or ""
    if (not isinstance(name, str) or not name or os.path.basename(name) != name
            or not (folder / name).is_file()):
        raise JobError("An uploaded video or image is required")
    try:
        trim_from = _clamp(float(entry.get("trim_from") or 0), 0.0, 36000.0)
        duration = _clamp(int(entry.get("duration") or 15), 1, 180)
    except (TypeError, ValueError):
        raise JobError("Invalid trim or duration") from None
    if not math.isfinite(trim_from):
        trim_from = 0.0
    portrait = entry.get("portrait", True) is not False
    w, h = (1080, 1920) if portrait else (1920, 1080)

    parts = _bundle_inputs(folder / name, folder, kind)
    segments, durations = [], []
    if kind == "video_slideshow":
        n = len(parts)
        each = max(2.5, (max(duration, 3) + XFADE * (n - 1)) / n)
        for index, part in enumerate(parts, 1):
            segment = f"segment{index:02d}.mp4"
            durations.append(_image_segment(part, segment, w, h, each,
                                            index % 2 == 1, folder))
            segments.append(segment)
        trim_from = 0.0
    else:
        if shutil.which("ffprobe") is None:
            raise JobError("FFprobe is required for multi-clip editing" if len(parts) > 1
                           else "FFprobe is required for video processing")
        for index, part in enumerate(parts, 1):
            segment = f"segment{index:02d}.mp4"
            durations.append(_clip_segment(part, segment, w, h, folder))
            segments.append(segment)

    with_audio = kind == "video_edit"
    total = _join(segments, durations, "merged.mp4", with_audio, folder)
    if trim_from >= total:
        # Seeking past the end makes an empty file that FFmpeg reports as a
        # success; say what is wrong instead of delivering it.
        raise JobError("trim_from is beyond the end of the video")
    length = max(1.0, min(float(duration), total - trim_from))
    fade_out = max(0.0, length - 0.6)

    video = f"[0:v]fade=t=in:st=0:d=0.3,fade=t=out:st={fade_out:.3f}:d=0.6"
    title = _title_filter(entry, folder, w, h, portrait)
    if title:
        video += "," + title
    video += "[v]"

    music = make_music(job_id, entry, folder, length)
    inputs = ["-ss", f"{trim_from:.3f}", "-i", "merged.mp4"]
    if music is not None:
        inputs += ["-i", music.name]
    if kind == "video_slideshow":
        if music is not None:
            audio = _music_chain("1:a", length) + "[a]"
        else:
            inputs += ["-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
            audio = "[1:a]anull[a]"
    elif music is not None:
        audio = ("[0:a]loudnorm=I=-16:TP=-2:LRA=11,aresample=48000,"
                 "aformat=sample_fmts=fltp:channel_layouts=stereo,asplit=2[key][voice];"
                 + _music_chain("1:a", length) + ",volume=-6dB[bed];"
                 "[bed][key]sidechaincompress=threshold=0.015:ratio=10:attack=15:release=350[ducked];"
                 "[voice][ducked]amix=inputs=2:duration=first:normalize=0,"
                 f"alimiter=limit=0.89,afade=t=out:st={fade_out:.3f}:d=0.6[a]")
    else:
        audio = ("[0:a]loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,"
                 f"afade=t=out:st={fade_out:.3f}:d=0.6[a]")

    ffmpeg_run([*inputs, "-filter_complex", video + ";" + audio,
                "-map", "[v]", "-map", "[a]", "-t", f"{length:.3f}", "-r", str(FPS),
                "-c:v", "libx264", "-preset", "medium", "-crf", "20",
                "-profile:v", "high", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2",
                "-movflags", "+faststart", "result.mp4"],
               timeout=900, cwd=folder)

    for leftover in [*segments, "merged.mp4"] + ([music.name] if music else []):
        try:
            (folder / leftover).unlink()
        except OSError:
            pass
    return folder / "result.mp4"


# ---------------------------------------------------------------------------
# Music bed

_MUSIC_EXTS = (".flac", ".mp3", ".wav", ".opus")


def _comfy_wait(job_id, graph):
    prompt_id = comfy_queue(job_id, graph)
    deadline = _monotonic() + 900
    while True:
        history = comfy_history(prompt_id)
        if history is not None:
            failure = _status_failure(history)
            if failure:
                raise JobError(failure)
            item = _find_output(history, ("audio",), _MUSIC_EXTS)
            if item is not None:
                return item
            if _completed(history):
                raise JobError("Music workflow finished without audio output")
        if _monotonic() >= deadline:
            raise JobError("ComfyUI music timeout")
        _sleep(2)


def _music_bpm(caption):
    words = caption.lower()
    if any(term in words for term in ("lo-fi", "lofi", "chill", "relax",
                                      "ambient", "acoustic")):
        return 85
    if any(term in words for term in ("future bass", "edm", "trap",
                                      "drum and bass", "dubstep")):
        return 140
    if "house" in words:
        return 122
    return 118


def make_music(job_id, entry, folder, seconds):
    """A generated instrumental bed for the video, or None; never fails."""
    if not _file_exists(CONFIG.music_workflow):
        return None
    try:
        template = load_workflow(CONFIG.music_workflow)
        seed = random_seed()
        caption, bpm, key = MUSIC_STYLES[int(job_id[:8], 16) % len(MUSIC_STYLES)]
        prompt = (entry.get("prompt") or "").strip()
        if prompt:
            enhanced = enhance_prompt("music", prompt)
            if enhanced != prompt:
                caption = enhanced
                bpm = _music_bpm(enhanced)
        graph = replace_fields(template, {
            "__TARVO_PROMPT__": caption, "__TARVO_SEED__": seed,
            "__TARVO_BPM__": bpm, "__TARVO_KEY__": key,
            "__TARVO_SECONDS__": round(seconds + 1, 1)})
        started = _monotonic()
        item = _comfy_wait(job_id, graph)
        ext = os.path.splitext(item["filename"])[1].lower()
        path = comfy_download(item, pathlib.Path(folder) / ("music" + ext), timeout=60)
        state_update(job_id, music_caption=caption[:400],
                     music_seconds=round(_monotonic() - started, 1))
        if path.stat().st_size > 1000:
            return path
        LOG.warning("Music generation failed for %s; continuing without music", job_id)
    except Exception as error:
        LOG.warning("Music generation failed for %s; continuing without music (%s)",
                    job_id, safe_text(error, 300))
    return None


# ---------------------------------------------------------------------------
# HTTP server

class _DeadlineReader(io.RawIOBase):
    """Socket reads that also respect a deadline for the whole request, so a
    client that trickles bytes cannot hold its thread past it."""

    def __init__(self, sock):
        super().__init__()
        self.sock = sock
        self.deadline = None

    def readable(self):
        return True

    def readinto(self, buffer):
        wait = SOCKET_SECONDS
        if self.deadline is not None:
            left = self.deadline - _monotonic()
            if left <= 0:
                raise TimeoutError("request took too long")
            wait = min(wait, left)
        self.sock.settimeout(wait)
        return self.sock.recv_into(buffer)


class _SpoolError(Exception):
    """The disk would not take a body."""


class _Spool:
    """A large body on its way in, kept in a private file in a staging
    folder of its own: memory stays small whatever length a caller claims.
    The caller discards it when the request ends, however it ends; a crash
    leaves it to clean_staging."""

    def __init__(self):
        self.file = None
        self.folder = CONFIG.base / f".incoming-{secrets.token_hex(8)}"
        try:
            os.mkdir(self.folder, 0o700)
        except OSError as error:
            raise _SpoolError(str(error)) from None
        try:
            handle = os.open(self.folder / "body",
                             os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                             0o600)
            # Unbuffered: pieces come in up to 64 KiB already.
            self.file = os.fdopen(handle, "w+b", buffering=0)
        except OSError as error:
            self.discard()
            raise _SpoolError(str(error)) from None

    def write(self, data):
        data = memoryview(data)
        try:
            while data:
                data = data[self.file.write(data):]
        except OSError as error:
            raise _SpoolError(str(error)) from None

    def contents(self):
        self.file.seek(0)
        return self.file.read()

    def discard(self):
        if self.file is not None:
            try:
                self.file.close()
            except OSError:
                pass
            self.file = None
        _remove_tree(self.folder)


class _Arrival:
    """A body on its way in: when it started and how much of it came."""

    def __init__(self, sock):
        self.sock = sock
        self.came = self.started = _monotonic()
        self.received = 0
        self.cut = False

    def rate(self, now):
        # Over a second at least: what a young body sent in its first
        # moments (a stranger's opening burst) counts for no more.
        return self.received / max(now - self.started, RATE_WINDOW)

    def shown(self, now):
        """While it waits to be let in, nothing of it is read: how fast it
        comes is what has piled up in its socket since its head came, looked
        at without taking it (at most SHOW_BYTES, over SHOW_WINDOW at least).
        An upload at the speed of its line fills the socket at once; a
        trickle shows its trickle."""
        try:
            if not select.select([self.sock], [], [], 0)[0]:
                return 0.0
            waiting = len(self.sock.recv(SHOW_BYTES, socket.MSG_PEEK))
        except (OSError, ValueError):
            return 0.0
        return waiting / max(now - self.came, SHOW_WINDOW)


def _look_time():
    """How long a newcomer to a full house is looked at: past this even
    SHOW_BYTES piled up in its socket show less than CUT_FACTOR times the
    floor, so looking longer would only be waiting for a place."""
    return max(SHOW_WINDOW, SHOW_BYTES / (CUT_FACTOR * BODY_FLOOR))


class _Arrivals:
    """The bodies being received. Until the last byte nobody can tell the
    coordinator's from a stranger's (the signature covers the whole body), so
    receiving takes no scarce slot, only a place here and a small buffer per
    connection; the places are capped. A newcomer to a full house does not
    wait for a place to come free: waiting would hold its connection's
    thread, and enough strangers waiting would hold them all. It is only
    looked at, for as long as it could show (_look_time) that it comes at
    CUT_FACTOR times the floor rate or more; one that does, and faster than
    the body furthest behind the floor, takes that body's place at once, and
    one that does not is refused (to come back later). Only bodies here for
    EVICT_AGE at least are judged, by their rate over RATE_WINDOW at least,
    so a young body shows no more than it has sent and is not cut before it
    could show anything. Strangers that keep just above the floor thus hold
    places only until a real upload comes, and do not cut each other; the
    coordinator's upload, at the speed of its line, gets in at once and is
    the last to go; a body that has arrived (signed, maybe waiting for a
    decode slot) is no longer here and is never cut."""

    def __init__(self, limit):
        self.limit = limit
        self.changed = threading.Condition()
        self.bodies = set()
        self.queue = collections.deque()

    def _furthest_behind(self, now):
        judged = [b for b in self.bodies if now - b.started >= EVICT_AGE]
        return min(judged, key=lambda b: b.rate(now)) if judged else None

    def enter(self, sock):
        """The arrival's place, or None when the house stays full."""
        arrival = _Arrival(sock)
        victim = None
        with self.changed:
            # Newcomers being looked at, in the order they came: a place
            # that comes free meanwhile goes to the first.
            self.queue.append(arrival)
            deadline = arrival.came + _look_time()
            while True:
                now = _monotonic()
                if len(self.bodies) < max(1, self.limit):
                    if self.queue[0] is arrival:
                        break
                else:
                    lowest = self._furthest_behind(now)
                    if lowest is not None:
                        shown = arrival.shown(now)
                        if shown >= CUT_FACTOR * BODY_FLOOR and shown > lowest.rate(now):
                            victim = lowest
                            self.bodies.discard(victim)
                            victim.cut = True
                            break
                if now >= deadline:
                    self.queue.remove(arrival)
                    self.changed.notify_all()
                    return None
                self.changed.wait(max(0.005, min(deadline - now, SHOW_POLL)))
            self.queue.remove(arrival)
            arrival.started = _monotonic()
            self.bodies.add(arrival)
            self.changed.notify_all()
        if victim is not None:
            # Wakes its reader, which then ends the connection unanswered.
            try:
                victim.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return arrival

    def leave(self, arrival):
        with self.changed:
            self.bodies.discard(arrival)
            self.changed.notify_all()

    def count(self):
        with self.changed:
            return len(self.bodies)


def _posted_job(body, spool):
    """(status, answer) for the signed body of POST /v1/jobs, in memory or
    in spool."""
    try:
        if spool is not None:
            body = spool.contents()
            # The job keeps its own copy of the upload; this one goes first.
            spool.discard()
        data = decode_body(body)
        del body
        return create_job(data)
    except RequestError as error:
        return 400, {"error": str(error)[:200]}
    except Exception:
        LOG.exception("Job creation failed")
        return 500, {"error": "Internal error"}


_JSON_TYPE = "application/json; charset=utf-8"


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "TarvoMediaNode/2.0"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this the body waits
    # for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    def setup(self):
        super().setup()
        self._reader = _DeadlineReader(self.connection)
        self.rfile = io.BufferedReader(self._reader, 64 * 1024)

    def handle_one_request(self):
        self._reader.deadline = _monotonic() + HEADER_SECONDS
        self._continue_pending = False
        super().handle_one_request()

    # -- logging --------------------------------------------------------

    def log_request(self, code="-", size="-"):
        LOG.info("%s \"%s\" %s", self.client_address[0], self.requestline, code)

    def log_error(self, format, *args):
        LOG.warning("%s %s", self.client_address[0], format % args)

    def log_message(self, format, *args):
        LOG.info("%s %s", self.client_address[0], format % args)

    # -- answers --------------------------------------------------------

    def _answer(self, status, value, close=False):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.connection.settimeout(SOCKET_SECONDS)
        self.send_response(status)
        self.send_header("Content-Type", _JSON_TYPE)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        if status == 503:
            self.send_header("Retry-After", str(RETRY_SECONDS))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def send_error(self, code, message=None, explain=None):
        # Protocol errors (bad request line, unknown method, huge headers)
        # answer in JSON like everything else, and end the connection.
        try:
            reason = self.responses.get(code, ("Error",))[0]
        except Exception:
            reason = "Error"
        if getattr(self, "request_version", None) in (None, "", "HTTP/0.9"):
            # Nobody speaks HTTP/0.9 to this worker; a line that parsed as
            # such is garbage and still gets a status line and headers.
            self.request_version = "HTTP/1.0"
        self._answer(code, {"error": reason}, close=True)

    def _raw_target(self):
        parts = self.requestline.split()
        return parts[1] if len(parts) >= 2 else self.path

    # -- methods --------------------------------------------------------

    def do_GET(self):
        target = self._raw_target()
        # A GET is signed over no body; one that sends a body anyway is
        # answered without reading it, and its connection ends.
        has_body = (self.headers.get("Transfer-Encoding")
                    or (self.headers.get("Content-Length") or "0").strip() != "0")
        close = bool(has_body)
        if not auth("GET", target.encode("latin-1"), self.headers):
            self._answer(401, {"error": "Unauthorized"}, close)
            return
        path = target.split("?", 1)[0]
        if path == "/v1/health":
            self._answer(200, {"ok": True, "capabilities": capabilities(),
                               "running_jobs": running_jobs()}, close)
        elif path.startswith("/v1/jobs/"):
            state = read_state(path[len("/v1/jobs/"):])
            if state is None:
                self._answer(404, {"error": "Not found"}, close)
            else:
                self._answer(200, state, close)
        elif path.startswith("/v1/artifacts/"):
            self._artifact(path[len("/v1/artifacts/"):], close)
        else:
            self._answer(404, {"error": "Not found"}, close)

    def do_POST(self):
        target = self._raw_target()
        lengths = self.headers.get_all("Content-Length") or []
        if (len(lengths) != 1 or self.headers.get("Transfer-Encoding")
                or not lengths[0].strip().isdigit() or len(lengths[0].strip()) > 12):
            self._answer(400, {"error": "Invalid Content-Length"}, close=True)
            return
        length = int(lengths[0])
        if not 1 <= length <= MAX_BODY:
            self._answer(413, {"error": "Payload too large"}, close=True)
            return
        # The cheap half of authentication first, so nobody without a fresh
        # timestamp makes the worker read (and hold) a large body.
        checked = auth_headers(self.headers)
        if checked is None:
            self._answer(401, {"error": "Unauthorized"}, close=True)
            return
        # Until its body has come and matched, this request may be anyone's:
        # it holds one of the connections kept for such requests or none,
        # so that enough strangers cannot hold the ones that signed requests
        # (a health check, the coordinator's downloads) are answered on.
        unverified = self.server.unverified
        if not unverified.acquire(blocking=False):
            self._answer(503, {"error": "Server busy"}, close=True)
            return
        spool = None
        slot = None
        arrival = None
        try:
            arrival = self.server.arrivals.enter(self.connection)
            if arrival is None:
                self._answer(503, {"error": "Server busy"}, close=True)
                return
            if length > LARGE_BODY:
                spool = _Spool()
            stamp, signature = checked
            mac = signer(CONFIG.shared_key, stamp, "POST", target.encode("latin-1"))
            try:
                body = self._read_body(length, mac, spool, arrival)
            finally:
                self.server.arrivals.leave(arrival)
                unverified.release()
                unverified = None
            if body is None:
                self.close_connection = True
                return
            # Nothing of the body is looked at before this: until the
            # signature matches it is a stranger's.
            if not signature_matches(mac.hexdigest(), signature):
                status, answer = 401, {"error": "Unauthorized"}
            elif target.split("?", 1)[0] != "/v1/jobs":
                status, answer = 404, {"error": "Not found"}
            else:
                # Decoding holds the whole body in memory, so only a few
                # run at once, and only for bodies the coordinator signed.
                if not self.server.decode_slots.acquire(timeout=DECODE_WAIT):
                    if spool is not None:
                        spool.discard()
                    self._answer(503, {"error": "Server busy"}, close=True)
                    return
                slot = self.server.decode_slots
                status, answer = _posted_job(body, spool)
            del body
            # Gone before the answer, so whoever gets one finds nothing of
            # the request left on disk.
            if spool is not None:
                spool.discard()
            self._answer(status, answer)
        except _SpoolError as error:
            LOG.warning("Could not take a request body: %s", safe_text(error, 200))
            if spool is not None:
                spool.discard()
            self._answer(503, {"error": "Server busy"}, close=True)
        finally:
            if arrival is not None:
                self.server.arrivals.leave(arrival)
            if unverified is not None:
                unverified.release()
            if spool is not None:
                spool.discard()
            if slot is not None:
                slot.release()

    def handle_expect_100(self):
        # "100 Continue" goes out only once the headers have passed their
        # checks (in do_POST), so a refused client never sends its body.
        self._continue_pending = True
        return True

    def _read_body(self, length, mac, spool=None, arrival=None):
        """Reads the body, feeding mac as it comes, into one buffer or into
        spool when given; returns the buffer (empty when spooled), or None
        when the client stopped or the body was cut for a newcomer. A body
        must come within its whole allowance and, after BODY_GRACE seconds,
        keep up BODY_FLOOR bytes a second, so a trickle cannot hold its
        place for long; reads that fall behind raise TimeoutError."""
        if getattr(self, "_continue_pending", False):
            self._continue_pending = False
            self.connection.settimeout(SOCKET_SECONDS)
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        started = _monotonic()
        whole = started + BODY_SECONDS + length / BODY_MIN_RATE
        body = bytearray(length if spool is None else min(length, 64 * 1024))
        view = memoryview(body)
        done = 0
        while done < length:
            # The next byte is due by the time the floor would pass it.
            self._reader.deadline = min(whole, started + BODY_GRACE + done / BODY_FLOOR)
            if spool is None:
                target = view[done:]
            else:
                target = view[:min(len(view), length - done)]
            if arrival is not None and arrival.cut:
                return None
            try:
                count = self.rfile.readinto1(target)
            except OSError:
                if arrival is not None and arrival.cut:
                    return None
                raise
            if not count or (arrival is not None and arrival.cut):
                return None
            piece = target[:count]
            mac.update(piece)
            if spool is not None:
                spool.write(piece)
            done += count
            if arrival is not None:
                arrival.received = done
        return body if spool is None else b""

    def _artifact(self, job_id, close):
        if not valid_job_id(job_id):
            self._answer(404, {"error": "Not found"}, close)
            return
        try:
            state = read_json(CONFIG.base / job_id / "state.json")
        except (OSError, ValueError):
            self._answer(404, {"error": "Not found"}, close)
            return
        if state.get("state") != "done":
            self._answer(409, {"error": "Artifact not ready"}, close)
            return
        name = state.get("filename")
        if not isinstance(name, str) or re.fullmatch(r"result\.[a-z0-9]{1,5}", name) is None:
            self._answer(404, {"error": "Not found"}, close)
            return
        try:
            handle = open(CONFIG.base / job_id / name, "rb")
        except OSError:
            self._answer(404, {"error": "Not found"}, close)
            return
        with handle:
            size = os.fstat(handle.fileno()).st_size
            if size > MAX_OUTPUT:
                self._answer(404, {"error": "Not found"}, close)
                return
            self.connection.settimeout(SOCKET_SECONDS)
            self.send_response(200)
            self.send_header("Content-Type", CONTENT_TYPES.get(
                os.path.splitext(name)[1], "application/octet-stream"))
            self.send_header("Content-Length", str(size))
            self.send_header("X-Content-Type-Options", "nosniff")
            self.send_header("Cache-Control", "no-store")
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if not self._stream(handle, size):
                self.close_connection = True

    def _stream(self, handle, size):
        """Sends size bytes of handle in pieces, never the whole file in
        memory, within a deadline that grows with the size."""
        deadline = _monotonic() + SEND_SECONDS + size / BODY_MIN_RATE
        sock = self.connection
        offset = 0
        use_sendfile = hasattr(os, "sendfile")
        buffer = bytearray(1024 * 1024) if not use_sendfile else None
        while offset < size:
            left = deadline - _monotonic()
            if left <= 0:
                return False
            sock.settimeout(min(left, SOCKET_SECONDS))
            count = min(SEND_CHUNK, size - offset)
            try:
                if use_sendfile:
                    sent = sock.sendfile(handle, offset, count)
                else:
                    handle.seek(offset)
                    read = handle.readinto(memoryview(buffer)[:min(count, len(buffer))])
                    if not read:
                        return False
                    sock.sendall(memoryview(buffer)[:read])
                    sent = read
            except OSError:
                return False
            if not sent:
                return False
            offset += sent
        return True


# What bind says while another socket holds the port: EADDRINUSE, or on
# Windows WSAEADDRINUSE, or WSAEACCES when that socket is exclusive.
_PORT_TAKEN = {errno.EADDRINUSE} | {getattr(errno, name) for name in (
    "WSAEADDRINUSE", "WSAEACCES") if hasattr(errno, name)}


def _port_taken(error):
    return (error.errno in _PORT_TAKEN
            or getattr(error, "winerror", None) in _PORT_TAKEN)


class WorkerServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64
    # On Windows the address-reuse option lets another program take over the
    # port; elsewhere it only allows a quick restart.
    allow_reuse_address = os.name != "nt"

    def __init__(self, address, handler=Handler):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.connection_slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.unverified = threading.BoundedSemaphore(
            max(1, min(UNVERIFIED_CONNECTIONS, MAX_CONNECTIONS - 1)))
        self.decode_slots = threading.BoundedSemaphore(DECODE_SLOTS)
        self.arrivals = _Arrivals(UNSIGNED_BODIES)
        super().__init__(address, handler)

    def server_bind(self):
        # On Windows another program's socket that sets SO_REUSEADDR may
        # bind the same port beside this one and take the jobs sent to it;
        # SO_EXCLUSIVEADDRUSE, set before the bind, refuses that bind. Other
        # systems have no such option and refuse it by default.
        exclusive = getattr(socket, "SO_EXCLUSIVEADDRUSE", None)
        if exclusive is not None:
            self.socket.setsockopt(socket.SOL_SOCKET, exclusive, 1)
        # The worker is started again on its port after its script changed
        # or it died, and the port may not be free yet: on Windows the
        # connections that the previous worker's exclusive socket accepted
        # keep the port from being bound until they are wholly gone, even
        # once that process has ended (Microsoft, "Using SO_REUSEADDR and
        # SO_EXCLUSIVEADDRUSE"). So the bind is tried again for a while; past
        # that the worker gives up, and the node starts it again later.
        host, port = self.server_address[:2]
        deadline = time.monotonic() + BIND_SECONDS
        while True:
            try:
                # The standard server looks up the host's full name here,
                # which can stall for seconds without DNS; nothing needs it.
                socketserver.TCPServer.server_bind(self)
                break
            except OSError as error:
                if not _port_taken(error):
                    raise
                if time.monotonic() >= deadline:
                    raise OSError(error.errno, f"the port stayed in use for {BIND_SECONDS:g} s "
                                  f"({error.strerror})", f"{host}:{port}") from error
            time.sleep(BIND_PAUSE)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        if not self.connection_slots.acquire(blocking=False):
            self._refuse(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.connection_slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.connection_slots.release()

    def _refuse(self, request):
        body = b'{"error": "Server busy"}'
        try:
            request.settimeout(1.0)
            request.sendall(b"HTTP/1.1 503 Service Unavailable\r\n"
                            b"Content-Type: application/json; charset=utf-8\r\n"
                            b"Cache-Control: no-store\r\n"
                            b"Content-Length: " + str(len(body)).encode() + b"\r\n"
                            b"Retry-After: " + str(RETRY_SECONDS).encode() + b"\r\n"
                            b"Connection: close\r\n\r\n" + body)
        except OSError:
            pass
        self.shutdown_request(request)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError, socket.timeout)):
            return
        LOG.exception("Connection from %s failed", client_address[0])


def make_server(config=None):
    config = config or CONFIG
    return WorkerServer((config.bind, config.port))


def main(argv=None):
    logging.basicConfig(level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(message)s")
    try:
        config = configure()
    except ConfigError as error:
        print(error, file=sys.stderr)
        return 2
    if len(config.shared_key) < 32:
        print("Set TARVO_NODE_SHARED_KEY to a randomly generated string with "
              "32+ characters", file=sys.stderr)
        return 2
    if shutil.which("ffmpeg") is None:
        LOG.warning("FFmpeg missing: video edit and slideshows disabled")
    config.base.mkdir(parents=True, exist_ok=True)
    clean_staging()
    try:
        server = make_server(config)
    except OSError as error:
        print(f"Cannot listen on {config.bind}:{config.port}: {error.strerror or error}",
              file=sys.stderr)
        return 1
    host, port = server.server_address[:2]
    # Sweeping runs beside the server from the start: nothing is running
    # yet, and a large store must not delay the first answers.
    stop = threading.Event()
    threading.Thread(target=_sweeper, args=(stop,), name="tarvo-sweep",
                     daemon=True).start()
    LOG.info("AI media node on %s:%d (keep on private network)", host, port)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        server.server_close()
        POOL.shutdown(wait=False, cancel_futures=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
