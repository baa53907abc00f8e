#!/usr/bin/env python3
"""Stand-in for the bridge server an administrator-issued invitation names,
for tests and the demo.

    python3 bridge.py --certs DIR [--db FILE] [--host 127.0.0.1]
                      [--port 8443] [--ports-file FILE]

Answers POST /v1/nodes/NODE_ID/{heartbeat,claim,complete} over HTTPS with the
test CA of make_test_ca.py, whose leaf also names BRIDGE_HOST
(bridge.sandbox.ts.net): a node talks to a bridge only on port 8443 under the
private DNS suffix, and tests point that name at 127.0.0.1 with nss_hosts.py.
Nodes, the job queue, heartbeats and completions live in SQLite (--db; in
memory without it).  A control surface under /_control/ on the same port
registers nodes, queues jobs in any shape, reads what arrived and injects the
coordinator's faults.  With --port 0 the port is ephemeral;
{"port": N, ...} is written to FILE (atomically) and printed.

In-process use:  handle = start(certs_dir, port=0, db=None); ...; handle.close()

Routes, control calls and faults are listed in README.md next to this file.
"""

import argparse
import base64
import contextlib
import hmac
import json
import re
import secrets
import socket
import sqlite3
import ssl
import sys
import threading
import time
import urllib.parse

# Sibling modules: run from or imported with this folder on sys.path.
import coordinator
import https_server
import make_test_ca
import sandbox_cli

# The faults, the request plumbing and the control errors are the
# coordinator's, so a fault means the same on both servers.
from coordinator import ControlError, _Stopped, token_digest  # noqa: F401

BRIDGE_HOST = make_test_ca.BRIDGE_HOST
DEFAULT_PORT = 8443
# The one node id an invitation may name.
NODE_ID = "tarvo-node-003"
ENDPOINTS = ("heartbeat", "claim", "complete")
_ROUTE = re.compile(r"/v1/nodes/([^/]+)/(heartbeat|claim|complete)")

POLL_SECONDS = coordinator.POLL_SECONDS
REQUEST_LOG_LIMIT = coordinator.REQUEST_LOG_LIMIT

DEFAULT_SETTINGS = {
    "lease_seconds": 120.0,
    # A bridge that acknowledges a heartbeat with 204 and no body.
    "heartbeat_no_content": False,
    "clock_offset_seconds": 0.0,
}

DEFAULT_JOB = {
    "model": "qwen3:4b-instruct",
    "data_class": "public",
    "prompt": "Reply with TARVO_OK",
    "max_output_tokens": 64,
}
# Where a claim answer carries the lease the bridge issues: at the top level,
# inside "job", both, or neither.
LEASE_PLACES = ("both", "top", "job", "none")

SCHEMA = """
CREATE TABLE IF NOT EXISTS nodes (
    node_id TEXT PRIMARY KEY,
    token_sha256 TEXT NOT NULL,
    registered_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS jobs (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE,
    node_id TEXT,
    lease_at TEXT NOT NULL,
    fields TEXT NOT NULL,
    state TEXT NOT NULL,
    lease_id TEXT,
    leased_to TEXT,
    leased_at REAL,
    lease_expires_at REAL,
    claims INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL,
    completed_at REAL);
CREATE TABLE IF NOT EXISTS heartbeats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_id TEXT NOT NULL,
    body TEXT,
    raw BLOB NOT NULL,
    status INTEGER NOT NULL,
    received_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS completions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_id TEXT NOT NULL,
    job_id TEXT,
    lease_id TEXT,
    body TEXT,
    raw BLOB NOT NULL,
    status INTEGER NOT NULL,
    error TEXT,
    received_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL);
"""
_TABLES = ("completions", "heartbeats", "jobs", "nodes", "settings")


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


_STR = lambda v: isinstance(v, str)  # noqa: E731
_BOOL = lambda v: isinstance(v, bool)  # noqa: E731

# What the node sends, checked exactly, so a node that drifts from it is
# refused here instead of passing against a lenient stand-in.
_HEARTBEAT_TYPES = {
    "models": lambda v: isinstance(v, list) and all(map(_STR, v)),
    "model": _STR,
    "accepting": _BOOL,
    "capacity": _is_int,
    "gpu": _STR,
    "vram_mb": _is_int,
    "video_capable": _BOOL,
}
_COMPLETE_TYPES = {
    "job_id": _STR,
    "lease_id": _STR,
    "status": _STR,
    "result": _STR,
    "output_tokens": _is_int,
    "duration_ns": _is_int,
}


def _heartbeat_problems(body):
    problems = coordinator._check_keys(body, _HEARTBEAT_TYPES, exact=True)
    if not problems and body["accepting"] and not body["models"]:
        problems.append("accepting without models")
    return problems


def _completion_problems(body):
    problems = coordinator._check_keys(body, _COMPLETE_TYPES, exact=True)
    if not problems and body["status"] != "completed":
        problems.append("status must be \"completed\"")
    return problems


def _checked_fault(spec):
    """The coordinator's fault rules; only the path differs: an endpoint
    name matches it for every node, a path starting with / exactly."""
    if not isinstance(spec, dict):
        raise ControlError("a fault is a JSON object")
    path = spec.get("path")
    if path != "*" and path not in ENDPOINTS and not (
            isinstance(path, str) and path.startswith("/")):
        raise ControlError(f"a fault needs a path: one of {list(ENDPOINTS)}, "
                           "a full path or \"*\"")
    fault = coordinator._checked_fault(dict(spec, path="*"))
    fault["path"] = path
    return fault


def _raw_view(raw):
    return {"raw": bytes(raw).decode("utf-8", "replace"),
            "raw_base64": base64.b64encode(raw).decode("ascii")}


class Bridge:
    """Everything the handlers share, guarded by lock; changed is signalled
    on release and stop, which is what held requests wait for.  The handler
    is the coordinator's, so the names it uses (lock, connections, stop,
    pause, hold, control) mean the same here."""

    def __init__(self, db=None):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.stop = threading.Event()
        self.connections = set()
        self.faults = []
        self.fault_serial = 0
        self.release_serial = 0
        self.log = []
        self.log_serial = 0
        self.db = sqlite3.connect(db or ":memory:", check_same_thread=False,
                                  isolation_level=None)
        self.db.row_factory = sqlite3.Row
        if db:
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(SCHEMA)
        self.settings = dict(DEFAULT_SETTINGS)
        for row in self.db.execute("SELECT name, value FROM settings"):
            if row["name"] in self.settings:
                self.settings[row["name"]] = json.loads(row["value"])

    # -- plumbing ---------------------------------------------------------

    def now(self):
        return time.time() + self.settings["clock_offset_seconds"]

    @contextlib.contextmanager
    def _tx(self):
        with self.lock:
            if self.stop.is_set():
                raise _Stopped()
            self.db.execute("BEGIN IMMEDIATE")
            try:
                yield self.db
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            self.db.execute("COMMIT")

    def _one(self, sql, *args):
        return self.db.execute(sql, args).fetchone()

    def close_db(self):
        with self.lock:
            self.db.close()

    # -- request log and faults ---------------------------------------------

    def log_request(self, method, path, headers, body, node_id):
        with self.lock:
            self.log_serial += 1
            entry = {"seq": self.log_serial, "at": self.now(),
                     "method": method, "path": path, "headers": headers,
                     "body": body, "node_id": node_id, "status": None,
                     "fault": None}
            self.log.append(entry)
            del self.log[:-REQUEST_LOG_LIMIT]
            return entry

    def take_fault(self, endpoint, path):
        """The first fault that matches, counted down; or None."""
        with self.lock:
            for fault in self.faults:
                if fault["path"] != "*" and fault["path"] not in (endpoint, path):
                    continue
                if "times" in fault:
                    if fault["times"] <= 0:
                        continue
                    fault["times"] -= 1
                fault["hits"] += 1
                return dict(fault)
        return None

    def hold(self):
        """Waits until the held requests are released; _Stopped on close."""
        with self.changed:
            serial = self.release_serial
            while serial == self.release_serial and not self.stop.is_set():
                self.changed.wait(POLL_SECONDS)
        if self.stop.is_set():
            raise _Stopped()

    def pause(self, seconds):
        if seconds and self.stop.wait(seconds):
            raise _Stopped()

    def shutdown(self):
        with self.changed:
            self.stop.set()
            self.changed.notify_all()

    # -- node API ------------------------------------------------------------

    def api(self, node_id, endpoint, authorization, raw):
        """Answers one node call: (status, answer object or None for none)."""
        with self._tx() as db:
            node = self._one("SELECT * FROM nodes WHERE node_id = ?", node_id)
            if node is None:
                return 404, {"ok": False, "error": "unknown_node"}
            scheme, _, token = (authorization or "").partition(" ")
            token = token.strip()
            if scheme.lower() != "bearer" or not token:
                return 401, {"ok": False, "error": "missing_token"}
            # Digests of equal length, compared in constant time: neither
            # the token nor its length shows in the answer's timing.
            if not hmac.compare_digest(token_digest(token),
                                       node["token_sha256"]):
                return 401, {"ok": False, "error": "invalid_token"}
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            if not isinstance(body, dict):
                body = None
            return getattr(self, "_api_" + endpoint)(db, node_id, body, raw)

    def _api_heartbeat(self, db, node_id, body, raw):
        if body is None:
            status, answer = 400, {"ok": False, "error": "invalid_json"}
        elif (problems := _heartbeat_problems(body)):
            status, answer = 400, {"ok": False, "error": "invalid_heartbeat",
                                   "problems": problems}
        elif self.settings["heartbeat_no_content"]:
            status, answer = 204, None
        else:
            status, answer = 200, {"ok": True}
        # Refused ones too: what a drifting node sent is what a test wants.
        db.execute("INSERT INTO heartbeats (node_id, body, raw, status, "
                   "received_at) VALUES (?, ?, ?, ?, ?)",
                   (node_id, None if body is None else json.dumps(body),
                    bytes(raw), status, self.now()))
        return status, answer

    def _api_claim(self, db, node_id, body, raw):
        if body is None:
            return 400, {"ok": False, "error": "invalid_json"}
        if body:
            return 400, {"ok": False, "error": "invalid_request",
                         "problems": ["a claim is an empty object"]}
        now = self.now()
        # A lease that ran out puts its job back in line at its old place.
        job = self._one(
            "SELECT * FROM jobs WHERE (node_id IS NULL OR node_id = ?) AND "
            "(state = 'queued' OR (state = 'leased' AND lease_expires_at <= ?)) "
            "ORDER BY seq LIMIT 1", node_id, now)
        if job is None:
            return 200, {"job": None}
        lease_id = "lease-" + secrets.token_hex(12)
        db.execute("UPDATE jobs SET state = 'leased', lease_id = ?, "
                   "leased_to = ?, leased_at = ?, lease_expires_at = ?, "
                   "claims = claims + 1 WHERE seq = ?",
                   (lease_id, node_id, now, now + self.settings["lease_seconds"],
                    job["seq"]))
        shown = json.loads(job["fields"])
        place = job["lease_at"]
        # A lease_id queued with the job is handed out as given.
        shown.setdefault("lease_id", lease_id if place in ("both", "job") else "")
        return 200, {"job": shown,
                     "lease_id": lease_id if place in ("both", "top") else ""}

    def _api_complete(self, db, node_id, body, raw):
        job_id = lease_id = job = None
        problems = []
        if body is not None:
            problems = _completion_problems(body)
            job_id = body.get("job_id") if _STR(body.get("job_id")) else None
            lease_id = body.get("lease_id") if _STR(body.get("lease_id")) else None
            job = self._one("SELECT * FROM jobs WHERE job_id = ?", job_id)
        now = self.now()
        if body is None:
            status, error = 400, "invalid_json"
        elif problems:
            status, error = 400, "invalid_request"
        elif job is None:
            status, error = 409, "unknown_job"
        elif job["state"] == "done":
            status, error = 409, "already_completed"
        elif job["leased_to"] != node_id or job["lease_id"] is None or \
                not hmac.compare_digest(job["lease_id"].encode(),
                                        lease_id.encode()):
            status, error = 409, "lease_mismatch"
        elif now >= job["lease_expires_at"]:
            status, error = 409, "lease_expired"
        else:
            status, error = 200, None
        db.execute("INSERT INTO completions (node_id, job_id, lease_id, body, "
                   "raw, status, error, received_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   (node_id, job_id, lease_id,
                    None if body is None else json.dumps(body), bytes(raw),
                    status, error, now))
        if status != 200:
            answer = {"ok": False, "error": error}
            if problems:
                answer["problems"] = problems
            return status, answer
        db.execute("UPDATE jobs SET state = 'done', completed_at = ? "
                   "WHERE seq = ?", (now, job["seq"]))
        return 200, {"ok": True, "job_id": job_id}

    # -- control surface ------------------------------------------------------

    def control(self, method, route, params):
        """Runs one control call; the same for HTTP and in-process use."""
        handler = _CONTROL_ROUTES.get((method, route))
        if handler is None:
            raise ControlError(f"no control route {method} /_control/{route}",
                               404)
        if not isinstance(params, dict):
            raise ControlError("control requests take a JSON object")
        with self.lock:
            if self.stop.is_set():
                raise _Stopped()
            return handler(self, params)

    def _node_view(self, row):
        beat = self._one("SELECT count(*) AS n, max(received_at) AS last "
                         "FROM heartbeats WHERE node_id = ?", row["node_id"])
        return {"node_id": row["node_id"], "token_sha256": row["token_sha256"],
                "registered_at": row["registered_at"],
                "heartbeats": beat["n"], "last_heartbeat_at": beat["last"]}

    def c_register(self, params):
        node_id = params.get("node_id", NODE_ID)
        token = params.get("token")
        if not isinstance(node_id, str) or not node_id or "/" in node_id:
            raise ControlError("node_id must be a non-empty string without /")
        if not isinstance(token, str) or not token.strip():
            raise ControlError("token must be a non-empty string")
        with self._tx() as db:
            # Registering again replaces the token, as a new invitation does.
            db.execute("INSERT OR REPLACE INTO nodes VALUES (?, ?, ?)",
                       (node_id, token_digest(token.strip()), self.now()))
        return self._node_view(self._one("SELECT * FROM nodes WHERE "
                                         "node_id = ?", node_id))

    def c_nodes(self, params):
        return [self._node_view(row) for row in
                self.db.execute("SELECT * FROM nodes ORDER BY registered_at")
                if params.get("node_id") in (None, row["node_id"])]

    def _job_view(self, row):
        return {"job_id": row["job_id"], "node_id": row["node_id"],
                "lease_at": row["lease_at"], "fields": json.loads(row["fields"]),
                "state": row["state"], "lease_id": row["lease_id"],
                "leased_to": row["leased_to"], "leased_at": row["leased_at"],
                "lease_expires_at": row["lease_expires_at"],
                "claims": row["claims"], "created_at": row["created_at"],
                "completed_at": row["completed_at"]}

    def c_enqueue(self, params):
        params = dict(params)
        node_id = params.pop("node_id", None)
        lease_at = params.pop("lease_at", "both")
        if node_id is not None and not isinstance(node_id, str):
            raise ControlError("node_id must be a string")
        if lease_at not in LEASE_PLACES:
            raise ControlError(f"lease_at must be one of {list(LEASE_PLACES)}")
        # The id a completion names is the one the node picks: "job_id",
        # or "id" when that is empty; a job with neither gets its own.
        job_id = next((params[key] for key in ("job_id", "id")
                       if isinstance(params.get(key), str) and params[key]),
                      None) or "job-" + secrets.token_hex(8)
        # Fields as given; a null drops a default.
        fields = {key: value for key, value in
                  {"id": job_id, "job_id": job_id, **DEFAULT_JOB,
                   **params}.items() if value is not None}
        with self._tx() as db:
            if self._one("SELECT 1 FROM jobs WHERE job_id = ?", job_id):
                raise ControlError(f"job {job_id} exists", 409)
            db.execute("INSERT INTO jobs (job_id, node_id, lease_at, fields, "
                       "state, created_at) VALUES (?, ?, ?, ?, 'queued', ?)",
                       (job_id, node_id, lease_at, json.dumps(fields),
                        self.now()))
        return self._job_view(self._one("SELECT * FROM jobs WHERE job_id = ?",
                                        job_id))

    def c_jobs(self, params):
        return [self._job_view(row) for row in
                self.db.execute("SELECT * FROM jobs ORDER BY seq")
                if params.get("state") in (None, row["state"])]

    def c_heartbeats(self, params):
        return [{"id": row["id"], "node_id": row["node_id"],
                 "body": None if row["body"] is None else json.loads(row["body"]),
                 **_raw_view(row["raw"]), "status": row["status"],
                 "received_at": row["received_at"]}
                for row in self.db.execute("SELECT * FROM heartbeats ORDER BY id")
                if params.get("node_id") in (None, row["node_id"])]

    def c_completions(self, params):
        return [{"id": row["id"], "node_id": row["node_id"],
                 "job_id": row["job_id"], "lease_id": row["lease_id"],
                 "body": None if row["body"] is None else json.loads(row["body"]),
                 **_raw_view(row["raw"]), "status": row["status"],
                 "accepted": row["status"] == 200, "error": row["error"],
                 "received_at": row["received_at"]}
                for row in self.db.execute("SELECT * FROM completions "
                                           "ORDER BY id")
                if params.get("node_id") in (None, row["node_id"])
                and params.get("job_id") in (None, row["job_id"])]

    def c_requests(self, params):
        return [dict(entry) for entry in self.log
                if params.get("path") in (None, entry["path"].split("?")[0])]

    def c_requests_reset(self, params):
        self.log = []
        return []

    def c_settings(self, params):
        return dict(self.settings)

    def c_change_settings(self, params):
        unknown = set(params) - set(DEFAULT_SETTINGS)
        if unknown:
            raise ControlError(f"unknown settings: {sorted(unknown)}")
        for name, value in params.items():
            if isinstance(DEFAULT_SETTINGS[name], bool):
                if not isinstance(value, bool):
                    raise ControlError(f"{name} must be true or false")
            elif isinstance(value, bool) or not isinstance(value, (int, float)) \
                    or (value < 0 and name != "clock_offset_seconds"):
                raise ControlError(f"{name} must be a non-negative number")
        with self._tx() as db:
            for name, value in params.items():
                self.settings[name] = value
                db.execute("INSERT OR REPLACE INTO settings VALUES (?, ?)",
                           (name, json.dumps(value)))
        return dict(self.settings)

    def c_faults(self, params):
        return [dict(fault) for fault in self.faults]

    def c_add_fault(self, params):
        specs = params["faults"] if "faults" in params else [params]
        if not isinstance(specs, list):
            raise ControlError("faults must be a list")
        # All are checked before any is added.
        checked = [_checked_fault(spec) for spec in specs]
        for fault in checked:
            self.fault_serial += 1
            fault.update(id=self.fault_serial, hits=0)
            self.faults.append(fault)
        return [dict(fault) for fault in self.faults]

    def c_clear_faults(self, params):
        wanted = params.get("id")
        self.faults = [fault for fault in self.faults
                       if wanted is not None and fault["id"] != wanted]
        return [dict(fault) for fault in self.faults]

    def c_release(self, params):
        self.release_serial += 1
        self.changed.notify_all()
        return {"released": True}

    def c_reset(self, params):
        with self._tx() as db:
            for table in _TABLES:
                db.execute(f"DELETE FROM {table}")
        self.settings = dict(DEFAULT_SETTINGS)
        self.faults = []
        self.log = []
        # Requests held by a hang fault go on as if it had never been set.
        return self.c_release(params)


_CONTROL_ROUTES = {
    ("GET", "nodes"): Bridge.c_nodes,
    ("POST", "nodes"): Bridge.c_register,
    ("GET", "jobs"): Bridge.c_jobs,
    ("POST", "jobs"): Bridge.c_enqueue,
    ("GET", "heartbeats"): Bridge.c_heartbeats,
    ("GET", "completions"): Bridge.c_completions,
    ("GET", "requests"): Bridge.c_requests,
    ("POST", "requests/reset"): Bridge.c_requests_reset,
    ("GET", "settings"): Bridge.c_settings,
    ("POST", "settings"): Bridge.c_change_settings,
    ("GET", "faults"): Bridge.c_faults,
    ("POST", "faults"): Bridge.c_add_fault,
    ("POST", "faults/clear"): Bridge.c_clear_faults,
    ("POST", "release"): Bridge.c_release,
    ("POST", "reset"): Bridge.c_reset,
}


class _Server(https_server._Server):
    """The test server's TLS listener with this module's handler."""

    def __init__(self, address, bridge, context):
        super().__init__(address, bridge, "https", context)
        self.RequestHandlerClass = _Handler


class _Handler(coordinator._Handler):
    """The coordinator's handler (body limits, control calls, faults, the
    request log without tokens) with the bridge's node routes."""
    server_version = "TarvoBridge/1"

    def _node_request(self, parts, raw):
        bridge = self.coordinator
        try:
            body = json.loads(raw) if raw.strip() else None
        except ValueError:
            body = None
        match = _ROUTE.fullmatch(parts.path)
        node_id = urllib.parse.unquote(match[1]) if match else None
        endpoint = match[2] if match else None
        self._entry = bridge.log_request(self.command, self.path,
                                         self._logged_headers(), body, node_id)
        fault = bridge.take_fault(endpoint, parts.path)
        if fault is not None:
            with bridge.lock:
                self._entry["fault"] = fault["id"]
            if self._apply_fault(fault):
                return
        if match is None:
            self._json(404, {"ok": False, "error": "not_found"})
        elif self.command != "POST":
            self._json(405, {"ok": False, "error": "method_not_allowed"},
                       [("Allow", "POST")])
        else:
            status, answer = bridge.api(node_id, endpoint,
                                        self.headers.get("Authorization"), raw)
            if answer is None:
                self._send(status)
            else:
                extra = [("WWW-Authenticate", "Bearer")] if status == 401 else []
                self._json(status, answer, extra)


class BridgeHandle:
    """A running bridge started by start()."""

    def __init__(self, server, bridge, certs, host):
        self._server = server
        self._bridge = bridge
        self.certs = certs
        self.ca_file = certs["ca_cert"]
        self.host = host
        self.port = server.server_address[1]
        name = f"[{host}]" if ":" in host else host
        self.origin = f"https://{name}:{self.port}"
        # What an invitation names; it resolves only with nss_hosts.
        self.bridge_url = f"https://{BRIDGE_HOST}:{self.port}"
        self._thread = threading.Thread(
            target=server.serve_forever, kwargs={"poll_interval": POLL_SECONDS},
            name="bridge", daemon=True)
        self._thread.start()

    def url(self, path="/"):
        if not path.startswith("/"):
            path = "/" + path
        return self.origin + path

    def ssl_context(self):
        """A client context that trusts the test CA."""
        return ssl.create_default_context(cafile=self.ca_file)

    def _call(self, method, route, params):
        try:
            return self._bridge.control(method, route, params)
        except _Stopped:
            raise ControlError("the bridge is closed", 503) from None

    def control(self, route, **body):
        """POST /_control/<route> with body; returns the answer.
        Raises ControlError where the endpoint answers 4xx."""
        return self._call("POST", route, body)

    def query(self, route, **params):
        """GET /_control/<route> with params; returns the answer."""
        return self._call("GET", route, params)

    # The calls tests make most, spelt out.

    def register(self, token, node_id=NODE_ID):
        return self.control("nodes", node_id=node_id, token=token)

    def enqueue(self, **fields):
        return self.control("jobs", **fields)

    def jobs(self, state=None):
        return self.query("jobs", state=state)

    def heartbeats(self, node_id=None):
        return self.query("heartbeats", node_id=node_id)

    def completions(self, node_id=None, job_id=None):
        """As the control call, each with raw_bytes: the body as received."""
        return [dict(c, raw_bytes=base64.b64decode(c["raw_base64"]))
                for c in self.query("completions", node_id=node_id,
                                    job_id=job_id)]

    def requests(self, path=None):
        return self.query("requests", path=path)

    def settings(self, **changes):
        return self.control("settings", **changes) if changes \
            else self.query("settings")

    def fault(self, path, **spec):
        return self.control("faults", path=path, **spec)[-1]

    def release(self):
        return self.control("release")

    def reset(self):
        return self.control("reset")

    def advance_clock(self, seconds):
        offset = self.settings()["clock_offset_seconds"] + seconds
        return self.settings(clock_offset_seconds=offset)

    def close(self):
        bridge = self._bridge
        if bridge.stop.is_set():
            return
        bridge.shutdown()
        self._server.shutdown()
        self._server.server_close()
        with bridge.lock:
            connections = list(bridge.connections)
        for conn in connections:
            try:
                # The plain socket call: SSLSocket.shutdown would also tear
                # down TLS state that the connection's own thread is using.
                socket.socket.shutdown(conn, socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join()
        bridge.close_db()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start(certs_dir, port=0, db=None, host="127.0.0.1"):
    """Starts the bridge on background threads; returns its handle.

    db is an SQLite file (None: in memory).
    """
    certs = make_test_ca.ensure_ca(certs_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certs["server_cert"], certs["server_key"])
    context.set_alpn_protocols(["http/1.1"])
    bridge = Bridge(db=None if db is None else str(db))
    try:
        server = _Server((host, port), bridge, context)
    except BaseException:
        bridge.close_db()
        raise
    return BridgeHandle(server, bridge, certs, host)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Stand-in for the bridge server an invitation names.")
    parser.add_argument("--certs", required=True,
                        help="folder for the test CA (created if needed)")
    parser.add_argument("--db", help="SQLite file that keeps the state")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="0 picks a free port")
    parser.add_argument("--ports-file",
                        help="write the port here as JSON; removed on exit")
    args = parser.parse_args(argv)

    handle = start(args.certs, port=args.port, db=args.db, host=args.host)
    ports = {"port": handle.port, "origin": handle.origin,
             "bridge_url": handle.bridge_url, "ca_file": handle.ca_file}
    return sandbox_cli.serve_until_signalled(handle, ports, args.ports_file)


if __name__ == "__main__":
    sys.exit(main())
