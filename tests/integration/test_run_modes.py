"""Run modes of the one executable and the installer's entry guards."""
import os
import subprocess
import shutil
import signal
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
        state = self.root / "state"
        for args in ((), ("--bogus",), ("--install",)):
            with self.subTest(args=args):
                shutil.rmtree(self.root, ignore_errors=True)  # no prompt of an earlier run
                # Files, not pipes: the window the installer starts shares them
                # and outlives it.
                errors = open(self.work / "installer.err", "w+")
                self.addCleanup(errors.close)
                installer = subprocess.Popen([self.binary, *args], env=self.env,
                                             stdout=subprocess.DEVNULL, stderr=errors,
                                             stdin=subprocess.DEVNULL, start_new_session=True)
                try:
                    # The installer opens the setup window and asks for the
                    # owner's e-mail; closing the window ends it.
                    self.wait_for(lambda: "กรุณากรอกอีเมล" in
                                  ((state / "setup-status.json").read_text()
                                   if (state / "setup-status.json").exists() else ""),
                                  20, "the e-mail prompt")
                    (state / "setup-closed.request").write_text("2026-12-15T10:00:00Z")
                    installer.wait(timeout=30)
                    errors.seek(0)
                    err = errors.read()
                finally:
                    os.killpg(installer.pid, signal.SIGKILL)
                    installer.wait()
                self.assertEqual(installer.returncode, 0)
                self.assertIn("Tarvo Node - Installation stopped\nsetup window was closed before "
                              "an owner email was supplied", err, args)
                self.assertFalse((self.root / "config").exists())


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
