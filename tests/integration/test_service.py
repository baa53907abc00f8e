"""The real service under the simulated service manager."""
import http.server
import json
import re
import threading
import unittest

from support import SERVICE, AgentTestCase

HEARTBEAT_KEYS = ["schema", "version", "mode", "time_utc", "computer", "install_id", "logical_cpu",
                  "ollama", "gpu", "remote_enrolled", "jobs_enabled", "wallet_provider",
                  "wallet_status", "paused"]


class ServiceLifecycle(AgentTestCase):
    def test_start_heartbeat_status_stop_restart(self):
        self.shim("nvidia-smi.exe", stdout="  NVIDIA RTX A4000, 16376, 300, 7\r\n")
        self.install_service()
        self.start_service()

        beat = self.wait_for(self.heartbeat, 10, "the first heartbeat")
        self.assertEqual(list(beat), HEARTBEAT_KEYS)
        self.assertEqual(beat["schema"], "1.3")
        self.assertEqual(beat["version"], "2.4.62")
        self.assertEqual(beat["mode"], "managed_agent")
        self.assertRegex(beat["time_utc"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(beat["computer"], "TEST-PC")
        self.assertRegex(beat["install_id"], r"^[0-9a-f]{24}$")
        self.assertGreaterEqual(beat["logical_cpu"], 1)
        self.assertEqual(beat["gpu"], "NVIDIA RTX A4000, 16376, 300, 7")
        self.assertFalse(beat["remote_enrolled"])
        self.assertFalse(beat["jobs_enabled"])
        self.assertEqual(beat["wallet_provider"], "Tarvo Wallet")
        self.assertEqual(beat["wallet_status"], "not_linked")
        self.assertEqual(beat["paused"], "")  # the card at 7 % is nobody's
        self.wait_for(lambda: self.service_state() == 4, 10, "RUNNING reported")
        self.assertFalse((self.state / "heartbeat.json.tmp").exists())

        status = self.run_agent("--status")
        self.assertEqual(status.returncode, 0)
        self.assertIn("Tarvo Node - Status\nService: TarvoRealNodeV13\nStatus: Running\n\n"
                      "Last heartbeat (UTC): ", status.stderr)
        self.assertIn("GPU: NVIDIA RTX A4000, 16376, 300, 7", status.stderr)

        self.stop_service()
        self.wait_for(lambda: "node_agent_stop" in self.log(), 10, "node_agent_stop")
        self.wait_for(lambda: self.service_state() == 1, 10, "STOPPED reported")
        lines = self.log().splitlines()
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ node_agent_start$")
        self.assertRegex(lines[-1], r"Z node_agent_stop$")

        (self.state / "heartbeat.json").unlink()
        self.start_service()
        again = self.wait_for(self.heartbeat, 10, "the heartbeat after a restart")
        self.assertEqual(again["install_id"], beat["install_id"])
        self.stop_service()

    def test_second_stop_request_is_harmless(self):
        self.install_service()
        self.start_service()
        self.wait_for(lambda: self.service_state() == 4, 10, "RUNNING reported")
        pid = json.loads((self.registry / f"{SERVICE.lower()}.json").read_text())["pid"]
        import os
        import signal
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGINT)
        self.wait_for(lambda: self.service_state() == 1, 10, "STOPPED reported")
        self.assertEqual(self.log().count("node_agent_stop"), 1)

    def test_unwritable_heartbeat_is_logged_and_the_service_keeps_running(self):
        (self.state / "heartbeat.json.tmp").mkdir(parents=True)
        self.install_service()
        self.start_service()
        self.wait_for(lambda: "heartbeat_write_error" in self.log(), 10, "heartbeat_write_error")
        self.wait_for(lambda: self.service_state() == 4, 10, "RUNNING reported")
        self.stop_service()


class _Tags(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the standard library's name)
        body = json.dumps({"models": []}).encode()
        self.send_response(200 if self.path == "/api/tags" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class OllamaProbe(AgentTestCase):
    def test_heartbeat_says_ready_when_the_model_server_answers(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 11434), _Tags)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.install_service()
        self.start_service()
        beat = self.wait_for(self.heartbeat, 10, "the first heartbeat")
        self.assertEqual(beat["ollama"], "ready")
        self.stop_service()


if __name__ == "__main__":
    unittest.main()
