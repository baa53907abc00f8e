"""The store under the worker's public face: bundles whose end record says
too much are refused before zipfile reads them, finished jobs are swept by
age and by disk budget without touching anything else, and a signed job
request replayed inside its signature window changes nothing."""
import json
import os
import pathlib
import shutil
import struct
import tempfile
import threading
import time
import unittest
import zipfile
from unittest import mock

from worker_support import (KEY, WorkerFixture, WorkerProcess, new_id, signed_headers,
                            worker, zip_bytes)

PNG = b"\x89PNG\r\n\x1a\n" + b"p" * 40
JPG = b"\xff\xd8\xff\xe0" + b"j" * 40
MIB = 1024 * 1024
DAY = 86400


# -- forged archives -----------------------------------------------------------

def _end_at(data):
    return data.rindex(b"PK\x05\x06")


def patch_end(data, disk=None, here=None, members=None, directory=None):
    """The archive with its end record declaring other numbers."""
    data = bytearray(data)
    at = _end_at(data)
    for offset, fmt, value in [(4, "<H", disk), (8, "<H", here), (10, "<H", members),
                               (12, "<L", directory)]:
        if value is not None:
            struct.pack_into(fmt, data, at + offset, value)
    return bytes(data)


def with_comment(data, comment):
    """The archive with an archive comment after its end record."""
    data = bytearray(data)
    struct.pack_into("<H", data, _end_at(data) + 20, len(comment))
    return bytes(data) + comment


def as_zip64(data, members=None, directory=None, record=True, locator_offset=None,
             locator_disks=1):
    """The archive with ZIP64 end records, as writers make them for large
    archives: the plain record then only points at them."""
    at = _end_at(data)
    count, size, offset = struct.unpack_from("<HLL", data, at + 10)
    members = count if members is None else members
    directory = size if directory is None else directory
    body = data[:at]
    zip64 = struct.pack("<4sQHHLLQQQQ", b"PK\x06\x06", 44, 45, 45, 0, 0, members,
                        members, directory, offset) if record else b""
    where = len(body) if locator_offset is None else locator_offset
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, where, locator_disks)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                      0xFFFFFFFF, 0)
    return body + zip64 + locator + end


def huge_directory():
    """Six members whose names, extra fields and comments make a central
    directory of over 1 MiB: a real archive, not a forged number."""
    buffer = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-zip-")) / "big.zip"
    try:
        with zipfile.ZipFile(buffer, "w") as archive:
            for index in range(1, 7):
                info = zipfile.ZipInfo(f"input{index:02d}.png" + "n" * 60000)
                info.extra = struct.pack("<HH", 0xCAFE, 65000) + b"e" * 65000
                info.comment = b"c" * 65000
                archive.writestr(info, PNG)
        return buffer.read_bytes()
    finally:
        shutil.rmtree(buffer.parent, ignore_errors=True)


class ArchiveEndTest(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-zip-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_end_record_read_first(self):
        two = zip_bytes([("input01.png", PNG), ("input02.jpg", JPG)])
        many = zip_bytes([(f"input{i:02d}.png", PNG) for i in range(1, 2001)])
        big = 2 * MIB
        count_error = "Archive requires 2 to 6 files"
        invalid = "Invalid media archive"
        parts = ["part01.png", "part02.jpg"]
        cases = [
            # name, archive, parts or refusal
            ("small bundle", two, parts),
            ("small bundle with a comment", with_comment(two, b"made by the coordinator"),
             parts),
            ("small bundle with ZIP64 end records", as_zip64(two), parts),
            ("2000 members", many, count_error),
            ("seven members declared", patch_end(two, here=7, members=7), count_error),
            ("one member declared", patch_end(two, here=1, members=1), count_error),
            ("central directory of 2 MiB declared", patch_end(two, directory=big), invalid),
            ("central directory of over 1 MiB", huge_directory(), invalid),
            # zipfile reads the last record it finds, wherever the real one is.
            ("record at the end of the comment is the one read",
             with_comment(two, patch_end(two[_end_at(two):], directory=big)), invalid),
            ("record inside the comment is the one read",
             with_comment(two, patch_end(two[_end_at(two):], directory=big) + b"by me"),
             invalid),
            ("no end record", two[:_end_at(two)], invalid),
            ("end record cut short", two[:-5], invalid),
            ("end record beyond the reach of a comment", two + b"\0" * 70000, invalid),
            ("not an archive at all", b"PK\x03\x04" + b"\0" * 100, invalid),
            ("empty file", b"", invalid),
            ("spans disks", patch_end(two, disk=1), invalid),
            ("members on this disk differ from the total", patch_end(two, here=3), invalid),
            ("ZIP64 claims a billion members", as_zip64(two, members=10 ** 9), count_error),
            ("ZIP64 claims a huge central directory", as_zip64(two, directory=1 << 40),
             invalid),
            ("ZIP64 locator without its record", as_zip64(two, record=False), invalid),
            ("ZIP64 locator pointing elsewhere", as_zip64(two, locator_offset=0), invalid),
            ("ZIP64 on several disks", as_zip64(two, locator_disks=2), invalid),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                for entry in os.listdir(self.folder):
                    os.unlink(self.folder / entry)
                source = self.folder / "input.zip"
                source.write_bytes(data)
                with mock.patch.object(worker.zipfile, "ZipFile",
                                       side_effect=zipfile.ZipFile) as opened:
                    if isinstance(expected, list):
                        self.assertEqual(worker._bundle_inputs(source, self.folder,
                                                               "video_slideshow"), expected)
                        self.assertEqual((self.folder / "part01.png").read_bytes(), PNG)
                        continue
                    with self.assertRaises(worker.JobError) as caught:
                        worker._bundle_inputs(source, self.folder, "video_slideshow")
                self.assertEqual(str(caught.exception), expected)
                self.assertFalse(opened.called, "zipfile read the archive first")
                self.assertEqual(os.listdir(self.folder), ["input.zip"])


# -- sweeping ------------------------------------------------------------------

class SettingsTest(unittest.TestCase):
    def test_retention_and_budget(self):
        days, budget = 7.0, 20480 * MIB
        cases = [
            ("defaults", {}, days, budget),
            ("whole numbers", {"TARVO_NODE_RETENTION_DAYS": "3",
                               "TARVO_NODE_DISK_BUDGET_MB": "100"}, 3.0, 100 * MIB),
            ("fractions", {"TARVO_NODE_RETENTION_DAYS": "0.5",
                           "TARVO_NODE_DISK_BUDGET_MB": "1.5"}, 0.5, int(1.5 * MIB)),
            ("zero keeps the defaults", {"TARVO_NODE_RETENTION_DAYS": "0",
                                         "TARVO_NODE_DISK_BUDGET_MB": "0"}, days, budget),
            ("negative", {"TARVO_NODE_RETENTION_DAYS": "-1",
                          "TARVO_NODE_DISK_BUDGET_MB": "-5"}, days, budget),
            ("not numbers", {"TARVO_NODE_RETENTION_DAYS": "week",
                             "TARVO_NODE_DISK_BUDGET_MB": "lots"}, days, budget),
            ("not finite", {"TARVO_NODE_RETENTION_DAYS": "nan",
                            "TARVO_NODE_DISK_BUDGET_MB": "inf"}, days, budget),
            ("empty", {"TARVO_NODE_RETENTION_DAYS": "",
                       "TARVO_NODE_DISK_BUDGET_MB": " "}, days, budget),
        ]
        for name, env, retention, disk in cases:
            with self.subTest(name):
                config = worker.load_config(env)
                self.assertEqual((config.retention_days, config.disk_budget),
                                 (retention, disk))


def make_job(base, state="done", age=0.0, size=0, name=None, with_state=True):
    """A job folder as the worker leaves it, last written `age` seconds ago;
    size bytes of artifact, sparse so that it costs no disk."""
    job_id = name or new_id()
    folder = base / job_id
    folder.mkdir()
    if size:
        with open(folder / "result.mp4", "wb") as handle:
            handle.truncate(size)
    when = time.time() - age
    if with_state:
        (folder / "state.json").write_text(json.dumps({"id": job_id, "state": state}))
        os.utime(folder / "state.json", (when, when))
    os.utime(folder, (when, when))
    return job_id


def tree(root):
    """Every file under root with its content, links as their targets."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = pathlib.Path(folder, name)
            key = str(path.relative_to(root))
            if path.is_symlink():
                found[key] = "-> " + os.readlink(path)
            elif path.is_file():
                found[key] = path.read_bytes()[:64] + str(path.stat().st_size).encode()
            else:
                found[key] = "folder"
    return found


class SweepTest(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-sweep-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.base = self.work / "store"
        self.outside = self.work / "outside"

    def _store(self, budget_mb=20480):
        for path in (self.base, self.outside):
            shutil.rmtree(path, ignore_errors=True)
            path.mkdir()
        worker.configure({"TARVO_NODE_WORK_DIR": str(self.base),
                          "TARVO_NODE_DISK_BUDGET_MB": str(budget_mb)})
        self.addCleanup(worker.POOL.shutdown, wait=False)

    def _running(self, job_id):
        with worker.LOCK:
            worker.RUNNING.add(job_id)
        self.addCleanup(self._stopped, job_id)
        return job_id

    def _stopped(self, job_id):
        with worker.LOCK:
            worker.RUNNING.discard(job_id)

    def test_sweep(self):
        base, outside = lambda: self.base, lambda: self.outside  # noqa: E731

        def linked_outside(age):
            job_id = make_job(base(), "done", age)
            (outside() / "keep.mp4").write_bytes(b"k" * 1000)
            (outside() / "folder").mkdir()
            (outside() / "folder" / "keep.png").write_bytes(PNG)
            os.symlink(outside() / "keep.mp4", base() / job_id / "result.mp4")
            os.symlink(outside() / "folder", base() / job_id / "more")
            return job_id

        def linked_big_files(age):
            job_id = make_job(base(), "done", age)
            (outside() / "folder").mkdir()
            for path in (outside() / "big.mp4", outside() / "folder" / "big.mp4"):
                with open(path, "wb") as handle:
                    handle.truncate(50 * MIB)
            os.symlink(outside() / "big.mp4", base() / job_id / "result.mp4")
            os.symlink(outside() / "folder", base() / job_id / "more")
            return job_id

        def not_job_ids(age):
            names = ["notes", "A" * 32, "a" * 31, "a" * 33, ".incoming-0123456789abcdef"]
            for name in names:
                make_job(base(), "done", age, size=MIB, name=name)
            (base() / new_id()).write_text("a file named like a job")
            job_id = make_job(outside(), "done", age, size=MIB)
            os.symlink(outside() / job_id, base() / new_id())
            return None

        cases = [
            # name, budget in MiB, jobs as (label, state, age, MiB, running or a
            # maker), labels expected gone
            ("old finished go, young stay", 20480,
             [("done 8 d", "done", 8 * DAY, 1, False),
              ("failed 8 d", "error", 8 * DAY, 0, False),
              ("done 6 d", "done", 6 * DAY, 1, False),
              ("failed 1 h", "error", 3600, 0, False)],
             {"done 8 d", "failed 8 d"}),
            ("queued and running stay, however old or large", 1,
             [("running 30 d", "running", 30 * DAY, 50, True),
              ("queued 30 d", "queued", 30 * DAY, 50, True),
              ("done 30 d", "done", 30 * DAY, 1, False)],
             {"done 30 d"}),
            ("oldest first until under the budget", 100,
             [("done 4 d", "done", 4 * DAY, 40, False),
              ("failed 3 d", "error", 3 * DAY, 40, False),
              ("done 2 d", "done", 2 * DAY, 40, False),
              ("done 1 d", "done", 1 * DAY, 40, False)],
             {"done 4 d", "failed 3 d"}),
            ("running jobs count toward the budget", 100,
             [("running", "running", 10, 90, True),
              ("done 2 d", "done", 2 * DAY, 20, False),
              ("done 1 d", "done", 1 * DAY, 20, False)],
             {"done 2 d", "done 1 d"}),
            ("finished inside the signature window stays over the budget", 1,
             [("done 60 s", "done", 60, 10, False),
              ("done 1 h", "done", 3600, 10, False)],
             {"done 1 h"}),
            ("left unfinished by an earlier process", 20480,
             [("running 8 d, not here", "running", 8 * DAY, 0, False),
              ("queued 1 d, not here", "queued", 1 * DAY, 0, False)],
             {"running 8 d, not here"}),
            ("no state, old folder", 20480,
             [("stateless 8 d", None, 8 * DAY, 1, False)], {"stateless 8 d"}),
            ("links inside a job lead outside", 20480,
             [("linked 8 d", None, 8 * DAY, 0, linked_outside)], {"linked 8 d"}),
            ("a link's target does not count toward the budget", 10,
             [("linked 1 d", None, DAY, 0, linked_big_files)], set()),
            ("names that are not job ids, links and files", 1,
             [("others", None, 30 * DAY, 0, not_job_ids)], set()),
        ]
        for name, budget, jobs, gone in cases:
            with self.subTest(name):
                self._store(budget)
                ids = {}
                for label, state, age, size, how in jobs:
                    if callable(how):
                        ids[label] = how(age)
                        continue
                    job_id = make_job(self.base, state or "done", age, size * MIB,
                                      with_state=state is not None)
                    if how:
                        self._running(job_id)
                    ids[label] = job_id
                before = set(os.listdir(self.base))
                outside_before = tree(self.outside)
                removed = worker.sweep_jobs()
                self.assertEqual(sorted(removed),
                                 sorted(ids[label] for label in gone))
                self.assertEqual(set(os.listdir(self.base)),
                                 before - {ids[label] for label in gone})
                self.assertEqual(tree(self.outside), outside_before)

    def test_sweep_follows_a_finished_job(self):
        fixture = WorkerFixture(extra_env={"TARVO_NODE_RETENTION_DAYS": "1"})
        self.addCleanup(fixture.close)
        old = make_job(fixture.base, "done", 2 * DAY, MIB)
        young = make_job(fixture.base, "done", 0.5 * DAY, MIB)
        with mock.patch.object(worker, "_last_sweep", None):
            job_id = fixture.submit("image", prompt="a cat")
            self.assertEqual(fixture.wait(job_id)["state"], "done")
            deadline = time.monotonic() + 10
            while old in fixture.folders():
                self.assertLess(time.monotonic(), deadline, "the old job was not swept")
                time.sleep(0.05)
        self.assertEqual(fixture.folders(), sorted([young, job_id]))


class StartupTest(unittest.TestCase):
    def test_start_up_clears_leftovers_and_sweeps(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo-start-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        store = work / "store"
        store.mkdir()
        body = store / ".incoming-0123456789abcdef"
        body.mkdir()
        (body / "body").write_bytes(b'{"id": "' + b"x" * 5000)
        trash = store / ".removing-0123456789abcdef"
        trash.mkdir()
        (trash / "result.mp4").write_bytes(b"half removed")
        old = make_job(store, "done", 8 * DAY, MIB)
        young = make_job(store, "done", DAY, MIB)
        process = WorkerProcess({"PATH": os.environ["PATH"], "TARVO_NODE_PORT": "0",
                                 "TARVO_NODE_SHARED_KEY": KEY,
                                 "TARVO_NODE_WORK_DIR": str(store),
                                 "TARVO_COMFY_URL": "http://127.0.0.1:9",
                                 "TARVO_OLLAMA_URL": "http://127.0.0.1:9"}, work)
        self.addCleanup(process.stop)
        deadline = time.monotonic() + 10
        while sorted(os.listdir(store)) != [young]:
            self.assertLess(time.monotonic(), deadline, os.listdir(store))
            time.sleep(0.05)
        self.assertEqual(process.request("GET", "/v1/jobs/" + young).json()["state"],
                         "done")
        self.assertEqual(process.request("GET", "/v1/jobs/" + old).status, 404)


# -- replays -------------------------------------------------------------------

class Engine:
    """Stands in for job execution: a job runs until its gate opens, then
    ends as planned; every start is recorded."""

    def __init__(self):
        self.starts = []
        self.plans = {}

    def plan(self, job_id, final="done"):
        gate = threading.Event()
        self.plans[job_id] = (final, gate)
        return gate

    def __call__(self, job_id):
        self.starts.append(job_id)
        final, gate = self.plans.get(job_id, ("done", None))
        try:
            worker.state_update(job_id, state="running")
            if gate is not None:
                gate.wait(30)
            if final == "done":
                worker.state_update(job_id, state="done", filename="result.png", size=1)
            else:
                worker.state_update(job_id, state="error", error="ComfyUI processing timeout")
        finally:
            with worker.LOCK:
                worker.RUNNING.discard(job_id)


class ReplayTest(unittest.TestCase):
    """The identical signed request (same stamp, same signature) sent again
    inside the window, as someone who copied it off the wire would."""

    def setUp(self):
        self.engine = Engine()
        patch = mock.patch.object(worker, "work", self.engine)
        patch.start()
        self.addCleanup(patch.stop)
        self.fixture = WorkerFixture(extra_env={"TARVO_NODE_WORKERS": "1"})
        self.addCleanup(self.fixture.close)
        self.gates = []
        self.addCleanup(lambda: [gate.set() for gate in self.gates])

    def _send(self, method, target, body, headers):
        return self.fixture.request(method, target, body, headers=headers, sign=False)

    def _snapshot(self, job_id):
        folder = self.fixture.folder(job_id)
        state = folder / "state.json"
        return (state.read_bytes(), state.stat().st_mtime_ns, sorted(os.listdir(folder)),
                self.fixture.folders())

    def _until(self, job_id, state):
        deadline = time.monotonic() + 10
        while self.fixture.get("/v1/jobs/" + job_id).json().get("state") != state:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)

    def test_replayed_job_request_changes_nothing(self):
        cases = [
            # name, how the job ends, state when replayed, body padded to
            ("queued", "done", "queued", None),
            ("running", "done", "running", None),
            ("done", "done", "done", None),
            ("failed", "error", "error", None),
            ("done, body received to disk", "done", "done", 2 * MIB),
        ]
        for name, final, replayed_in, size in cases:
            with self.subTest(name):
                job_id = new_id()
                body = json.dumps({"id": job_id, "kind": "image", "prompt": "a cat"}).encode()
                if size:
                    body += b" " * (size - len(body))
                headers = signed_headers("POST", "/v1/jobs", body)
                gate = self.engine.plan(job_id, final)
                self.gates.append(gate)
                blocker = None
                if replayed_in == "queued":
                    # The one job thread is busy, so this one waits its turn.
                    blocker = new_id()
                    self.gates.append(self.engine.plan(blocker))
                    self.fixture.submit("image", job_id=blocker, prompt="first")
                    self._until(blocker, "running")
                if replayed_in in ("done", "error"):
                    gate.set()
                first = self._send("POST", "/v1/jobs", body, headers)
                self.assertEqual(first.status, 202, first.body)
                if replayed_in != "queued":
                    self._until(job_id, replayed_in)
                state_target = "/v1/jobs/" + job_id
                state_headers = signed_headers("GET", state_target)
                seen = self._send("GET", state_target, b"", state_headers).json()
                before = self._snapshot(job_id)

                again = self._send("POST", "/v1/jobs", body, headers)
                self.assertEqual((again.status, again.json()),
                                 (200, {"ok": True, "id": job_id, "state": replayed_in}))
                self.assertEqual(self._send("GET", state_target, b"", state_headers).json(),
                                 seen)
                self.assertEqual(self._snapshot(job_id), before)
                self.assertEqual(self.engine.starts.count(job_id),
                                 0 if replayed_in == "queued" else 1)

                for open_gate in self.gates:
                    open_gate.set()
                if blocker:
                    self.fixture.wait(blocker)
                self.assertEqual(self.fixture.wait(job_id)["state"], final)
                self.assertEqual(self.engine.starts.count(job_id), 1)
                self.assertFalse([n for n in self.fixture.folders() if n.startswith(".")])


if __name__ == "__main__":
    unittest.main()
