"""Stopping the service while it works: heartbeats, claims and a slow
generation in flight, many times over. Run against the sanitizer build it
shows any task that outlives the process's shared state."""
import os
import random
import signal
import subprocess
import time
import unittest

from cloud_support import MODEL, CloudTestCase

STOPPED, STOP_PENDING, RUNNING = 1, 3, 4
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer")


class StopUnderLoad(CloudTestCase):
    def status(self, path):
        """(state, checkpoint) from the status file, or None mid-write."""
        try:
            lines = path.read_text().split("\n")
            fields = dict(item.split("=") for item in lines[1].split())
            return int(lines[0]), int(fields["checkpoint"])
        except (OSError, ValueError, IndexError, KeyError):
            return None

    def start(self, status_file):
        env = dict(self.env, TARVO_SERVICE_STATUS_FILE=str(status_file))
        err = open(self.work / "service.err", "ab")
        self.addCleanup(err.close)
        process = subprocess.Popen([self.binary, "--service"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.wait_for(lambda: (self.status(status_file) or (0,))[0] == RUNNING, 20, "RUNNING")
        return process

    def stop(self, process, status_file):
        """Sends the stop control and follows the reports until the process
        has ended; returns the check points seen while stop was pending."""
        process.send_signal(signal.SIGTERM)
        checkpoints, end = [], time.time() + 60
        while process.poll() is None and time.time() < end:
            seen = self.status(status_file)
            if seen and seen[0] == STOP_PENDING and (not checkpoints or checkpoints[-1] != seen[1]):
                checkpoints.append(seen[1])
            time.sleep(0.05)
        self.assertIsNotNone(process.poll(), "the service did not end within 60 s of its stop")
        self.assertEqual(process.returncode, 0)
        self.assertEqual(self.status(status_file), (STOPPED, 0), "STOPPED is the last report")
        return checkpoints

    def test_many_stops_with_work_in_flight_end_cleanly_and_report_stopped_last(self):
        self.pair_node()
        for i in range(400):
            self.coordinator.enqueue(prompt=f"job {i}")
        self.models.control(script={"model": MODEL, "generate": {"response": "ok",
                                                                "latency": 2.5}})
        status_file = self.work / "service.status"
        rounds = int(os.environ.get("TARVO_STOP_ROUNDS", "8"))
        generate_seen = 0
        rising = False
        for round_ in range(rounds):
            with self.subTest(round=round_):
                process = self.start(status_file)
                if round_ % 2 == 0:
                    # A generation is under way: the stop has to wait for it.
                    self.wait_for(lambda: self.generations() > generate_seen, 30,
                                  "a generation in flight")
                    time.sleep(0.3)
                else:
                    time.sleep(random.uniform(0.05, 1.5))
                generate_seen = self.generations()
                checkpoints = self.stop(process, status_file)
                self.assertEqual(checkpoints, sorted(checkpoints), "check points only rise")
                rising = rising or len(checkpoints) >= 2
        errors = (self.work / "service.err").read_text(errors="replace")
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, errors)
        self.assertTrue(rising, "a stop that waited for work reported rising check points")
        self.assertEqual(self.log().count("node_agent_stop\n"), rounds)
        self.assertNotIn("node_agent_stop_tasks_abandoned", self.log())

    def generations(self):
        return sum(1 for r in self.models.requests() if r["path"] == "/api/generate")


if __name__ == "__main__":
    unittest.main()
