"""Registration and in-place upgrade of the service against the simulated
service manager. The installer is tarvo-dev (the installer-side operations
of the real code); "install" copies it into the install folder, where it is
also the service executable, so the service that runs is the copied bytes."""
import json
import os
import pathlib
import shutil
import subprocess
import time
import unittest

from support import SERVICE, AgentTestCase

DISPLAY_NAME = "Tarvo Node Agent v2.4.62 Smart Router + Fresh Enrollment v1.2.11"
DESCRIPTION = ("Tarvo Node v2.4.62 Smart Router + Fresh Enrollment v1.2.11; "
               "outbound-only managed agent")


def dev_binary():
    binary = os.environ.get("TARVO_DEV_BIN") or str(
        pathlib.Path(__file__).resolve().parents[2] / "build" / "linux" / "tarvo-dev")
    if not os.path.exists(binary):
        raise unittest.SkipTest(f"{binary} is not built")
    return os.path.abspath(binary)


class ServiceInstall(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.dev = dev_binary()
        self.install_dir = self.work / "ProgramFiles" / "Tarvo" / "Node Agent"
        self.exe = self.install_dir / "Tarvo-Node-Setup.exe"

    # --- helpers -----------------------------------------------------------
    def run_dev(self, *args, program=None, timeout=120):
        return subprocess.run([program or self.dev, *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def calls(self):
        """The installer's tool calls in the order made (the running service
        also asks nvidia-smi.exe for the GPU)."""
        lines = []
        for log in (self.registry / "calls.jsonl", self.shims / "calls.jsonl"):
            if log.exists():
                lines += [json.loads(line) for line in log.read_text().splitlines()]
        lines.sort(key=lambda call: call["time"])
        return [[call["tool"], *call["args"]] for call in lines
                if call["tool"] in ("sc.exe", "icacls.exe", "schtasks.exe")]

    def registration(self):
        return json.loads((self.registry / f"{SERVICE.lower()}.json").read_text())

    def service_pid(self):
        return self.registration().get("pid")

    def variant(self, tag):
        """A copy of the installer with different bytes: an ELF runs the same
        with bytes appended."""
        path = self.work / f"tarvo-dev-{tag}"
        shutil.copyfile(self.dev, path)
        with open(path, "ab") as out:
            out.write(f"\nvariant {tag}\n".encode())
        path.chmod(0o755)
        return path

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    # --- the first registration -------------------------------------------
    def test_first_registration_runs_every_step_in_order(self):
        result = self.run_dev("install")
        self.assert_ok(result)

        root = str(self.root)
        state = str(self.state)
        config = str(self.root / "config")
        service_account = f"NT SERVICE\\{SERVICE}"
        steps = [call for call in self.calls()
                 if not (call[0] == "sc.exe" and call[1] == "query")]
        self.assertEqual(steps, [
            ["schtasks.exe", "/Query", "/FO", "CSV", "/NH"],
            ["icacls.exe", root, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
             "*S-1-5-32-544:(OI)(CI)F"],
            ["icacls.exe", state, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
             "*S-1-5-32-544:(OI)(CI)F"],
            ["icacls.exe", str(self.install_dir), "/inheritance:r", "/grant:r",
             "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-19:(OI)(CI)RX"],
            ["sc.exe", "create", SERVICE, "binPath=", f'"{self.exe}" --service', "start=", "auto",
             "obj=", "LocalSystem", "DisplayName=", DISPLAY_NAME],
            ["sc.exe", "sidtype", SERVICE, "unrestricted"],
            ["icacls.exe", config, "/inheritance:r", "/grant:r", "*S-1-5-18:F",
             "*S-1-5-32-544:F", f"{service_account}:(OI)(CI)M"],
            ["icacls.exe", state, "/grant:r", f"{service_account}:(OI)(CI)M"],
            ["sc.exe", "description", SERVICE, DESCRIPTION],
            ["sc.exe", "failure", SERVICE, "reset=", "86400", "actions=",
             "restart/15000/restart/30000/restart/60000"],
            ["sc.exe", "failureflag", SERVICE, "1"],
            ["sc.exe", "start", SERVICE],
        ])
        queries = [call[2] for call in self.calls() if call[:2] == ["sc.exe", "query"]]
        self.assertEqual(queries[:3], ["TarvoRealNodeV11", "TarvoNodeHeadlessV1", SERVICE])

        self.assertEqual(self.exe.read_bytes(), pathlib.Path(self.dev).read_bytes())
        self.assertFalse(pathlib.Path(str(self.exe) + ".new").exists())
        self.assertTrue(os.access(self.exe, os.X_OK))
        registered = self.registration()
        self.assertEqual(registered["failureflag"], 1)
        self.assertEqual(registered["sidtype"], "unrestricted")
        self.wait_for(self.heartbeat, 10, "the installed service's heartbeat")
        self.assertEqual(self.service_state(), 4)
        # The copy in the install folder is what the service manager started.
        self.assertEqual(os.path.realpath(f"/proc/{self.service_pid()}/exe"), str(self.exe))

        # A second run finds the service running and changes nothing.
        before = len(self.calls())
        self.assert_ok(self.run_dev("install"))
        self.assertFalse([call for call in self.calls()[before:]
                          if call[0] != "sc.exe" or call[1] != "query"
                          if call[0] != "schtasks.exe"])

    def test_a_service_without_a_heartbeat_still_counts_as_registered(self):
        # The service cannot publish a heartbeat when its scratch name is taken.
        (self.state / "heartbeat.json.tmp").mkdir(parents=True)
        started = time.monotonic()
        result = self.run_dev("install")
        took = time.monotonic() - started
        self.assert_ok(result)
        self.assertEqual(self.service_state(), 4)
        self.assertFalse((self.state / "heartbeat.json").exists())
        self.assertGreaterEqual(took, 8.5, "the installer waits about nine seconds for it")
        self.assertLess(took, 30)

    def test_a_service_that_never_runs_fails_the_registration(self):
        (self.registry / "start.fail").write_text("exit=0\n")  # "started", never runs
        result = self.run_dev("install", timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Service created but did not report RUNNING; inspect Windows Event Viewer",
                      result.stderr)

    # --- refusals -----------------------------------------------------------
    def test_an_older_agent_service_blocks_the_installation(self):
        for legacy in ("TarvoRealNodeV11", "TarvoNodeHeadlessV1"):
            with self.subTest(legacy=legacy):
                self.assert_ok(self.sc("create", legacy, "binPath=", "/bin/true"))
                result = self.run_dev("install")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(),
                                 f"Old Node service {legacy} detected. Do not install another "
                                 "agent. Remove/migrate old agent first")
                self.assertFalse(self.exe.exists())
                self.assertFalse((self.registry / f"{SERVICE.lower()}.json").exists())
                self.sc("delete", legacy)

    def test_a_legacy_scheduled_task_blocks_the_installation(self):
        task = '"\\Tarvo Remote Node Agent","N/A","Ready"\r\n'
        self.shim("schtasks.exe", stdout='"\\Microsoft\\Windows\\Defrag","N/A","Ready"\r\n' + task)
        result = self.run_dev("install")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(),
                         "Legacy Tarvo Node auto-start task detected. Remove/disable the old "
                         "Node003 agent before installing a second agent. Studio Media Node is "
                         "untouched")
        self.assertFalse(self.exe.exists())

    def test_a_failing_task_list_skips_the_task_check(self):
        self.shim("schtasks.exe", stdout="ERROR: Access is denied.\r\n", exit=1)
        self.assert_ok(self.run_dev("install"))

    def test_a_registered_service_that_is_not_running_is_left_alone(self):
        self.assert_ok(self.sc("create", SERVICE, "binPath=", "/bin/true"))
        result = self.run_dev("install")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(),
                         "Tarvo Node v1.3 service already registered but not running. Inspect "
                         "Windows Services; no overwrite attempted")
        self.assertFalse(self.exe.exists())
        self.assertEqual(self.registration()["binPath"], "/bin/true")

    def test_a_failing_tool_stops_the_registration_with_its_output(self):
        self.shim("icacls.exe", stdout="ACCESS DENIED\r\n", exit=5)
        result = self.run_dev("install")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), "icacls.exe failed: ACCESS DENIED")
        self.assertFalse((self.registry / f"{SERVICE.lower()}.json").exists())

    # --- the copy -----------------------------------------------------------
    def test_an_installer_inside_the_install_folder_only_removes_a_stale_staging_copy(self):
        self.install_dir.mkdir(parents=True)
        shutil.copyfile(self.dev, self.exe)
        self.exe.chmod(0o755)
        stale = pathlib.Path(str(self.exe) + ".new")
        stale.write_bytes(b"half a copy")
        before = self.exe.stat()
        self.assert_ok(self.run_dev("copy-self", str(self.exe), program=str(self.exe)))
        self.assertFalse(stale.exists())
        after = self.exe.stat()
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))

        # A link to the installed file is the same file as well.
        link = self.work / "linked-installer"
        os.link(self.exe, link)
        stale.write_bytes(b"half a copy")
        self.assert_ok(self.run_dev("copy-self", str(self.exe), program=str(link)))
        self.assertFalse(stale.exists())
        self.assertEqual(self.exe.stat().st_ino, before.st_ino)

    def test_a_copy_replaces_the_target_and_leaves_no_staging_copy(self):
        self.install_dir.mkdir(parents=True)
        self.exe.write_bytes(b"previous version")
        self.assert_ok(self.run_dev("copy-self", str(self.exe)))
        self.assertEqual(self.exe.read_bytes(), pathlib.Path(self.dev).read_bytes())
        self.assertFalse(pathlib.Path(str(self.exe) + ".new").exists())

    # --- the upgrade ----------------------------------------------------------
    def test_upgrade_replaces_the_executable_and_keeps_a_backup(self):
        first = self.variant("one")
        self.assert_ok(self.run_dev("upgrade", program=str(first)))  # no service yet: install
        self.wait_for(self.heartbeat, 10, "the first service's heartbeat")
        old_pid = self.service_pid()

        second = self.variant("two")
        result = self.run_dev("upgrade", program=str(second))
        self.assert_ok(result)
        self.assertIn("Existing Tarvo Node service detected; upgrading in place.", result.stdout)
        self.assertEqual(self.exe.read_bytes(), second.read_bytes())
        backup = pathlib.Path(str(self.exe) + ".backup-v13")
        self.assertEqual(backup.read_bytes(), first.read_bytes())
        self.wait_for(lambda: self.service_state() == 4, 10, "the new service running")
        self.assertNotEqual(self.service_pid(), old_pid)
        self.assertEqual(os.path.realpath(f"/proc/{self.service_pid()}/exe"), str(self.exe))
        upgrade = self.calls()
        upgrade = upgrade[[call[:2] for call in upgrade].index(["sc.exe", "stop"]):]
        self.assertEqual([call for call in upgrade if call[1] != "query"], [
            ["sc.exe", "stop", SERVICE],
            ["sc.exe", "failure", SERVICE, "reset=", "86400", "actions=",
             "restart/15000/restart/30000/restart/60000"],
            ["sc.exe", "failureflag", SERVICE, "1"],
            ["sc.exe", "config", SERVICE, "obj=", "LocalSystem"],
            ["sc.exe", "start", SERVICE],
        ])

    def test_an_upgrade_that_cannot_activate_restores_and_restarts_the_old_service(self):
        first = self.variant("one")
        self.assert_ok(self.run_dev("install", program=str(first)))
        self.wait_for(self.heartbeat, 10, "the first service's heartbeat")
        # An immutable file cannot be deleted even by root: the activation
        # fails the way a locked executable makes it fail on Windows.
        locked = subprocess.run(["chattr", "+i", str(self.exe)], capture_output=True)
        if locked.returncode != 0:
            self.skipTest("chattr +i is not available here")
        self.addCleanup(subprocess.run, ["chattr", "-i", str(self.exe)])

        result = self.run_dev("upgrade", program=str(self.variant("two")))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("remove previous service executable: "),
                        result.stderr)
        self.assertEqual(self.exe.read_bytes(), first.read_bytes())
        self.wait_for(lambda: self.service_state() == 4, 10, "the old service running again")
        starts = [call for call in self.calls() if call[:2] == ["sc.exe", "start"]]
        self.assertEqual(len(starts), 2, "the rollback starts the old service")

    def test_a_new_executable_that_does_not_start_is_rolled_back(self):
        first = self.variant("one")
        self.assert_ok(self.run_dev("install", program=str(first)))
        self.wait_for(self.heartbeat, 10, "the first service's heartbeat")
        (self.registry / "config.fail").write_text("exit=87\n[SC] ChangeServiceConfig FAILED 87")

        result = self.run_dev("upgrade", program=str(self.variant("two")))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(),
                         "sc.exe failed: [SC] ChangeServiceConfig FAILED 87")
        self.assertEqual(self.exe.read_bytes(), first.read_bytes())
        self.wait_for(lambda: self.service_state() == 4, 10, "the old service running again")
        self.assertEqual(os.path.realpath(f"/proc/{self.service_pid()}/exe"), str(self.exe))

    def test_a_service_that_will_not_stop_is_not_touched(self):
        self.assert_ok(self.sc("create", SERVICE, "binPath=", "/bin/true"))
        self.install_dir.mkdir(parents=True)
        self.exe.write_bytes(b"running version")
        (self.registry / "query.fail").write_text(
            "exit=0\nSERVICE_NAME: TarvoRealNodeV13\n        STATE              : 4  RUNNING\n")
        result = self.run_dev("upgrade", timeout=90)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), "could not stop prior service safely")
        self.assertEqual(self.exe.read_bytes(), b"running version")
        self.assertFalse(pathlib.Path(str(self.exe) + ".backup-v13").exists())


if __name__ == "__main__":
    unittest.main()
