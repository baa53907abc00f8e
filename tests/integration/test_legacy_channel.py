"""The real service on the legacy invitation channel: a node with an
administrator-issued invitation and no coordinator identity reports to the
sandbox bridge and claims, runs and completes its jobs. The bridge listens
on 8443 under bridge.sandbox.ts.net, which nss_wrapper resolves to loopback
for the processes under test only."""
import json
import os
import sys
import time
import unittest

from support import REPO, AgentTestCase

sys.path.insert(0, str(REPO / "tools" / "sandbox"))
import bridge  # noqa: E402
import make_test_ca  # noqa: E402
import model_server  # noqa: E402
import nss_hosts  # noqa: E402

CERTS = REPO / "build" / "test-ca"  # the CA that the test build trusts
TOKEN = "legacy-node-token-" + "k" * 30
MODEL = "qwen3:4b-instruct"
SMALL = "qwen3.5:2b-q4_K_M"
GPU = "NVIDIA RTX A4000, 16376, 300, 7"


class LegacyChannel(AgentTestCase):
    def setUp(self):
        super().setUp()
        try:
            self.env.update(nss_hosts.environment(self.work))
        except nss_hosts.Unavailable as exc:
            raise unittest.SkipTest(str(exc))
        # A sanitizer build must tolerate the preloaded resolver library.
        self.env["ASAN_OPTIONS"] = ":".join(
            filter(None, [self.env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        self.bridge = bridge.start(CERTS, port=8443)
        self.addCleanup(self.bridge.close)
        self.bridge.register(TOKEN)
        # Long generations must not outlive their lease in this test.
        self.bridge.settings(lease_seconds=600)
        self.models = model_server.start(port=11434, models=[MODEL, SMALL])
        self.addCleanup(self.models.close)
        self.shim("nvidia-smi.exe", stdout=f"  {GPU}\r\n")
        self.config = self.root / "config"
        self.config.mkdir(parents=True)
        self.write_invitation()
        self.started = False

    def write_invitation(self, **changes):
        record = {"enabled": True, "enable_jobs": True, "node_id": "tarvo-node-003",
                  "bridge_url": f"https://{make_test_ca.BRIDGE_HOST}:8443", "node_token": TOKEN}
        record.update(changes)
        (self.config / "node.json").write_text(json.dumps(record))

    def cycle(self):
        """Starts the service, or restarts it: every start runs one cycle at
        once instead of after the 15-second tick. Returns the heartbeat."""
        before = len(self.bridge.heartbeats())
        if self.started:
            self.stop_service()
        else:
            self.install_service()
            self.started = True
        self.start_service()
        self.wait_for(lambda: len(self.bridge.heartbeats()) > before, 20, "a bridge heartbeat")
        return self.bridge.heartbeats()[-1]

    def wait_for_log(self, text, seconds=30):
        return self.wait_for(lambda: text in self.log(), seconds, repr(text) + " in the agent log")

    def tearDown(self):
        self.assertNotIn(TOKEN, self.log(), "the node token never reaches the agent log")

    def test_heartbeat_and_a_job_from_claim_to_completion(self):
        self.bridge.settings(heartbeat_no_content=True)  # 204 counts as accepted
        # The job id is the job's "id" when "job_id" is empty, the lease the
        # top-level one; an empty prompt is run; a long answer is cut.
        self.bridge.enqueue(id="legacy-1", job_id="", lease_at="top", prompt="", model=MODEL,
                            data_class="public", max_output_tokens=5000)
        answer = "\u0e01" * 6666 + "xy"  # 20,000 bytes; the cut splits a Thai letter
        self.models.control(script={"model": MODEL, "generate": {"response": answer,
                                                                 "eval_count": 42}})
        beat = self.cycle()
        body = beat["body"]
        self.assertEqual(body["models"], [SMALL, MODEL])
        self.assertEqual((body["model"], body["accepting"], body["capacity"]),
                         (MODEL, True, 1))
        self.assertEqual((body["gpu"], body["vram_mb"], body["video_capable"]),
                         (GPU, 16376, True))
        self.wait_for_log("remote_heartbeat_accepted")

        self.wait_for_log("job_completed_confirmed")
        done = self.bridge.completions()
        self.assertEqual(len(done), 1)
        sent = json.loads(done[0]["raw_bytes"])
        self.assertEqual(sent["job_id"], "legacy-1")
        self.assertTrue(done[0]["accepted"], done[0])  # the bridge checked the lease
        self.assertEqual(sent["lease_id"], self.bridge.jobs()[0]["lease_id"])
        self.assertEqual(sent["status"], "completed")
        self.assertEqual(sent["output_tokens"], 42)
        self.assertEqual(sent["result"], "\u0e01" * 5333 + "\ufffd")
        generate = [r for r in self.models.requests() if r["path"] == "/api/generate"][-1]
        self.assertEqual(generate["body"]["prompt"], "")
        self.assertEqual(generate["body"]["options"]["num_predict"], 4096)
        self.assertFalse(generate["body"]["stream"])

        local = self.wait_for(lambda: (self.heartbeat() or {}).get("remote_enrolled") and
                              self.heartbeat(), 20, "the local heartbeat")
        self.assertTrue(local["jobs_enabled"])

        # A prompt over 4,000 bytes is refused and never reaches the model.
        generations = len([r for r in self.models.requests() if r["path"] == "/api/generate"])
        self.bridge.enqueue(prompt="p" * 4001, model=MODEL, data_class="public")
        self.cycle()
        self.wait_for_log("claim_refused_not_public_or_model_mismatch")
        self.assertEqual(len([r for r in self.models.requests()
                              if r["path"] == "/api/generate"]), generations)
        self.assertEqual(len(self.bridge.completions()), 1)

    def test_each_failure_is_one_log_line_and_the_next_cycle_goes_on(self):
        def job():
            self.bridge.enqueue(prompt="hello", model=MODEL, data_class="public")

        self.bridge.fault("heartbeat", status=500, times=1)
        self.cycle()
        self.wait_for_log("remote_heartbeat_failed: HTTP 500")

        self.bridge.fault("claim", status=503, times=1)
        self.cycle()
        self.wait_for_log("claim_failed: HTTP 503")

        job()
        self.models.control(script={"model": MODEL, "generate": {"status": 500}})
        self.cycle()
        self.wait_for_log("inference_http_failure")

        job()
        self.models.control(script={"model": MODEL, "generate": {"status": None,
                                                                 "response": " \n "}})
        self.cycle()
        self.wait_for_log("inference_empty")

        job()
        self.models.control(script={"model": MODEL, "generate": {"response": "fine"}})
        self.bridge.fault("complete", status=500, times=1)
        self.cycle()
        self.wait_for_log("completion_failed: HTTP 500")

        # The model server goes away while it generates.
        job()
        self.models.control(script={"model": MODEL, "generate": {"latency": 30}})
        self.cycle()
        self.wait_for(lambda: any(r["path"] == "/api/generate" and r["body"]["prompt"] == "hello"
                                  for r in self.models.requests()[-3:]), 20, "the generation")
        self.models.close()
        self.wait_for_log("inference_error")

        log = self.log()
        for key in ("remote_heartbeat_failed: ", "claim_failed: ", "inference_http_failure",
                    "inference_empty", "completion_failed: ", "inference_error"):
            self.assertEqual(log.count(key), 1, key)

    def test_a_disabled_or_invalid_invitation_sends_nothing(self):
        for what, changes in [("disabled", {"enabled": False}),
                              ("insecure bridge", {"bridge_url": "http://127.0.0.1:8443"}),
                              ("short token", {"node_token": "short"})]:
            with self.subTest(what):
                self.write_invitation(**changes)
                if self.started:
                    self.stop_service()
                else:
                    self.install_service()
                    self.started = True
                self.start_service()
                local = self.wait_for(self.heartbeat, 20, "the local heartbeat")
                time.sleep(1)
                self.assertEqual(self.bridge.requests(), [])
                self.assertFalse(local["remote_enrolled"])
                (self.state / "heartbeat.json").unlink()

    def test_without_jobs_enabled_only_the_heartbeat_is_sent(self):
        self.write_invitation(enable_jobs=False)
        self.bridge.enqueue(prompt="hello", model=MODEL, data_class="public")
        self.assertFalse(self.cycle()["body"]["accepting"])
        self.wait_for_log("remote_heartbeat_accepted")
        time.sleep(1)
        self.assertEqual([r["path"] for r in self.bridge.requests()],
                         ["/v1/nodes/tarvo-node-003/heartbeat"])

    def test_an_identity_file_switches_the_node_to_the_coordinator(self):
        self.cycle()
        self.wait_for_log("remote_heartbeat_accepted")
        (self.config / "cloud.json.new").write_text("{}")
        beats = len(self.bridge.heartbeats())
        self.stop_service()
        self.start_service()
        self.wait_for(lambda: (self.state / "heartbeat.json").exists(), 20, "a local heartbeat")
        time.sleep(2)
        self.assertEqual(len(self.bridge.heartbeats()), beats)
        self.assertFalse(self.heartbeat()["remote_enrolled"])


if __name__ == "__main__":
    unittest.main()
