"""The real service against the sandbox coordinator and model server: the
pairing check, the heartbeat body, wallet persistence, job claims, every
rule that drops a job, and a coordinator that misbehaves."""
import time
import unittest

from cloud_support import MODEL, CloudTestCase

SMALL = "qwen3.5:2b-q4_K_M"  # the other model every node may serve


class Heartbeat(CloudTestCase):
    def test_an_active_node_reports_its_models_and_accepts_jobs(self):
        self.shim("nvidia-smi.exe", stdout="NVIDIA GeForce RTX 4070, 12282, 512, 3\n")
        self.pair_node()
        self.run_node()
        body = self.wait_for_heartbeats(1)["body"]
        self.assertEqual(body["models"], [MODEL])
        self.assertEqual(body["model_inventory"][0]["name"], MODEL)
        self.assertTrue(body["accepting"])
        self.assertGreater(body["logical_cpu"], 0)
        self.assertEqual(body["gpu"], "NVIDIA GeForce RTX 4070, 12282, 512, 3")
        self.assertEqual((body["vram_mb"], body["video_capable"]), (12282, True))
        self.assertGreater(body["ram_total_mb"], 0)
        self.wait_for_log("cloud_heartbeat_acknowledged")
        local = self.wait_for(lambda: (self.heartbeat() or {}).get("remote_enrolled") and
                              self.heartbeat(), 20, "the enrolled local heartbeat")
        self.assertTrue(local["jobs_enabled"])
        self.assertEqual(local["wallet_status"], "linked")
        # Nothing changed, so nothing was saved.
        self.assertFalse((self.config / "cloud.json.backup").exists())

    def test_without_a_ready_model_the_lists_are_empty_and_no_job_is_claimed(self):
        self.models.control(models={"set": []})
        self.pair_node()
        self.run_node()
        body = self.wait_for_heartbeats(1)["body"]
        self.assertEqual((body["models"], body["model_inventory"], body["accepting"]),
                         ([], [], False))
        time.sleep(3.5)  # two claim-poll ticks
        self.assertEqual(self.node_requests("claim"), [])
        self.assertFalse(self.heartbeat()["jobs_enabled"])

    def test_a_status_answer_naming_another_node_lowers_the_flags_and_sends_nothing(self):
        self.pair_node()
        self.coordinator.fault("pair/status", body={
            "ok": True, "state": "active", "node_id": "tarvo-node-" + "0" * 24,
            "wallet_state": "linked", "jobs_enabled": True})
        self.run_node()
        self.wait_for_log("cloud_pair_status_not_active_or_mismatched")
        time.sleep(2)
        self.assertEqual(self.node_requests("heartbeat"), [])
        self.assertEqual(self.node_requests("claim"), [])
        self.assertFalse(self.wait_for(self.heartbeat, 10, "local heartbeat")["remote_enrolled"])

    def test_the_wallet_state_is_saved_only_when_it_changes(self):
        self.pair_node()
        self.coordinator.control("wallet", node_id=self.node_id, state="pending_wallet")
        self.run_node()
        self.wait_for_log("cloud_heartbeat_acknowledged")
        saved = self.identity()
        self.assertEqual((saved["approved"], saved["wallet_state"]), (True, "pending_wallet"))
        backup = (self.config / "cloud.json.backup").read_text()
        self.assertIn('"wallet_state": "linked"', backup)
        self.assertNotIn("cloud_state_persist_failed", self.log())

    def test_an_identity_that_fails_validation_is_reported_and_not_used(self):
        self.pair_node()
        (self.config / "cloud.json").write_text('{"node_id": "tarvo-node-x", "token": "short"}')
        self.run_node()
        self.wait_for_log("cloud_config_invalid_or_unreadable")
        self.assertEqual(self.node_requests("pair/status"), [])


class Jobs(CloudTestCase):
    def generate_bodies(self):
        return [r["body"] for r in self.models.requests() if r["path"] == "/api/generate"]

    def wait_for_job(self, job_id, seconds=30):
        def done():
            return any(c["body"]["job_id"] == job_id for c in self.coordinator.completions())
        self.wait_for(done, seconds, f"completion of {job_id}")

    def test_jobs_are_claimed_run_and_completed(self):
        self.pair_node()
        jobs = [self.coordinator.enqueue(prompt=f"job {i}")["job_id"] for i in range(3)]
        self.models.control(script={"model": MODEL, "generate": {"response": " two words \n",
                                                                "eval_count": 2}})
        self.run_node()
        self.wait_for_job(jobs[-1])
        completions = self.coordinator.completions()
        self.assertEqual([c["body"]["job_id"] for c in completions], jobs)
        first = completions[0]["body"]
        self.assertEqual(first["result"], " two words \n")  # exactly as generated
        self.assertEqual(first["output_tokens"], 2)
        self.assertGreater(first["duration_ns"], 0)
        self.assertTrue(all(c["accepted"] for c in completions))
        # The coordinator stores a completion before its answer reaches the
        # node, which logs the acknowledgement only then.
        self.wait_for(lambda: self.log().count("cloud_job_completion_acknowledged") >= 3, 5,
                      "three acknowledged completions in the agent log")
        self.assertEqual(self.log().count("cloud_job_completion_acknowledged"), 3)

    def test_a_finished_job_whose_completion_gets_no_answer_is_sent_again(self):
        # One running service meets each fault at a job's completion in turn.
        # The transport itself may send a request once more on a fresh
        # connection when a kept one died before any answer, so the
        # coordinator may see more sends than the node's tries.
        self.pair_node()
        self.run_node()
        self.wait_for_heartbeats(1)

        def sends_of(job):
            return [r["body"] for r in self.node_requests("complete")
                    if r["body"]["job_id"] == job]

        def same_ids(job):
            self.assertEqual(len({(b["job_id"], b["lease_id"]) for b in sends_of(job)}), 1)

        with self.subTest("connections dropped twice, then an answer: delivered"):
            self.coordinator.fault("complete", drop=True, times=2)
            job = self.coordinator.enqueue(prompt="dropped twice")["job_id"]
            self.wait_for_job(job, 60)
            self.wait_for_log(f"cloud_job_completion_answered_after_tries: {job} ")
            self.assertGreaterEqual(len(sends_of(job)), 3)
            same_ids(job)

        with self.subTest("an answer of any status ends the tries"):
            self.coordinator.fault("complete", status=500, times=1)
            job = self.coordinator.enqueue(prompt="refused once")["job_id"]
            self.wait_for(lambda: sends_of(job), 30, f"the completion of {job}")
            time.sleep(5)  # past the pause before a second try
            self.assertEqual(len(sends_of(job)), 1)

        with self.subTest("never an answer: three tries, then said"):
            fault = self.coordinator.fault("complete", drop=True)
            self.addCleanup(self.coordinator.control, "faults/clear", id=fault["id"])
            job = self.coordinator.enqueue(prompt="never answered")["job_id"]
            self.wait_for_log(f"cloud_job_completion_undelivered: {job} after 3 tries", 70)
            self.assertIn(len(sends_of(job)), range(3, 7))
            same_ids(job)

    def test_every_rule_that_drops_a_job(self):
        self.models.control(models={"add": [SMALL]}, script=[
            {"model": SMALL, "generate": {"response": "x" * 16001}},
            {"model": MODEL, "generate": {"response": "y" * 16000}}])
        self.pair_node()
        enqueue = self.coordinator.enqueue
        dropped = [
            enqueue(data_class="Public")["job_id"],
            enqueue(prompt="p" * 4001)["job_id"],
            enqueue(prompt="")["job_id"],
            enqueue(model="llama3:8b")["job_id"],
            enqueue(model=SMALL, prompt="too long an answer")["job_id"],
        ]
        kept = [
            enqueue(prompt="q" * 4000, max_output_tokens=0)["job_id"],
            enqueue(prompt="budget 5000", max_output_tokens=5000)["job_id"],
            enqueue(prompt="budget 1", max_output_tokens=1)["job_id"],
            enqueue(prompt="budget absent", max_output_tokens=None)["job_id"],
        ]
        self.run_node()
        self.wait_for_job(kept[-1], 60)
        completed = {c["body"]["job_id"] for c in self.coordinator.completions()}
        self.assertEqual(completed, set(kept))
        self.assertEqual(len(self.coordinator.completions()[0]["body"]["result"]), 16000)
        budgets = {b["prompt"][:13]: b["options"]["num_predict"] for b in self.generate_bodies()}
        self.assertEqual(budgets["q" * 13], 256)
        self.assertEqual(budgets["budget 5000"], 4096)
        self.assertEqual(budgets["budget 1"], 1)
        self.assertEqual(budgets["budget absent"], 256)
        # Only the over-long answer reached the model server among the dropped.
        self.assertEqual(sum(1 for b in self.generate_bodies() if b["model"] == SMALL), 1)
        leased = {j["job_id"] for j in self.coordinator.query("jobs", state="leased")}
        self.assertEqual(leased, set(dropped))

    def test_a_model_that_is_allowed_but_absent_is_not_run(self):
        self.pair_node()
        absent = self.coordinator.enqueue(model=SMALL)["job_id"]
        marker = self.coordinator.enqueue()["job_id"]
        self.run_node()
        self.wait_for_job(marker)
        self.assertEqual([c["body"]["job_id"] for c in self.coordinator.completions()], [marker])
        self.assertNotIn(absent, [b.get("model") for b in self.generate_bodies()])


class MisbehavingCoordinator(CloudTestCase):
    def test_pair_status_faults_each_lower_the_flags_with_their_own_line(self):
        self.pair_node()
        cases = [
            ({"redirect": "https://127.0.0.1:18443/elsewhere"}, "cloud_pair_status_request_failed"),
            ({"status": 500}, "cloud_pair_status_http_500"),
            ({"oversize": 1048576}, "cloud_pair_status_not_active_or_mismatched"),
        ]
        self.install_service()
        for fault, line in cases:
            with self.subTest(line=line):
                self.coordinator.control("faults/clear")
                self.coordinator.fault("pair/status", **fault)
                self.start_service()
                self.wait_for_log(line)
                self.stop_service()
                self.assertEqual(self.node_requests("heartbeat"), [])
        # The redirect's target was never asked.
        self.assertEqual(self.coordinator.requests(path="/elsewhere"), [])

    def test_claim_failures_are_logged_once_a_minute(self):
        self.pair_node()
        self.coordinator.fault("claim", status=503)
        self.run_node()
        self.wait_for(lambda: len(self.node_requests("claim")) >= 3, 20, "three claims")
        self.assertEqual(self.log().count("cloud_claim_http_503"), 1)

    def test_a_hung_claim_holds_one_request_until_its_time_out(self):
        self.pair_node()
        self.coordinator.fault("claim", hang=True, times=1)
        job = self.coordinator.enqueue()["job_id"]
        self.run_node()
        self.wait_for(lambda: self.node_requests("claim"), 20, "the first claim")
        time.sleep(5)
        # The poller skips its ticks while the job task waits: no pile-up.
        self.assertEqual(len(self.node_requests("claim")), 1)
        self.wait_for_log("cloud_claim_request_failed", 15)
        self.wait_for(lambda: self.coordinator.completions(), 20, "the job after the hang")
        self.assertEqual(self.coordinator.completions()[0]["body"]["job_id"], job)

    def test_a_refused_heartbeat_is_logged_and_jobs_go_on(self):
        self.pair_node()
        self.coordinator.fault("heartbeat", body={"ok": False})
        job = self.coordinator.enqueue()["job_id"]
        self.run_node()
        self.wait_for_log("cloud_heartbeat_response_invalid")
        self.wait_for(lambda: self.coordinator.completions(), 20, "a completion")
        self.assertEqual(self.coordinator.completions()[0]["body"]["job_id"], job)


if __name__ == "__main__":
    unittest.main()
