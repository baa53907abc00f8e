"""Run modes of the one executable and the installer's entry guards."""
import os
import socket
import unittest

from support import AgentTestCase


def listen(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(8)
    return sock


class RunModes(AgentTestCase):
    def test_status_in_any_letter_case(self):
        for flag in ("--status", "--STATUS", "--StAtUs"):
            result = self.run_agent(flag, "ignored")
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, "Tarvo Node - Status\nTarvo Node Service is NOT installed.\n\n")

    def test_setup_ui_without_a_folder(self):
        result = self.run_agent("--setup-ui")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "Tarvo Node\nSetup UI state path is missing.\n\n")

    def test_setup_ui_in_any_letter_case_runs_the_window(self):
        # Without a terminal the window ends once the session is ready.
        (self.work / "setup-status.json").write_text(
            '{"stage": 9, "phase": "ready", "message": "READY: done", "history": []}')
        result = self.run_agent("--SETUP-UI", str(self.work))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "")
        self.assertIn("Stage 9/9 (ready): READY: done", result.stdout)
        self.assertTrue((self.work / "setup-ui.ready").exists())

    @unittest.skipUnless(os.geteuid() == 0, "the installer path runs in-process only when elevated")
    def test_no_argument_and_unknown_argument_take_the_installer_path(self):
        for args in ((), ("--bogus",), ("--install",)):
            result = self.run_agent(*args)
            self.assertEqual(result.returncode, 0)
            self.assertIn("not available in this build", result.stderr, args)
        self.assertFalse(self.root.exists())


class ControlPlaneGuard(AgentTestCase):
    def test_a_local_control_plane_blocks_installation(self):
        cases = [((8794,), 8794), ((8794, 8788), 8788), ((8795,), 8795)]
        for ports, reported in cases:
            sockets = [listen(port) for port in ports]
            try:
                for args in ((), ("--whatever",)):
                    result = self.run_agent(*args)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(
                        result.stderr,
                        "Tarvo Node - Installation blocked\nControl Plane / Dashboard detected on "
                        f"localhost:{reported}. Installation blocked\n\n")
            finally:
                for sock in sockets:
                    sock.close()
        self.assertFalse(self.root.exists())


if __name__ == "__main__":
    unittest.main()
