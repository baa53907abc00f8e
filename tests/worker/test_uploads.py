"""Request bodies as the worker takes them from anyone: large ones go to a
private file while their signature is computed, receiving takes no scarce
slot (only signed bodies are decoded, a few at a time), a body that comes too
slowly or falls furthest behind in a full house is cut, a newcomer that
cannot cut is refused at once, requests nobody has verified hold only their
share of the connections, and nothing of a request stays on disk once it
has ended, however it ended."""
import base64
import concurrent.futures
import contextlib
import json
import os
import socket
import threading
import time
import unittest
from unittest import mock

from worker_support import WorkerFixture, new_id, process_memory, signed_headers, worker

PNG = bytes.fromhex("89504e470d0a1a0a") + b"rest of a picture"
CLAIM = worker.MAX_BODY       # what a stranger says it will send: 120 MiB
FORGED = "0" * 64             # passes the header check, never the signature
KIB, MIB = 1024, 1024 * 1024


def post_head(length, target="/v1/jobs", stamp=None, signature=FORGED):
    stamp = int(time.time()) if stamp is None else stamp
    return (f"POST {target} HTTP/1.1\r\nHost: node\r\nContent-Length: {length}\r\n"
            f"X-Node-Timestamp: {stamp}\r\nX-Node-Signature: {signature}\r\n\r\n"
            ).encode()


def signed_head(body, target="/v1/jobs"):
    headers = signed_headers("POST", target, body)
    return post_head(len(body), target, int(headers["X-Node-Timestamp"]),
                     headers["X-Node-Signature"])


def job_body(size=None, upload_size=0, **fields):
    """A valid image job, its upload a PNG of upload_size bytes, padded with
    white space (still the same JSON) to size bytes."""
    job = {"id": new_id(), "kind": "image", "prompt": "a cat", **fields}
    if upload_size:
        upload = (PNG * (upload_size // len(PNG) + 1))[:upload_size]
        job.update(input_base64=base64.b64encode(upload).decode(), input_ext=".png")
    body = json.dumps(job).encode()
    if size is not None:
        if size < len(body):
            raise ValueError("the job alone is larger than asked for")
        body += b" " * (size - len(body))
    return job, body


def trickle(first, gap=0.1, count=600):
    """A quick first piece, then one byte at a time."""
    return [(0, b"x" * first)] + [(gap, b"x")] * count


def paced(data, rate, piece=32 * KIB, wait=0.0):
    """data sent at about rate bytes a second, after wait seconds."""
    plan = []
    for offset in range(0, len(data), piece):
        chunk = data[offset:offset + piece]
        plan.append((wait if offset == 0 else piece / rate, chunk))
    return plan


def uneven(data):
    """data in pieces of awkward sizes, each sent on its own."""
    plan, offset = [], 0
    for size in [1, 2, 3, 5, 8, 13, 4093, 65537, 1, 131071]:
        plan.append((0.005, data[offset:offset + size]))
        offset += size
    return plan + [(0.005, data[offset:offset + 300007])
                   for offset in range(offset, len(data), 300007)]


def _answer_complete(data):
    head, found, body = data.partition(b"\r\n\r\n")
    if not found:
        return False
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


def head_fields(received):
    """The status and the header fields (names in lower case) of an answer."""
    head = received.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    fields = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(head[0].split(" ", 2)[1]), fields


class Upload:
    """One client: sends a head, then a body by a plan of (pause, bytes),
    while it reads what comes back. `ended` is the seconds from the head
    until the worker answered or ended the connection."""

    def __init__(self, port, head, plan):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.stop = threading.Event()
        self.received = b""
        self.ended = None
        self.sock.sendall(head)
        self.started = time.monotonic()
        self._sender = threading.Thread(target=self._send, args=(plan,), daemon=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._sender.start()
        self._reader.start()

    def _send(self, plan):
        for pause, data in plan:
            if self.stop.wait(pause):
                return
            try:
                self.sock.sendall(data)
            except OSError:
                return

    def _read(self):
        while not _answer_complete(self.received):
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            self.received += chunk
        self.ended = time.monotonic() - self.started
        self.stop.set()

    def wait(self, timeout):
        self._reader.join(timeout)
        return self.ended

    def status(self):
        return int(self.received.split(b" ", 2)[1]) if self.received else None

    def close(self):
        self.stop.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._sender.join(10)
        self._reader.join(10)


class _UploadTest(unittest.TestCase):
    limits = {}

    def setUp(self):
        for name, value in self.limits.items():
            patch = mock.patch.object(worker, name, value)
            patch.start()
            self.addCleanup(patch.stop)
        self.fixture = WorkerFixture()
        self.addCleanup(self.fixture.close)

    def upload(self, head, plan):
        upload = Upload(self.fixture.port, head, plan)
        self.addCleanup(upload.close)
        return upload

    def arriving(self, count):
        deadline = time.monotonic() + 10
        while self.fixture.server.arrivals.count() != count:
            self.assertLess(time.monotonic(), deadline, "bodies arriving")
            time.sleep(0.02)

    def stall(self, count):
        """count strangers that send a head and nothing more."""
        return [self.upload(post_head(CLAIM), []) for _ in range(count)]

    def assert_busy(self, upload):
        """Refused as busy, with a time to come back, at once rather than
        after a grace it would have waited out."""
        self.assertIsNotNone(upload.ended)
        status, fields = head_fields(upload.received)
        self.assertEqual(status, 503, upload.received[:300])
        self.assertGreater(int(fields["retry-after"]), 0)
        self.assertEqual(fields.get("connection"), "close")
        self.assertLess(upload.ended, 5)

    def bodies_on_disk(self):
        """The bodies being received: files in private staging folders."""
        found = []
        for name in os.listdir(self.fixture.base):
            if name.startswith(".incoming-"):
                folder = self.fixture.base / name
                found += [folder / entry for entry in os.listdir(folder)]
        return found

    def assert_nothing_left(self):
        """No body on disk, no staging folder, no body counted as arriving,
        every decode slot back."""
        slots = self.fixture.server.decode_slots
        arrivals = self.fixture.server.arrivals
        deadline = time.monotonic() + 10
        while True:
            left = [n for n in self.fixture.folders() if n.startswith(".")]
            if not left and slots._value == worker.DECODE_SLOTS and not arrivals.count():
                return
            if time.monotonic() > deadline:
                self.fail(f"left behind: {left}, slots {slots._value}, "
                          f"arriving {arrivals.count()}")
            time.sleep(0.05)


class StrangersTest(_UploadTest):
    """The case that used to lock the coordinator out: strangers that pass
    the header check claim the largest body and then trickle."""
    limits = {"BODY_GRACE": 1.0}

    def test_trickling_strangers_neither_hold_memory_nor_keep_a_signed_upload_out(self):
        before = process_memory()
        strangers = [self.upload(post_head(CLAIM), trickle(128 * KIB)) for _ in range(2)]
        deadline = time.monotonic() + 5
        while True:
            bodies = self.bodies_on_disk()
            if len(bodies) == 2 and all(b.stat().st_size >= 128 * KIB for b in bodies):
                break
            self.assertLess(time.monotonic(), deadline, [s.received for s in strangers])
            time.sleep(0.02)
        for body in bodies:
            self.assertEqual(body.stat().st_mode & 0o777, 0o600)
            self.assertEqual(body.parent.stat().st_mode & 0o777, 0o700)
        during = process_memory()
        if before is not None:
            # Claimed: 240 MiB in all; held in memory it would show here.
            self.assertLess(during - before, 32 * MIB)

        job, body = job_body(upload_size=2 * MIB)
        started = time.monotonic()
        response = self.fixture.request("POST", "/v1/jobs", body, timeout=60)
        waited = time.monotonic() - started
        self.assertEqual(response.status, 202, response.body)
        self.assertLess(waited, worker.DECODE_WAIT)
        for stranger in strangers:
            self.assertIsNotNone(stranger.wait(10), "a stranger was never cut off")
            self.assertIsNone(stranger.status())
        self.assertEqual(self.fixture.wait(job["id"])["state"], "done")
        self.assert_nothing_left()
        self.assertEqual(self.fixture.folders(), [job["id"]])


def steady(rate, seconds=60, piece=4 * KIB):
    """A body that keeps coming at about rate bytes a second."""
    return [(0, b"x" * piece)] + [(piece / rate, b"x" * piece)] * int(seconds * rate / piece)


class ArrivalsTest(_UploadTest):
    """Bodies on their way in, with the floor cut down to 32 KiB a second and
    room for three: strangers that keep just above the floor hold no slot
    that a signed upload needs, and when the room is full the one furthest
    behind goes first, never a signed body waiting for its decoding."""
    limits = {"BODY_GRACE": 0.5, "BODY_FLOOR": 32 * KIB, "UNSIGNED_BODIES": 3,
              "EVICT_AGE": 0.2, "DECODE_SLOTS": 1}
    floor = 32 * KIB

    def test_the_one_furthest_behind_goes_first_and_a_signed_upload_gets_in(self):
        rates = {"slowest": 1.5 * self.floor, "middle": 4 * self.floor,
                 "fastest": 8 * self.floor}
        strangers = {name: self.upload(post_head(CLAIM), steady(rate))
                     for name, rate in rates.items()}
        self.arriving(3)
        # Each past EVICT_AGE with more than its first piece: rates to tell apart.
        arrivals = self.fixture.server.arrivals
        deadline = time.monotonic() + 10
        while True:
            with arrivals.changed:
                bodies = list(arrivals.bodies)
            now = time.monotonic()
            if all(now - b.started >= 2 * worker.EVICT_AGE and b.received > 8 * KIB
                   for b in bodies):
                break
            self.assertLess(now, deadline, "the strangers' rates")
            time.sleep(0.02)
        job, body = job_body(upload_size=2 * MIB)
        started = time.monotonic()
        response = self.fixture.request("POST", "/v1/jobs", body, timeout=60)
        self.assertEqual(response.status, 202, response.body)
        self.assertLess(time.monotonic() - started, 10)
        self.assertIsNotNone(strangers["slowest"].wait(10), "the slowest was never cut")
        self.assertIsNone(strangers["slowest"].status())
        for name in ("middle", "fastest"):
            self.assertIsNone(strangers[name].ended, name + " was cut")
        self.assertEqual(self.fixture.wait(job["id"])["state"], "done")

    def test_strangers_just_above_the_floor_do_not_cut_each_other(self):
        # Three fill the room; two more of the same kind wait their turn and
        # are turned away, cutting nobody: only a newcomer that comes much
        # faster than the floor takes a place.
        inside = [self.upload(post_head(CLAIM), steady(1.25 * self.floor)) for _ in range(3)]
        self.arriving(3)
        time.sleep(2 * worker.EVICT_AGE)
        late = [self.upload(post_head(CLAIM), steady(1.25 * self.floor)) for _ in range(2)]
        for upload in late:
            self.assertIsNotNone(upload.wait(10), "a late stranger was kept waiting")
            self.assertEqual(upload.status(), 503, upload.received[:300])
        for upload in inside:
            self.assertIsNone(upload.ended, "a stranger inside was cut")

    def test_a_signed_body_waiting_for_its_decoding_is_never_cut(self):
        release = threading.Event()
        create = worker.create_job

        def held(data):
            release.wait(30)
            return create(data)

        with mock.patch.object(worker, "create_job", side_effect=held):
            first, first_body = job_body(upload_size=64 * KIB)
            second, second_body = job_body(upload_size=2 * MIB)
            holder = self.upload(signed_head(first_body), [(0, first_body)])
            deadline = time.monotonic() + 10
            while self.fixture.server.decode_slots._value:
                self.assertLess(time.monotonic(), deadline, "the first decoding")
                time.sleep(0.02)
            waiting = self.upload(signed_head(second_body), [(0, second_body)])
            # All of it has come and matched: it waits for the decode slot,
            # no longer counted among the bodies arriving.
            self.arriving(0)
            # Fast enough that the newcomers cut those inside.
            strangers = [self.upload(post_head(CLAIM), steady(16 * self.floor))
                         for _ in range(5)]
            deadline = time.monotonic() + 10
            while sum(s.ended is not None for s in strangers) < 2:
                self.assertLess(time.monotonic(), deadline, "strangers cut for newcomers")
                time.sleep(0.02)
            self.assertIsNone(waiting.ended)
            release.set()
            for upload, job in ((holder, first), (waiting, second)):
                self.assertIsNotNone(upload.wait(30))
                self.assertEqual(upload.status(), 202, upload.received[:300])
                self.fixture.wait(job["id"])


class CrowdTest(_UploadTest):
    """Strangers that pass the header check, claim the largest body and then
    send nothing: they hold the places for bodies on their way and no more;
    the rest hear at once that the worker is busy, and signed requests are
    answered beside them. The grace is stretched so that they stall for the
    whole test."""
    limits = {"BODY_GRACE": 60.0}

    def test_stalled_strangers_leave_room_for_signed_requests(self):
        arrivals = self.fixture.server.arrivals
        places = worker.UNSIGNED_BODIES
        strangers = self.stall(40)
        # Every head has reached the worker: the places are taken and each
        # other stranger is either refused or still in line for a place.
        deadline = time.monotonic() + 15
        while True:
            with arrivals.changed:
                inside, in_line = len(arrivals.bodies), len(arrivals.queue)
            ended = sum(s.ended is not None for s in strangers)
            if inside == places and ended + in_line >= len(strangers) - places:
                break
            self.assertLess(time.monotonic(), deadline, (inside, in_line, ended))
            time.sleep(0.02)

        def health(_):
            started = time.monotonic()
            response = self.fixture.get("/v1/health", timeout=20)
            return response.status, time.monotonic() - started

        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            answers = list(pool.map(health, range(30)))
        for status, seconds in answers:
            self.assertEqual(status, 200, answers)
            self.assertLess(seconds, 5, answers)
        # All of that while the strangers inside still stalled.
        self.assertEqual(arrivals.count(), places)

        deadline = time.monotonic() + 15
        while sum(s.ended is not None for s in strangers) < len(strangers) - places:
            self.assertLess(time.monotonic(), deadline, "strangers kept waiting for a place")
            time.sleep(0.02)
        for stranger in strangers:
            if stranger.ended is not None:
                self.assert_busy(stranger)

        # A signed upload, coming at the speed of its line, still takes the
        # place of a stalled stranger.
        job, body = job_body(upload_size=2 * MIB)
        response = self.fixture.request("POST", "/v1/jobs", body, timeout=60)
        self.assertEqual(response.status, 202, response.body)
        self.assertEqual(self.fixture.wait(job["id"])["state"], "done")


class UnverifiedCapTest(_UploadTest):
    """Requests nobody has verified yet hold at most their own share of the
    connections, cut down here to three while the places stay eight."""
    limits = {"BODY_GRACE": 60.0, "UNVERIFIED_CONNECTIONS": 3}

    def test_the_share_is_capped_and_given_back(self):
        inside = self.stall(3)
        self.arriving(3)
        # Places are free, but no more connections go to requests nobody
        # has verified; one that verifies from its head is answered.
        late = self.stall(1)[0]
        self.assertIsNotNone(late.wait(10))
        self.assert_busy(late)
        self.assertEqual(self.fixture.get("/v1/health").status, 200)
        # A stranger that leaves gives its share back.
        inside[0].close()
        self.arriving(2)
        again = self.stall(1)[0]
        self.arriving(3)
        self.assertIsNone(again.ended, again.received[:300])


class SlowBodyTest(_UploadTest):
    """Bodies against the minimum rate, with the grace and the floor cut
    down: 0.5 s, then 512 KiB a second. One place for a body on its way,
    one decode slot and a short wait for it show whether a cut body gave
    both back."""
    limits = {"BODY_GRACE": 0.5, "BODY_FLOOR": 512 * KIB, "DECODE_SLOTS": 1,
              "DECODE_WAIT": 1.0, "UNSIGNED_BODIES": 1}

    def test_minimum_rate(self):
        grace, floor = 0.5, 512 * KIB
        cases = [
            # name, plan for the body, seconds by which it must be cut
            # (None: accepted), all well under the whole allowance of 30 s
            # plus the length at 256 KiB a second.
            ("silent after the head", lambda body: [], grace),
            ("trickle at a quarter of the floor", lambda body: paced(body, floor / 4),
             grace / (1 - 1 / 4)),
            ("quick start, then stalled", lambda body: [(0, body[:MIB])],
             grace + MIB / floor),
            ("slow start inside the grace", lambda body: paced(body, 4 * floor, wait=0.3),
             None),
            ("steady at four times the floor", lambda body: paced(body, 4 * floor), None),
        ]
        for name, plan, cut_by in cases:
            with self.subTest(name):
                job, body = job_body(size=2 * MIB, upload_size=MIB)
                upload = self.upload(signed_head(body), plan(body))
                ended = upload.wait(30)
                self.assertIsNotNone(ended)
                if cut_by is None:
                    self.assertEqual(upload.status(), 202, upload.received[:300])
                    self.fixture.wait(job["id"])
                    continue
                self.assertIsNone(upload.status(), upload.received[:300])
                self.assertLess(ended, cut_by + 2.0)
                self.assertNotIn(job["id"], self.fixture.folders())
                self.assert_nothing_left()
                # Its slot is free again: a signed upload needs it at once.
                follow, follow_body = job_body(upload_size=MIB + 1)
                answer = self.fixture.request("POST", "/v1/jobs", follow_body)
                self.assertEqual(answer.status, 202, answer.body)
                self.fixture.wait(follow["id"])


class LeftoversTest(_UploadTest):
    """Every way a large request can end leaves no body on disk and its
    place among the bodies arriving free."""
    limits = {"BODY_GRACE": 0.5}

    def test_no_body_stays_on_disk(self):
        def forged(body):
            return self.upload(post_head(len(body)), [(0, body)])

        def gone_mid_body(body):
            upload = self.upload(signed_head(body), [(0, body[:MIB // 2])])
            deadline = time.monotonic() + 5
            while not self.bodies_on_disk():
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            upload.close()
            return None

        def too_slow(body):
            return self.upload(signed_head(body), [(0, body[:64 * KIB])])

        def signed(body):
            return self.upload(signed_head(body), [(0, body)])

        failing = mock.Mock(side_effect=RuntimeError("boom"))
        disk_full = mock.Mock(side_effect=worker._SpoolError("No space left on device"))
        cases = [
            # name, job fields, sender, status (None: cut without an answer),
            # patch as (object, attribute, value)
            ("signature refused", {}, forged, 401, None),
            ("client gone mid-body", {}, gone_mid_body, None, None),
            ("too slow", {}, too_slow, None, None),
            ("signed, job refused", {"kind": "audio"}, signed, 400, None),
            ("signed, job creation failed", {}, signed, 500,
             (worker, "create_job", failing)),
            ("disk refused the body", {}, signed, 503, (worker._Spool, "write", disk_full)),
            ("signed and accepted", {}, signed, 202, None),
        ]
        for name, fields, send, status, patch in cases:
            with self.subTest(name):
                job, body = job_body(upload_size=2 * MIB, **fields)
                with mock.patch.object(*patch) if patch else contextlib.nullcontext():
                    upload = send(body)
                    if upload is not None:
                        self.assertIsNotNone(upload.wait(20))
                        self.assertEqual(upload.status(), status, upload.received[:300])
                if status == 202:
                    self.fixture.wait(job["id"])
                self.assert_nothing_left()
                self.assertEqual(job["id"] in self.fixture.folders(), status == 202)


class SignedBodiesTest(unittest.TestCase):
    """The same signed request gives the same answer whether its body is
    kept in memory or received to disk."""

    @classmethod
    def setUpClass(cls):
        cls.fixture = WorkerFixture()

    @classmethod
    def tearDownClass(cls):
        cls.fixture.close()

    def test_signature_computed_while_receiving(self):
        # Bodies that are not jobs: an answer about the JSON means the
        # signature made piece by piece matched the one over the whole.
        limit = worker.LARGE_BODY
        sizes = [1, 1000, limit, limit + 1, 5 * MIB + 7]
        targets = ["/v1/jobs", "/v1/jobs?from=coordinator&n=%20"]
        before = self.fixture.folders()
        for size in sizes:
            data = (b"x" + base64.b64encode(os.urandom(size)))[:size]
            for target in targets:
                variants = [("intact", data, 400),
                            ("first byte changed", b"!" + data[1:], 401),
                            ("last byte changed", data[:-1] + b"!", 401)]
                for variant, sent, status in variants:
                    with self.subTest(size=size, target=target, body=variant):
                        headers = signed_headers("POST", target, data)
                        response = self.fixture.request("POST", target, sent,
                                                        headers=headers, sign=False)
                        self.assertEqual(response.status, status, response.body[:200])
                        if status == 400:
                            self.assertTrue(response.json()["error"].startswith(
                                "Invalid JSON: "), response.body)
        self.assertEqual(self.fixture.folders(), before)

    def test_job_through_disk_equals_job_through_memory(self):
        limit = worker.LARGE_BODY
        upload = 600 * KIB
        cases = [("in memory", None, False), ("exactly the largest kept in memory", limit,
                                               False),
                 ("one byte over", limit + 1, False), ("several MiB", 4 * MIB, False),
                 ("in memory, in uneven pieces", None, True),
                 ("several MiB, in uneven pieces", 4 * MIB, True)]
        results = []
        for name, size, pieces in cases:
            with self.subTest(name):
                job, body = job_body(size=size, upload_size=upload, duration=9)
                self.assertEqual(len(body) > limit, size is not None and size > limit)
                if pieces:
                    sender = Upload(self.fixture.port, signed_head(body), uneven(body))
                    self.addCleanup(sender.close)
                    self.assertIsNotNone(sender.wait(30))
                    status = sender.status()
                    answer = json.loads(sender.received.partition(b"\r\n\r\n")[2])
                else:
                    response = self.fixture.request("POST", "/v1/jobs", body)
                    status, answer = response.status, response.json()
                self.assertEqual((status, answer),
                                 (202, {"ok": True, "id": job["id"], "state": "queued"}))
                state = self.fixture.wait(job["id"])
                self.assertEqual(state["state"], "done")
                folder = self.fixture.folder(job["id"])
                results.append((json.loads((folder / "entry.json").read_text()),
                                (folder / "input.png").read_bytes(),
                                sorted(os.listdir(folder))))
        self.assertEqual(len(results), len(cases))
        for result in results[1:]:
            self.assertEqual(result, results[0])
        self.assertEqual(len(results[0][1]), upload)
        self.assertFalse([n for n in self.fixture.folders() if n.startswith(".")])


if __name__ == "__main__":
    unittest.main()
