"""The owner's one-click installation on Linux: `tarvo-node --install` against
the sandbox network (service manager, model server, coordinator), with the
test acting as the owner through the setup window's request files, exactly
as the window writes them."""
import json
import os
import pathlib
import signal
import subprocess

from cloud_support import CloudTestCase

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


class InstallTestCase(CloudTestCase):
    def setUp(self):
        if os.geteuid() != 0:
            # On Linux only root counts as elevated; anyone else is refused
            # before the installer does anything.
            self.skipTest("the installer runs only when elevated")
        super().setUp()
        if self.with_model_server:
            self.models.control(models={"set": []})  # provisioning pulls what the policy picks
        self.home = self.work / "home"
        (self.home / "Downloads").mkdir(parents=True)
        self.env["USERPROFILE"] = str(self.home)
        self.installer = None
        self.output = self.work / "installer.out"

    # --- the installer -----------------------------------------------------
    def start_installer(self, *extra_env):
        env = dict(self.env)
        for key, value in extra_env:
            env[key] = value
        out = open(self.output, "wb")
        self.addCleanup(out.close)
        self.installer = subprocess.Popen([self.binary, "--install"], env=env, stdout=out,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          start_new_session=True)
        self.addCleanup(self.stop_installer, self.installer)

    def start_installer_with_clock(self):
        """Starts the installer with libfaketime preloaded into it and its
        window only (the service and the tools keep real time). Returns the
        file that sets their clock: "+0" now, "+21m" to move it ahead."""
        clock = self.work / "faketime"
        clock.write_text("+0\n")
        self.start_installer(("LD_PRELOAD", FAKETIME), ("FAKETIME_TIMESTAMP_FILE", str(clock)),
                             ("FAKETIME_NO_CACHE", "1"), ("FAKETIME_ONLY_CMDS", "tarvo-node"),
                             ("ASAN_OPTIONS", "verify_asan_link_order=0"))
        return clock

    @staticmethod
    def stop_installer(installer):
        """Ends the installer and the console window it started (one session)."""
        try:
            os.killpg(installer.pid, signal.SIGKILL)
        except OSError:
            pass
        installer.wait()

    def finish(self, seconds=240):
        try:
            self.installer.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.fail(f"the installer did not finish in {seconds} s:\n{self.transcript()[-3000:]}")
        return self.transcript()

    def assert_stopped_with(self, transcript, message):
        """What the owner reads when the installation stops: the progress
        line, the box, and the status the window shows."""
        self.assertIn(f"INSTALLATION_FAILED: {message}\n", transcript)
        self.assertIn(f"Tarvo Node - Installation stopped\n{message}\n\nThe installer may have "
                      "partially installed local components", transcript)
        status = self.status()
        self.assertEqual(status["phase"], "error", status)
        self.assertIn(message, status["message"])

    def transcript(self):
        try:
            return self.output.read_bytes().decode(errors="replace")
        except OSError:
            return ""

    def progress_lines(self):
        return [line[len("[Tarvo] "):] for line in self.transcript().splitlines()
                if line.startswith("[Tarvo] ")]

    # --- the window's side -------------------------------------------------
    def status(self):
        try:
            return json.loads((self.state / "setup-status.json").read_text())
        except (OSError, ValueError):
            return None

    def request(self, name, value):
        """Writes a request file as the window does: scratch file, then a move."""
        self.state.mkdir(parents=True, exist_ok=True)
        scratch = self.state / f"{name}.request.new"
        scratch.write_bytes(value if isinstance(value, bytes) else value.encode())
        os.replace(scratch, self.state / f"{name}.request")

    def wait_for_prompt(self):
        self.wait_for(lambda: (self.state / "setup-ui.ready").exists(), 20, "the setup window")
        self.wait_for(lambda: "กรุณากรอกอีเมล" in ((self.status() or {}).get("message") or ""),
                      20, "the e-mail prompt")

    def give_email(self, email, language="en"):
        self.request("setup-language", language)
        self.request("owner-email", email)

    def node_id_when_paired(self, seconds=180, other_than=None):
        def paired():
            try:
                node_id = json.loads((self.config / "cloud.json").read_text())["node_id"]
            except (OSError, ValueError, KeyError):
                return None
            return node_id if node_id != other_than else None
        node_id = self.wait_for(paired, seconds, "the pairing request")
        self.wait_for(lambda: self.coordinator.emails(node_id), 20, "the verification e-mail")
        return node_id

    def approve(self, node_id, otp=None):
        """The owner types the e-mailed password into the window, then links a wallet."""
        self.request("verify-otp", otp or self.coordinator.last_otp(node_id))
        self.wait_for(lambda: "EMAIL_VERIFIED:" in self.transcript(), 30, "the password verified")
        self.coordinator.control("wallet", node_id=node_id)

    def calls(self, tool):
        log = self.shims / "calls.jsonl"
        lines = log.read_text().splitlines() if log.exists() else []
        registry = self.registry / "calls.jsonl"
        lines += registry.read_text().splitlines() if registry.exists() else []
        return [call["args"] for call in map(json.loads, lines) if call["tool"] == tool]



def data_roots(program_data: pathlib.Path):
    return sorted((program_data / "Tarvo").glob("RealNode-v1.3*"))
