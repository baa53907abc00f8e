"""The setup window's console stand-in ("--setup-ui DIR"), driven as the owner
would drive it from a terminal, and watched without one."""
import json
import os
import pty
import re
import select
import subprocess
import termios
import time
import unittest

from support import AgentTestCase

STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def status(stage, phase, message, history):
    return {"updated_utc": "2026-12-14T09:37:34Z", "message": message, "node_id": "",
            "masked_email": "", "wallet_state": "", "stage": stage, "phase": phase,
            "history": history}


class ConsoleWindowCase(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.session = self.state
        self.session.mkdir(parents=True)
        self.env["LANG"] = "C"
        self.env.pop("LC_ALL", None)

    def request(self, name):
        path = self.session / f"{name}.request"
        return path.read_text() if path.exists() else None

    def publish(self, document):
        scratch = self.session / "setup-status.json.new"
        scratch.write_text(json.dumps(document, indent=2))
        os.replace(scratch, self.session / "setup-status.json")


class OnATerminal(ConsoleWindowCase):
    def setUp(self):
        super().setUp()
        self.prepare()
        master, slave = pty.openpty()
        # No echo, so that what the window prints is never confused with
        # what the owner typed.
        attributes = termios.tcgetattr(slave)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.window = subprocess.Popen([self.binary, "--setup-ui", str(self.session)],
                                       stdin=slave, stdout=slave, stderr=slave, env=self.env,
                                       start_new_session=True)
        os.close(slave)
        self.master = master
        self.output = ""
        self.seen = 0
        self.addCleanup(os.close, master)
        self.addCleanup(self.end_window)
        self.expect("Type the owner's e-mail address")
        self.wait_for(lambda: (self.session / "setup-ui.ready").exists(), 5, "the ready marker")

    def prepare(self):
        """What a test needs in place before the window starts."""

    def end_window(self):
        if self.window.poll() is None:
            self.window.kill()
        self.window.wait()

    def read(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            try:
                self.output += os.read(self.master, 65536).decode("utf-8", "replace")
            except OSError:  # the window has gone
                time.sleep(seconds)

    def expect(self, text, seconds=10):
        """Waits for text after what earlier expectations matched; returns
        the output from there up to the end of the match."""
        end = time.time() + seconds
        while True:
            found = self.output.find(text, self.seen)
            if found >= 0:
                passed = self.output[self.seen:found + len(text)]
                self.seen = found + len(text)
                return passed
            if time.time() > end:
                self.fail(f"{text!r} not shown; the window printed:\n{self.output[self.seen:]}")
            self.read(0.1)

    def type(self, line):
        os.write(self.master, (line + "\n").encode())

    def closed(self):
        return self.window.wait(timeout=10)


class OwnerInput(OnATerminal):
    def test_an_address_is_checked_then_sent_after_its_language(self):
        self.assertTrue(STAMP.fullmatch((self.session / "setup-ui.ready").read_text()))
        for typed in ("owner@@example.com", "owner@example..com", "@example.com", "owner@"):
            self.type(typed)
            self.expect("not a valid e-mail address")
        self.assertIsNone(self.request("owner-email"))
        self.assertIsNone(self.request("setup-language"))

        self.type("  Owner@Example.COM  ")
        self.expect("Starting the installation for owner@example.com")
        self.assertEqual(self.request("setup-language"), "en")
        self.assertEqual(self.request("owner-email"), "owner@example.com")
        language = (self.session / "setup-language.request").stat().st_mtime_ns
        owner = (self.session / "owner-email.request").stat().st_mtime_ns
        self.assertLessEqual(language, owner)
        self.assertEqual(sorted(p.name for p in self.session.glob("*.new")), [])

    def test_no_address_without_its_language_request(self):
        (self.session / "setup-language.request.new").mkdir()
        self.type("owner@example.com")
        self.expect("could not be passed to the installer")
        self.assertIsNone(self.request("owner-email"))
        self.assertIsNone(self.request("setup-language"))

    def test_codes_languages_resend_and_refresh(self):
        self.type("lang ar")
        self.expect("Language: ar")
        self.assertEqual(self.request("setup-language"), "ar")
        self.type("lang xx")
        self.expect("Unknown language")
        self.assertEqual(self.request("setup-language"), "ar")

        for typed in ("12345", "1234567", "１２３４５６"):
            self.type(typed)
            self.expect("exactly six digits")
        self.assertIsNone(self.request("verify-otp"))
        self.type("  654321 ")
        self.expect("Code sent")
        self.assertEqual(self.request("verify-otp"), "654321")

        for command, name in (("resend", "resend-email"), ("REFRESH", "refresh")):
            self.type(command)
            self.wait_for(lambda: self.request(name), 5, name)
            self.assertTrue(STAMP.fullmatch(self.request(name)), self.request(name))

        self.type("close")
        self.assertEqual(self.closed(), 0)
        self.assertTrue(STAMP.fullmatch(self.request("setup-closed") or ""))

class Wallet(OnATerminal):
    def prepare(self):
        self.opened = self.work / "opened.txt"
        shim = self.work / "bin" / "xdg-open"
        shim.parent.mkdir()
        shim.write_text(f"#!/bin/sh\necho \"$@\" > '{self.opened}'\n")
        shim.chmod(0o755)
        self.env["PATH"] = f"{shim.parent}{os.pathsep}{self.env['PATH']}"

    def test_wallet_opens_the_coordinators_wallet_page(self):
        self.type("wallet")
        url = re.search(r"Opening (\S+)", self.expect("/tarvo/wallet")).group(1)
        self.assertTrue(url.startswith("https://") and url.endswith("/tarvo/wallet"), url)
        self.wait_for(self.opened.exists, 5, "the browser")
        self.assertEqual(self.opened.read_text().strip(), url)


class StatusOnATerminal(OnATerminal):
    def test_each_new_status_and_its_new_history_lines_are_shown(self):
        self.publish(status(4, "running", "STEP 4/9: hello",
                            ["09:00:00  first line", "09:00:01  STEP 4/9: hello"]))
        shown = self.expect("  09:00:01  STEP 4/9: hello")
        self.assertIn("Stage 4/9 (running): STEP 4/9: hello", shown)
        self.assertIn("  09:00:00  first line", shown)
        shown = self.expect("  [ ] Installation and registration complete")
        self.assertIn("Current status: Connecting to Tarvo Coordinator...", shown)
        # The terminal ends each line with CR LF.
        self.assertIn("  [x] Starting Node Agent service...\r\n"
                      "  [>] Connecting to Tarvo Coordinator...\r\n"
                      "  [ ] Confirmation email sent", shown)

        self.publish(status(6, "error", "OTP_NOT_ACCEPTED: invalid OTP input",
                            ["09:00:00  first line", "09:00:01  STEP 4/9: hello",
                             "09:00:02  OTP_NOT_ACCEPTED: invalid OTP input"]))
        shown = self.expect("  09:00:02  OTP_NOT_ACCEPTED: invalid OTP input")
        self.assertIn("Stage 6/9 (error): OTP_NOT_ACCEPTED: invalid OTP input", shown)
        self.assertNotIn("first line", shown)

        shown = self.expect("  [!] Waiting for email confirmation")
        self.assertIn("Tarvo Node Agent — Action required", shown)
        self.assertIn("Installation needs attention.", shown)

        # Text from outside never drives the terminal.
        self.publish(status(6, "error", "SUBSTAGE_FAILED: x: \x1b[2Jcleared", []))
        shown = self.expect("cleared")
        self.assertIn("SUBSTAGE_FAILED: x: \\x1b[2Jcleared", shown)
        self.assertNotIn("\x1b", shown)

        # A damaged document is not shown; the next whole one is.
        (self.session / "setup-status.json").write_text('{"stage": 7, "message": "broken')
        self.publish(status(9, "ready", "READY: done", ["09:00:03  READY: done"]))
        shown = self.expect("The node is ready")
        self.assertNotIn("broken", shown)
        self.assertIn("Stage 9/9 (ready): READY: done", shown)

        # Ready: closing asks nothing of the installer.
        self.type("close")
        self.assertEqual(self.closed(), 0)
        self.assertIsNone(self.request("setup-closed"))


class LanguageOnATerminal(OnATerminal):
    def test_the_status_is_shown_again_in_the_chosen_language(self):
        document = status(6, "waiting", "WAITING_EMAIL_CONFIRMATION", [])
        document["masked_email"] = "o***@example.com"
        self.publish(document)
        shown = self.expect("  [>] Waiting for email confirmation — link is valid for 24 hours")
        self.assertIn("  [x] Confirmation link sent to o***@example.com", shown)
        self.type("lang th")
        shown = self.expect("  [ ] ติดตั้งและลงทะเบียนสำเร็จ")
        self.assertIn("สถานะปัจจุบัน: กำลังรอการยืนยันอีเมล — ลิงก์ใช้ได้ 24 ชั่วโมง", shown)
        self.assertIn("  [x] ส่งลิงก์ยืนยันไปที่ o***@example.com แล้ว", shown)
        self.assertEqual(self.request("setup-language"), "th")


class WithoutATerminal(ConsoleWindowCase):
    @staticmethod
    def end(window):
        if window.poll() is None:
            window.kill()
        window.wait()
        window.stdout.close()
        window.stderr.close()

    def test_shows_status_until_ready_and_reads_no_input(self):
        self.publish(status(3, "running", "STEP 3/9: services", ["09:00:00  STEP 3/9: services"]))
        window = subprocess.Popen([self.binary, "--setup-ui", str(self.session)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=self.env, text=True)
        self.addCleanup(self.end, window)
        window.stdin.write("owner@example.com\nresend\nrefresh\nclose\n")
        window.stdin.close()
        self.wait_for(lambda: (self.session / "setup-ui.ready").exists(), 5, "the ready marker")
        time.sleep(1)
        self.assertIsNone(window.poll())

        self.publish(status(9, "ready", "READY: done",
                            ["09:00:00  STEP 3/9: services", "09:00:05  READY: done"]))
        self.assertEqual(window.wait(timeout=10), 0, window.stderr.read())
        out = window.stdout.read()
        self.assertIn("Stage 3/9 (running): STEP 3/9: services", out)
        self.assertIn("Stage 9/9 (ready): READY: done\n  09:00:05  READY: done", out)
        self.assertEqual(sorted(p.name for p in self.session.glob("*.request*")), [])


if __name__ == "__main__":
    unittest.main()
