"""The owner's computer comes first: the real service against the sandbox
coordinator and model server, with the nvidia-smi stand-in answering for a
card the owner takes and gives back, a process named like one of the
owner's programs, and the owner's hours."""
import json
import os
import shutil
import subprocess
import time
import unittest

from cloud_support import CloudTestCase

CARD = "NVIDIA GeForce RTX 4070, 12282, {used}, {load}\n"


class OwnerComesFirst(CloudTestCase):
    def options(self, **values):
        self.config.mkdir(parents=True, exist_ok=True)
        (self.config / "node-options.json").write_text(json.dumps(values))

    def card(self, load):
        self.shim("nvidia-smi.exe", stdout=CARD.format(used=9000 if load > 50 else 400, load=load))

    def claims(self):
        return len(self.node_requests("claim"))

    def assert_no_claims_for(self, seconds):
        before = self.claims()
        time.sleep(seconds)
        self.assertEqual(self.claims(), before, "a claim was sent while the node stood aside")

    def paused(self):
        return (self.heartbeat() or {}).get("paused")

    def test_a_busy_card_stops_the_claims_and_unloads_the_models_until_it_is_idle_again(self):
        self.card(95)
        self.options(owner_idle_seconds=5)
        self.pair_node()
        self.run_node()
        self.wait_for_log("owner_pause: owner_gpu NVIDIA GeForce RTX 4070 at 95 %")
        self.wait_for(lambda: self.paused() == "owner_gpu", 20, "the local heartbeat's pause")
        unloads = [r["body"] for r in self.models.requests() if r["path"] == "/api/generate"
                   and (r.get("body") or {}).get("keep_alive") == 0]
        self.assertEqual([body["model"] for body in unloads], [], "nothing was loaded to unload")
        # The coordinator still hears from the node; it only does not claim.
        beats = self.coordinator.heartbeat(self.node_id).get("count", 0)
        self.assert_no_claims_for(3.5)
        self.wait_for_heartbeats(beats + 1, 25)

        self.card(3)
        self.wait_for_log("owner_resume: idle for", 50)
        self.wait_for(lambda: self.paused() == "", 20, "the pause lifted in the local heartbeat")
        before = self.claims()
        self.wait_for(lambda: self.claims() > before, 10, "a claim after the owner left")

    def test_models_in_the_cards_memory_are_unloaded_when_the_owner_comes(self):
        self.card(3)
        self.options(owner_idle_seconds=3600)
        self.pair_node()
        self.run_node()
        self.wait_for_heartbeats(1)
        # A job ran: the model stays in memory for the server's keep-alive.
        job = self.coordinator.enqueue(prompt="Hello")["job_id"]
        self.wait_for(lambda: any(c["body"]["job_id"] == job
                                  for c in self.coordinator.completions()), 30, "the job completed")
        self.card(95)
        self.wait_for_log("owner_pause: owner_gpu NVIDIA GeForce RTX 4070 at 95 %", 40)

        def unloaded():
            return [r["body"]["model"] for r in self.models.requests()
                    if r["path"] == "/api/generate" and r["body"].get("keep_alive") == 0]
        self.assertEqual(self.wait_for(unloaded, 20, "the unload request"), ["qwen3:4b-instruct"])
        self.wait_for_log("owner_models_unloaded: 1")

    def test_an_owner_program_pauses_the_node_while_it_runs(self):
        self.card(3)
        game = self.work / "Tarvo-Test-Game"
        shutil.copy("/bin/sleep", game)
        self.options(owner_programs=["tarvo-test-game.exe"], owner_idle_seconds=5)
        self.pair_node()
        self.run_node()
        self.wait_for_heartbeats(1)
        running = subprocess.Popen([str(game), "300"])
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        self.wait_for_log("owner_pause: owner_program Tarvo-Test-Game", 40)
        self.assertEqual(self.paused(), "owner_program")
        running.kill()
        self.wait_for_log("owner_resume: idle for", 50)

    def test_a_dedicated_machine_keeps_claiming_but_keeps_the_owners_hours(self):
        self.card(95)
        now = time.localtime()
        # Hours that began an hour from now and end just now: it is outside
        # them, and they cross midnight unless it is just after 23:00.
        start = (now.tm_hour + 1) % 24
        hours = f"{start:02d}:{now.tm_min:02d}-{now.tm_hour:02d}:{now.tm_min:02d}"
        self.options(yield_to_owner=False)
        self.pair_node()
        self.run_node()
        self.wait_for_heartbeats(1)
        before = self.claims()
        self.wait_for(lambda: self.claims() >= before + 2, 10, "claims beside a busy card")
        self.assertNotIn("owner_pause", self.log())

        self.options(yield_to_owner=False, work_hours=hours)
        self.wait_for_log("owner_pause: outside_work_hours " + hours, 25)
        self.assertEqual(self.paused(), "outside_work_hours")
        self.assert_no_claims_for(3.5)
        self.options(yield_to_owner=False)
        self.wait_for_log("owner_resume: within work hours", 25)


if __name__ == "__main__":
    unittest.main()
