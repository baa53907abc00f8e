#!/usr/bin/env python3
"""Stand-in for the Ollama model server, for tests and the demo.

    python3 model_server.py [--host 127.0.0.1] [--port 11434] [--state FILE]
                            [--ports-file FILE] [--model NAME ...]

Serves the parts of the Ollama HTTP API the agent and the media worker use
(/api/tags, /api/pull, /api/generate, /api/chat, /api/show, /api/copy,
/api/ps) from an in-memory model list, with the models that generate and chat
load kept "in memory" for their keep_alive, and a control surface under
/_control on the same
port through which tests script failures, latency and hangs.  With --port 0
the port is ephemeral; the chosen port is written as {"port": N} to FILE
(atomically) and printed as one line.

In-process use:  handle = start(port=0, models=None); ...; handle.close()

Routes, script keys and the model-name rules are listed in README.md next to
this file.
"""

import argparse
import copy
import datetime
import hashlib
import json
import math
import os
import pathlib
import re
import signal
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

# Sibling modules: run from or imported with this folder on sys.path.
import sandbox_cli
import sandbox_http

DEFAULT_PORT = 11434
DEFAULT_RESPONSE = "TARVO_OK"
DEFAULT_PROGRESS_LINES = 5
DEFAULT_CONTEXT_LENGTH = 40960
# A name whose tag carries no "<n>b" still needs a plausible size.
DEFAULT_PARAMETERS = 4_000_000_000
DEFAULT_QUANTIZATION = "Q4_K_M"
# How often a waiting handler looks at the stop flag.
POLL_SECONDS = 0.05
# How long Ollama keeps a model loaded after a request that names no
# keep_alive ("default: 5m" in its API documentation).
DEFAULT_KEEP_ALIVE = 300.0
# What /api/ps reports as a loaded model's context (Ollama's default below
# 24 GiB of graphics memory).
LOADED_CONTEXT_LENGTH = 4096
# Go's time.Duration(math.MaxInt64): what a negative keep_alive becomes.
FOREVER_SECONDS = (2 ** 63 - 1) / 1e9

# Approximate bytes per weight, so that sizes scale with the quantization a
# tag names; Q4_K_M makes a 4B model 2.5 GB, close to the real download.
_BYTES_PER_PARAMETER = [
    ("Q2", 0.35), ("Q3", 0.45), ("Q4", 0.625), ("Q5", 0.72), ("Q6", 0.82),
    ("Q8", 1.07), ("F16", 2.0), ("BF16", 2.0), ("FP16", 2.0), ("F32", 4.0),
    ("FP32", 4.0),
]
_PARAMETERS_RE = re.compile(r"(?<![0-9a-z.])(\d+(?:\.\d+)?)([bm])(?![0-9a-z])",
                            re.IGNORECASE)
_QUANT_RE = re.compile(r"(?<![0-9a-z])(q\d(?:_[0-9a-z]+)*|bf16|fp16|f16|fp32|f32)"
                       r"(?![0-9a-z])", re.IGNORECASE)

# Script keys per operation.  Unknown keys are refused: a misspelt key in a
# test would otherwise script nothing and the test would pass for the wrong
# reason.
_FAILURE_KEYS = {"fail_times", "error", "status", "raw"}
_SHOW_FIELDS = {"license", "modelfile", "parameters", "template", "details",
                "model_info", "capabilities", "modified_at"}
_SCRIPT_KEYS = {
    "pull": {"fail_times", "error", "status", "install", "line_delay",
             "progress_lines"},
    "generate": _FAILURE_KEYS | {"response", "latency", "eval_count",
                                 "done_reason"},
    "show": {"fail_times", "error", "status"} | _SHOW_FIELDS,
    "copy": {"fail_times", "error", "status"},
    "chat": _FAILURE_KEYS | {"response", "latency", "eval_count",
                             "done_reason"},
}
_CONTROL_KEYS = {"reset", "models", "script", "latency", "hang",
                 "requests_reset"}


class ControlError(ValueError):
    """A control request that cannot be applied."""


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%fZ")


def normalize_name(name):
    """The name a model is listed under: a name without a tag gets ":latest".

    A colon before the last "/" belongs to a registry host, not a tag.
    """
    if not isinstance(name, str) or not name.strip():
        raise ControlError("a model name must be a non-empty string")
    name = name.strip()
    if ":" not in name.rsplit("/", 1)[-1]:
        name += ":latest"
    return name


def _split_name(name):
    base, _, tag = name.rpartition(":")
    return base, tag


def _parameter_count(name):
    base, tag = _split_name(name)
    for text in (tag, base.rsplit("/", 1)[-1]):
        match = _PARAMETERS_RE.search(text)
        if match:
            scale = 1e9 if match.group(2).lower() == "b" else 1e6
            return int(float(match.group(1)) * scale)
    return DEFAULT_PARAMETERS


def _parameter_size(count):
    if count >= 1_000_000_000:
        return f"{count / 1e9:.1f}B"
    return f"{count / 1e6:.0f}M"


def _quantization(name):
    match = _QUANT_RE.search(_split_name(name)[1])
    return match.group(1).upper() if match else DEFAULT_QUANTIZATION


def _family(name):
    return _split_name(name)[0].rsplit("/", 1)[-1]


def derive_model(name, size=None, digest=None, details=None, modified_at=None):
    """A /api/tags entry for name; what is not given is derived from it."""
    name = normalize_name(name)
    count = _parameter_count(name)
    quant = _quantization(name)
    family = _family(name)
    if size is None:
        per_parameter = next((value for prefix, value in _BYTES_PER_PARAMETER
                              if quant.startswith(prefix)), 0.625)
        size = int(count * per_parameter)
    if digest is None:
        digest = hashlib.sha256(name.encode()).hexdigest()
    if details is None:
        details = {"parent_model": "", "format": "gguf", "family": family,
                   "families": [family],
                   "parameter_size": _parameter_size(count),
                   "quantization_level": quant}
    return {"name": name, "model": name,
            "modified_at": modified_at or _now(), "size": size,
            "digest": digest, "details": copy.deepcopy(details)}


def _model_from_entry(entry):
    if isinstance(entry, str):
        return derive_model(entry)
    if not isinstance(entry, dict) or "name" not in entry:
        raise ControlError("a model is a name or an object with a \"name\"")
    unknown = set(entry) - {"name", "model", "size", "digest", "details",
                           "modified_at"}
    if unknown:
        raise ControlError(f"unknown model keys: {sorted(unknown)}")
    if entry.get("size") is not None and (
            not isinstance(entry["size"], int) or isinstance(entry["size"], bool)):
        raise ControlError("size must be an integer")
    return derive_model(entry["name"], size=entry.get("size"),
                        digest=entry.get("digest"), details=entry.get("details"),
                        modified_at=entry.get("modified_at"))


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) \
            or value < 0:
        raise ControlError(f"{what} must be a non-negative number")
    return float(value)


def _write_atomically(path, text):
    sandbox_cli.write_atomically(path, text)


# One element of a Go duration string ("1h30m", "-1m", "0.5s", "300ms").
_DURATION_PART = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ns|us|\u00b5s|\u03bcs|ms|s|m|h)")
_DURATION_UNITS = {"ns": 1e-9, "us": 1e-6, "\u00b5s": 1e-6, "\u03bcs": 1e-6,
                   "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}


def keep_alive_seconds(value):
    """Seconds a request's keep_alive keeps its model loaded, as Ollama reads
    it (api.Duration): absent or null is the 5 minute default, a number
    counts seconds, a string is a Go duration (time.ParseDuration: "10m",
    "24h", "0"; "300" without a unit is refused), and anything negative
    keeps the model loaded for good (FOREVER_SECONDS). ValueError for what
    Ollama refuses with 400."""
    if value is None:
        return DEFAULT_KEEP_ALIVE
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise ValueError(f"Unsupported type: '{type(value).__name__}'")
    if not isinstance(value, str):
        return FOREVER_SECONDS if value < 0 else float(value)
    text = value
    sign = 1.0
    if text[:1] in ("-", "+"):
        sign = -1.0 if text[0] == "-" else 1.0
        text = text[1:]
    if text == "0":
        return 0.0
    total = 0.0
    at = 0
    while at < len(text):
        match = _DURATION_PART.match(text, at)
        if match is None:
            raise ValueError(f"time: invalid duration {json.dumps(value)}")
        total += float(match.group(1)) * _DURATION_UNITS[match.group(2)]
        at = match.end()
    if not text:
        raise ValueError(f"time: invalid duration {json.dumps(value)}")
    return FOREVER_SECONDS if sign < 0 and total > 0 else total


def _expiry_text(seconds_from_now):
    seconds = min(seconds_from_now, FOREVER_SECONDS)
    moment = datetime.datetime.now(datetime.timezone.utc) + \
        datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class _State:
    """Everything the handlers share; every field is guarded by lock."""

    def __init__(self, state_file=None):
        self.lock = threading.RLock()
        # Signalled whenever the hang switch or the stop flag changes.
        self.changed = threading.Condition(self.lock)
        self.stop = threading.Event()
        self.state_file = None if state_file is None else pathlib.Path(state_file)
        self._defaults()
        if self.state_file is not None and self.state_file.exists():
            try:
                saved = json.loads(self.state_file.read_text())
                for entry in saved.get("models", []):
                    model = _model_from_entry(entry)
                    self.models[model["name"]] = model
                self.scripts = dict(saved.get("scripts", {}))
            except (OSError, ValueError, AttributeError, TypeError) as exc:
                raise ValueError(f"unreadable state file {self.state_file}: "
                                 f"{exc}") from exc

    def _defaults(self):
        self.models = {}
        self.scripts = {}
        self.latency = 0.0
        self.hang = False
        self.log = []
        self.last = {}
        # What is "in memory": name -> {"entry", "keep_alive", "until",
        # "users", "expire"}; never kept in the state file, since a
        # restarted server holds nothing in memory.
        self.loaded = {}
        # Every unload request (keep_alive 0 and no prompt or messages), by
        # model name, oldest first; cleared with the request log.
        self.unloads = []

    # -- persistence ------------------------------------------------------

    def save(self):
        """Writes models and scripts to the state file; caller holds lock."""
        if self.state_file is None:
            return
        _write_atomically(self.state_file, json.dumps(
            {"models": list(self.models.values()), "scripts": self.scripts},
            indent=1) + "\n")

    # -- queries ----------------------------------------------------------

    def snapshot(self):
        with self.lock:
            return {"models": list(self.models),
                    "entries": copy.deepcopy(list(self.models.values())),
                    "scripts": copy.deepcopy(self.scripts),
                    "latency": self.latency, "hang": self.hang,
                    "last": copy.deepcopy(self.last),
                    "loaded": [item["name"] for item in self.running()],
                    "unloads": list(self.unloads)}

    # -- models in memory -------------------------------------------------

    def load(self, name, entry, keep_alive):
        """A request starts using the model: loaded (again) and held until
        release(); while held it does not expire."""
        with self.lock:
            held = self.loaded.get(name)
            if held is None:
                held = self.loaded[name] = {"entry": copy.deepcopy(entry),
                                            "users": 0, "expire": False}
            held.update(keep_alive=keep_alive, until=math.inf)
            held["users"] += 1

    def release(self, name):
        """The request that used the model ended: its keep_alive starts now
        (Ollama's expiry timer runs once no request holds the runner), and
        with 0, or an unload asked meanwhile, the model leaves memory."""
        with self.lock:
            held = self.loaded.get(name)
            if held is None:
                return
            held["users"] -= 1
            if held["users"] > 0:
                return
            if held["expire"] or held["keep_alive"] <= 0:
                del self.loaded[name]
            else:
                held["until"] = time.monotonic() + held["keep_alive"]

    def unload(self, name):
        """Unloads the model at once, or as soon as the requests that use it
        end (Ollama's expireRunner only marks a busy runner to go)."""
        with self.lock:
            self.unloads.append(name)
            held = self.loaded.get(name)
            if held is None:
                return
            if held["users"] > 0:
                held["expire"] = True
            else:
                del self.loaded[name]

    def running(self):
        """The models in memory as /api/ps lists them, the latest to expire
        first; models whose keep_alive ran out are gone."""
        with self.lock:
            now = time.monotonic()
            for name in [n for n, held in self.loaded.items()
                         if held["users"] == 0 and held["until"] <= now]:
                del self.loaded[name]
            items = []
            for name, held in self.loaded.items():
                left = held["keep_alive"] if held["users"] else held["until"] - now
                entry = held["entry"]
                items.append((left, {
                    "name": name, "model": name, "size": entry["size"],
                    "digest": entry["digest"],
                    "details": copy.deepcopy(entry["details"]),
                    "expires_at": _expiry_text(left),
                    "size_vram": entry["size"],
                    "context_length": LOADED_CONTEXT_LENGTH}))
            items.sort(key=lambda item: -item[0])
            return [item for _, item in items]

    def script(self, model, op):
        with self.lock:
            return dict(self.scripts.get(model, {}).get(op, {}))

    def take_failure(self, model, op):
        """Whether this attempt fails as scripted; counts fail_times down.

        With fail_times the scripted failure covers that many attempts and
        then stops; without it every attempt fails once a failure is
        scripted at all.
        """
        with self.lock:
            script = self.scripts.get(model, {}).get(op)
            if not script:
                return False
            if "fail_times" in script:
                left = script["fail_times"]
                if left <= 0:
                    return False
                script["fail_times"] = left - 1
                self.save()
                return True
            return any(script.get(key) is not None
                       for key in ("error", "status", "raw"))

    def record(self, method, path, body):
        with self.lock:
            self.log.append({"method": method, "path": path, "body": body})
            self.last[urllib.parse.urlsplit(path).path] = body

    # -- control ----------------------------------------------------------

    def apply(self, changes):
        """Applies a control request (see README.md); returns the state."""
        if not isinstance(changes, dict):
            raise ControlError("a control request is a JSON object")
        unknown = set(changes) - _CONTROL_KEYS
        if unknown:
            raise ControlError(f"unknown control keys: {sorted(unknown)}")
        reset = bool(changes.get("reset"))
        with self.lock:
            # Everything is checked before anything changes, so a refused
            # request leaves the server as it was.
            models = self._planned_models({} if reset else self.models,
                                          changes.get("models"))
            scripts = self._planned_scripts({} if reset else self.scripts,
                                            changes.get("script"))
            latency = 0.0 if reset else self.latency
            if changes.get("latency") is not None:
                latency = _number(changes["latency"], "latency")
            hang = False if reset else self.hang
            if changes.get("hang") is not None:
                if not isinstance(changes["hang"], bool):
                    raise ControlError("hang must be true or false")
                hang = changes["hang"]

            if reset or changes.get("requests_reset"):
                self.log = []
                self.last = {}
                self.unloads = []
            if reset:
                self.loaded = {}
            self.models, self.scripts = models, scripts
            self.latency, self.hang = latency, hang
            self.changed.notify_all()
            self.save()
        return self.snapshot()

    @staticmethod
    def _planned_models(current, change):
        models = dict(current)
        if change is None:
            return models
        if not isinstance(change, dict) or set(change) - {"set", "add", "remove"}:
            raise ControlError("models takes \"set\", \"add\" and \"remove\"")
        for key in ("set", "add", "remove"):
            if key in change and not isinstance(change[key], list):
                raise ControlError(f"models.{key} must be a list")
        if "set" in change:
            models = {}
            for item in change["set"]:
                model = _model_from_entry(item)
                models[model["name"]] = model
        for item in change.get("add", []):
            model = _model_from_entry(item)
            models[model["name"]] = model
        for name in change.get("remove", []):
            models.pop(normalize_name(name), None)
        return models

    @staticmethod
    def _planned_scripts(current, change):
        scripts = copy.deepcopy(current)
        if change is None:
            return scripts
        for item in change if isinstance(change, list) else [change]:
            if not isinstance(item, dict) or "model" not in item:
                raise ControlError("a script is an object with a \"model\"")
            model = normalize_name(item["model"])
            unknown = set(item) - {"model"} - set(_SCRIPT_KEYS)
            if unknown:
                raise ControlError(f"unknown script operations: "
                                   f"{sorted(unknown)}")
            ops = scripts.setdefault(model, {})
            for op in _SCRIPT_KEYS:
                if op not in item:
                    continue
                if item[op] is None:
                    ops.pop(op, None)
                    continue
                if not isinstance(item[op], dict):
                    raise ControlError(f"script.{op} must be an object or null")
                bad = set(item[op]) - _SCRIPT_KEYS[op]
                if bad:
                    raise ControlError(f"unknown {op} script keys: "
                                       f"{sorted(bad)}")
                merged = ops.setdefault(op, {})
                for key, value in item[op].items():
                    if value is None:
                        merged.pop(key, None)
                    else:
                        _check_script_value(op, key, value)
                        merged[key] = value
                if not merged:
                    ops.pop(op)
            if not ops:
                scripts.pop(model)
        return scripts


def _check_script_value(op, key, value):
    if key in ("fail_times", "progress_lines", "eval_count"):
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ControlError(f"{op}.{key} must be a non-negative integer")
    elif key == "status":
        if isinstance(value, bool) or not isinstance(value, int) \
                or not 100 <= value <= 599:
            raise ControlError(f"{op}.status must be an HTTP status")
    elif key in ("latency", "line_delay"):
        _number(value, f"{op}.{key}")
    elif key in ("error", "raw", "response", "done_reason"):
        if not isinstance(value, str):
            raise ControlError(f"{op}.{key} must be a string")
    elif key == "install" and not isinstance(value, bool):
        raise ControlError(f"{op}.install must be true or false")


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
            if not self.state.stop.is_set():
                self.RequestHandlerClass(request, client_address, self)
        finally:
            with self.state.lock:
                self.connections.discard(request)

    def handle_error(self, request, client_address):
        # Clients hanging up mid-stream is normal for an agent being tested.
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ValueError)) or self.state.stop.is_set():
            return
        super().handle_error(request, client_address)


class _Stopped(Exception):
    """The server is closing; the request ends without an answer."""


class _Handler(sandbox_http.QuietHandler):
    server_version = "TarvoModelServer/1"

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = do_GET

    # -- plumbing ---------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            try:
                return self.rfile.read(int(length)) if int(length) > 0 else b""
            except ValueError:
                self.close_connection = True
                return b""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0",
                           16)
                if size == 0:
                    # Trailers, if any, end with an empty line.
                    while self.rfile.readline().strip():
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        return b""

    def _dispatch(self):
        raw = self._read_body()
        try:
            body = json.loads(raw) if raw.strip() else None
        except ValueError:
            body = None
        self._raw_body = raw
        self._body = body
        path = urllib.parse.urlsplit(self.path).path
        try:
            if path == "/_control" or path.startswith("/_control/"):
                self._control(path)
                return
            self.state.record(self.command, self.path, body)
            self._wait_for_release()
            self._pause(self.state.latency)
            route = self.ROUTES.get((self.command, path))
            if route is None:
                self._send(404, b"404 page not found", "text/plain")
                return
            getattr(self, route)()
        except _Stopped:
            self.close_connection = True

    ROUTES = {
        ("GET", "/"): "_root",
        ("HEAD", "/"): "_root",
        ("GET", "/api/version"): "_version",
        ("GET", "/api/tags"): "_tags",
        ("POST", "/api/pull"): "_pull",
        ("POST", "/api/generate"): "_generate",
        ("POST", "/api/show"): "_show",
        ("POST", "/api/copy"): "_copy",
        ("POST", "/api/chat"): "_chat",
        ("GET", "/api/ps"): "_ps",
    }

    def _wait_for_release(self):
        state = self.state
        with state.changed:
            while state.hang and not state.stop.is_set():
                state.changed.wait(POLL_SECONDS)
        if state.stop.is_set():
            raise _Stopped()

    def _pause(self, seconds):
        if seconds and self.state.stop.wait(seconds):
            raise _Stopped()

    def _send(self, code, body=b"", content_type="application/json; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, code, value):
        self._send(code, json.dumps(value).encode())

    def _error(self, code, text):
        self._json(code, {"error": text})

    def _request_object(self):
        if self._body is None and self._raw_body.strip():
            self._error(400, "invalid JSON in request body")
            return None
        if self._body is None:
            return {}
        if not isinstance(self._body, dict):
            self._error(400, "request body must be a JSON object")
            return None
        return self._body

    def _model_name(self, request):
        # Older clients send "name" instead of "model".
        name = request.get("model") or request.get("name")
        if not isinstance(name, str) or not name.strip():
            self._error(400, "model is required")
            return None
        return name

    def _start_stream(self, code=200):
        self.send_response(code)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def _stream_line(self, value):
        # One chunk per line in a single write, so each line leaves at once.
        line = json.dumps(value).encode() + b"\n"
        self.wfile.write(b"%x\r\n%b\r\n" % (len(line), line))

    def _end_stream(self):
        self.wfile.write(b"0\r\n\r\n")

    def _scripted_failure(self, name, op, error_status=None):
        """Answers a scripted failure status; returns True if it did.

        error_status is the status for an "error" scripted without one, for
        operations where an error has no other way to show.
        """
        script = self.state.script(name, op)
        status = script.get("status")
        if status is None and script.get("error") is not None:
            status = error_status
        if status is None or not self.state.take_failure(name, op):
            return False
        if script.get("raw") is not None:
            self._send(status, script["raw"].encode(),
                       "text/plain; charset=utf-8")
        else:
            self._error(status, script.get("error") or f"simulated {op} failure")
        return True

    # -- control ----------------------------------------------------------

    _CONTROL_ROUTES = {
        "/_control": lambda body: body,
        "/_control/models": lambda body: {"models": body},
        "/_control/script": lambda body: {"script": body},
        "/_control/latency": lambda body: {"latency": body.get("seconds", 0)},
        "/_control/hang": lambda body: {"hang": bool(body.get("on"))},
        "/_control/reset": lambda body: {"reset": True},
        "/_control/requests/reset": lambda body: {"requests_reset": True},
    }

    def _control(self, path):
        if self.command == "GET" and path == "/_control/state":
            self._json(200, self.state.snapshot())
            return
        if self.command == "GET" and path == "/_control/requests":
            with self.state.lock:
                self._json(200, list(self.state.log))
            return
        route = self._CONTROL_ROUTES.get(path)
        if self.command != "POST" or route is None:
            self._send(404, b"404 page not found", "text/plain")
            return
        body = {} if self._body is None else self._body
        if not isinstance(body, (dict, list)) or (
                isinstance(body, list) and path != "/_control/script"):
            self._error(400, "control requests take a JSON object")
            return
        try:
            self._json(200, self.state.apply(route(body)))
        except ControlError as exc:
            self._error(400, str(exc))

    # -- API --------------------------------------------------------------

    def _root(self):
        self._send(200, b"Ollama is running", "text/plain; charset=utf-8")

    def _version(self):
        self._json(200, {"version": "0.0.0-tarvo"})

    def _tags(self):
        with self.state.lock:
            models = copy.deepcopy(list(self.state.models.values()))
        self._json(200, {"models": models})

    def _ps(self):
        self._json(200, {"models": self.state.running()})

    def _keep_alive(self, request):
        """The request's keep_alive in seconds, or None once a refusal has
        been answered."""
        try:
            return keep_alive_seconds(request.get("keep_alive"))
        except ValueError as exc:
            self._error(400, str(exc))
            return None

    def _hold(self, name, model, keep_alive):
        self._held = name
        self.state.load(name, model, keep_alive)

    def _let_go(self):
        """Releases the model this request holds, once: before the last
        line of an answer leaves, so that a client that has read it finds
        the model as its keep_alive leaves it."""
        name, self._held = getattr(self, "_held", None), None
        if name is not None:
            self.state.release(name)

    def _load_or_unload(self, request, name, model, keep_alive, empty):
        """Ollama's answer to a request without a prompt (generate) or
        without messages (chat): with keep_alive 0 the model is unloaded
        ("done_reason": "unload"), otherwise it is loaded ("load"); one JSON
        object either way, streaming or not. `empty` is the field that
        would have held the answer."""
        if request.get("keep_alive") is not None and keep_alive == 0:
            self.state.unload(name)
            reason = "unload"
        else:
            self.state.load(name, model, keep_alive)
            self.state.release(name)
            reason = "load"
        answer = {"model": request.get("model") or request.get("name"),
                  "created_at": _now()}
        answer.update(empty)
        answer.update(done_reason=reason, done=True)
        self._json(200, answer)

    def _pull(self):
        request = self._request_object()
        if request is None:
            return
        given = self._model_name(request)
        if given is None:
            return
        name = normalize_name(given)
        if self._scripted_failure(name, "pull"):
            return
        script = self.state.script(name, "pull")
        with self.state.lock:
            model = copy.deepcopy(self.state.models.get(name)) \
                or derive_model(name)
        fails = self.state.take_failure(name, "pull")
        error = script.get("error") or (
            "open C:\\Users\\tarvo\\.ollama\\models\\blobs\\sha256-"
            f"{model['digest']}-partial: Access is denied.")
        install = script.get("install", True)

        if request.get("stream") is False:
            if fails:
                self._error(500, error)
                return
            if install:
                self._install(model)
            self._json(200, {"status": "success"})
            return

        lines = script.get("progress_lines", DEFAULT_PROGRESS_LINES)
        delay = script.get("line_delay", 0)
        total = model["size"]
        layer = hashlib.sha256(b"layer:" + model["digest"].encode()).hexdigest()
        progress = [{"status": f"pulling {layer[:12]}",
                     "digest": f"sha256:{layer}", "total": total,
                     "completed": total * (i + 1) // lines}
                    for i in range(lines)]
        if fails:
            # The real failures arrive part-way through a blob download.
            progress = progress[:max(1, lines // 2)] if lines else []
            tail = [{"error": error}]
        else:
            tail = [{"status": "verifying sha256 digest"},
                    {"status": "writing manifest"},
                    {"status": "success"}]
        self._start_stream()
        for index, line in enumerate([{"status": "pulling manifest"}]
                                     + progress + tail):
            if index:
                self._pause(delay)
            if line.get("status") == "success" and install:
                # Installed before "success" leaves, so a client that lists
                # models right after reading it finds the model.
                self._install(model)
            self._stream_line(line)
        self._end_stream()

    def _install(self, model):
        model = dict(model, modified_at=_now())
        with self.state.lock:
            self.state.models[model["name"]] = model
            self.state.save()

    def _lookup(self, given, message):
        name = normalize_name(given)
        with self.state.lock:
            model = copy.deepcopy(self.state.models.get(name))
        if model is None:
            self._error(404, message.format(json.dumps(given)))
        return name, model

    def _generate(self):
        started = time.monotonic()
        request = self._request_object()
        if request is None:
            return
        given = self._model_name(request)
        if given is None:
            return
        name, model = self._lookup(
            given, "model {} not found, try pulling it first")
        if model is None:
            return
        keep_alive = self._keep_alive(request)
        if keep_alive is None:
            return
        # Ollama only loads or unloads a model for a generate without a
        # prompt. A test that scripted this model's answer wants the answer
        # for an empty prompt too (a job may carry one), unless it unloads.
        scripted = bool(self.state.script(name, "generate"))
        if request.get("prompt") in (None, "") and (keep_alive == 0 or not scripted):
            self._load_or_unload(request, name, model, keep_alive,
                                 {"response": ""})
            return
        self._hold(name, model, keep_alive)
        try:
            self._generate_loaded(request, given, name, started)
        finally:
            self._let_go()

    def _generate_loaded(self, request, given, name, started):
        script = self.state.script(name, "generate")
        self._pause(script.get("latency", 0))
        if self._scripted_failure(name, "generate"):
            return
        if (script.get("raw") is not None or script.get("error") is not None) \
                and self.state.take_failure(name, "generate"):
            if script.get("raw") is not None:
                self._send(200, script["raw"].encode(),
                           "text/plain; charset=utf-8")
            else:
                self._json(200, {"error": script["error"]})
            return

        text = script.get("response", DEFAULT_RESPONSE)
        done_reason = script.get("done_reason", "stop")
        # Whitespace-separated words stand in for tokens.
        tokens = re.findall(r"\s*\S+", text)
        options = request.get("options")
        limit = options.get("num_predict") if isinstance(options, dict) else None
        if isinstance(limit, int) and not isinstance(limit, bool) \
                and 0 < limit < len(tokens):
            tokens = tokens[:limit]
            text = "".join(tokens)
            done_reason = script.get("done_reason", "length")
        eval_count = script.get("eval_count", max(1, len(tokens)))
        prompt = request.get("prompt")
        prompt_count = max(1, len(str(prompt or "").split()))

        def final(response):
            load = 1_000_000
            prompt_duration = 100_000 * prompt_count
            elapsed = int((time.monotonic() - started) * 1e9)
            eval_duration = max(elapsed - load - prompt_duration,
                                1_000_000 * max(1, eval_count))
            return {"model": given, "created_at": _now(), "response": response,
                    "done": True, "done_reason": done_reason, "context": [],
                    "total_duration": load + prompt_duration + eval_duration,
                    "load_duration": load, "prompt_eval_count": prompt_count,
                    "prompt_eval_duration": prompt_duration,
                    "eval_count": eval_count, "eval_duration": eval_duration}

        if request.get("stream") is not True:
            self._let_go()
            self._json(200, final(text))
            return
        self._start_stream()
        pieces = tokens + ([text[len("".join(tokens)):]]
                           if text[len("".join(tokens)):] else [])
        for piece in pieces:
            self._stream_line({"model": given, "created_at": _now(),
                               "response": piece, "done": False})
        self._let_go()
        self._stream_line(final(""))
        self._end_stream()

    def _chat(self):
        started = time.monotonic()
        request = self._request_object()
        if request is None:
            return
        given = self._model_name(request)
        if given is None:
            return
        messages = request.get("messages")
        if messages is not None and (not isinstance(messages, list) or not all(
                isinstance(m, dict) and isinstance(m.get("content"), str)
                for m in messages)):
            self._error(400, "messages must be a list of {role, content}")
            return
        name, model = self._lookup(
            given, "model {} not found, try pulling it first")
        if model is None:
            return
        keep_alive = self._keep_alive(request)
        if keep_alive is None:
            return
        if not messages:
            self._load_or_unload(request, name, model, keep_alive, {
                "message": {"role": "assistant", "content": ""}})
            return
        self._hold(name, model, keep_alive)
        try:
            self._chat_loaded(request, given, name, messages, started)
        finally:
            self._let_go()

    def _chat_loaded(self, request, given, name, messages, started):
        script = self.state.script(name, "chat")
        self._pause(script.get("latency", 0))
        if self._scripted_failure(name, "chat"):
            return
        if (script.get("raw") is not None or script.get("error") is not None) \
                and self.state.take_failure(name, "chat"):
            if script.get("raw") is not None:
                self._send(200, script["raw"].encode(),
                           "text/plain; charset=utf-8")
            else:
                self._json(200, {"error": script["error"]})
            return

        text = script.get("response", DEFAULT_RESPONSE)
        done_reason = script.get("done_reason", "stop")
        tokens = re.findall(r"\s*\S+", text)
        options = request.get("options")
        limit = options.get("num_predict") if isinstance(options, dict) else None
        if isinstance(limit, int) and not isinstance(limit, bool) \
                and 0 < limit < len(tokens):
            tokens = tokens[:limit]
            text = "".join(tokens)
            done_reason = script.get("done_reason", "length")
        eval_count = script.get("eval_count", max(1, len(tokens)))
        prompt_count = max(1, sum(len(m["content"].split()) for m in messages))

        def final(content):
            elapsed = int((time.monotonic() - started) * 1e9)
            return {"model": given, "created_at": _now(),
                    "message": {"role": "assistant", "content": content},
                    "done": True, "done_reason": done_reason,
                    "total_duration": max(elapsed, 1_000_000),
                    "load_duration": 1_000_000,
                    "prompt_eval_count": prompt_count,
                    "prompt_eval_duration": 100_000 * prompt_count,
                    "eval_count": eval_count,
                    "eval_duration": 1_000_000 * max(1, eval_count)}

        if request.get("stream") is False:
            self._let_go()
            self._json(200, final(text))
            return
        self._start_stream()
        rest = text[len("".join(tokens)):]
        for piece in tokens + ([rest] if rest else []):
            self._stream_line({"model": given, "created_at": _now(),
                               "message": {"role": "assistant",
                                           "content": piece},
                               "done": False})
        self._let_go()
        self._stream_line(final(""))
        self._end_stream()

    def _show(self):
        request = self._request_object()
        if request is None:
            return
        given = self._model_name(request)
        if given is None:
            return
        name, model = self._lookup(given, "model {} not found")
        if model is None or self._scripted_failure(name, "show", 500):
            return
        family = model["details"].get("family") or _family(name)
        answer = {
            "license": "", "modelfile": "", "parameters": "", "template": "",
            "details": model["details"],
            "model_info": {"general.architecture": family,
                           f"{family}.context_length": DEFAULT_CONTEXT_LENGTH,
                           "general.parameter_count": _parameter_count(name)},
            "capabilities": ["completion"],
            "modified_at": model["modified_at"],
        }
        script = self.state.script(name, "show")
        answer.update({key: value for key, value in script.items()
                       if key in _SHOW_FIELDS})
        self._json(200, answer)

    def _copy(self):
        request = self._request_object()
        if request is None:
            return
        source, destination = request.get("source"), request.get("destination")
        if not all(isinstance(value, str) and value.strip()
                   for value in (source, destination)):
            self._error(400, "source and destination are required")
            return
        name, model = self._lookup(source, "model {} not found")
        if model is None:
            return
        destination = normalize_name(destination)
        # A failure scripted on either side applies; the source's first.
        if self._scripted_failure(name, "copy", 500) \
                or self._scripted_failure(destination, "copy", 500):
            return
        model.update(name=destination, model=destination, modified_at=_now())
        with self.state.lock:
            self.state.models[destination] = model
            self.state.save()
        self._send(200)


class ServerHandle:
    """A running server started by start()."""

    def __init__(self, server, host):
        self._server = server
        self._state = server.state
        self.host = host
        self.port = server.server_address[1]
        self._thread = threading.Thread(
            target=server.serve_forever,
            kwargs={"poll_interval": POLL_SECONDS},
            name="model-server", daemon=True)
        self._thread.start()

    def url(self, path="/"):
        if not path.startswith("/"):
            path = "/" + path
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{path}"

    def control(self, **changes):
        """Applies changes as POST /_control would; returns the state.

        Keys: reset, models, script, latency, hang, requests_reset.
        Raises ControlError for a request the endpoint would answer with 400.
        """
        return self._state.apply(changes)

    def state(self):
        return self._state.snapshot()

    def requests(self):
        """{"method", "path", "body"} for every API request, oldest first."""
        with self._state.lock:
            return copy.deepcopy(self._state.log)

    def last_body(self, path):
        """The body of the latest request to path (parsed JSON), or None."""
        with self._state.lock:
            return copy.deepcopy(self._state.last.get(path))

    def close(self):
        state = self._state
        if state.stop.is_set():
            return
        with state.changed:
            state.stop.set()
            state.changed.notify_all()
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


def start(port=0, models=None, host="127.0.0.1", state_file=None):
    """Starts the server on background threads; returns a ServerHandle.

    models (names or objects, as /_control/models takes them) replaces the
    installed list, including one loaded from state_file.
    """
    state = _State(state_file)
    if models is not None:
        state.apply({"models": {"set": list(models)}})
    server = _Server((host, port), state)
    return ServerHandle(server, host)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Stand-in for the Ollama model server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="0 picks a free port")
    parser.add_argument("--state",
                        help="keep installed models and scripts in this file")
    parser.add_argument("--ports-file",
                        help="write {\"port\": N} here; removed on exit")
    parser.add_argument("--model", action="append", dest="models",
                        help="install this model at start (repeatable)")
    args = parser.parse_args(argv)

    handle = start(port=args.port, models=args.models, host=args.host,
                   state_file=args.state)
    return sandbox_cli.serve_until_signalled(handle, {"port": handle.port}, args.ports_file)


if __name__ == "__main__":
    sys.exit(main())
