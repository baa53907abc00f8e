"""The installer's import of an administrator-issued invitation: the file
beside the executable, then the owner's Downloads folder. The installer is a
copy of tarvo-dev in a folder of the test's own, so "beside the executable"
is private to each test."""
import json
import os
import shutil
import subprocess
import unittest

from support import SERVICE, AgentTestCase

NAME = "tarvo-node-003.json"
TOKEN = "n" * 40


def invitation(**changes):
    record = {"enabled": True, "enable_jobs": True, "node_id": "tarvo-node-003",
              "bridge_url": "https://bridge.sandbox.ts.net:8443", "node_token": TOKEN}
    record.update(changes)
    # Indented and with an unknown key: the bytes are stored as they are.
    return (json.dumps(record, indent=4) + "\n").encode()


class InvitationImport(AgentTestCase):
    def setUp(self):
        super().setUp()
        dev = os.environ.get("TARVO_DEV_BIN") or str(self.binary).replace("tarvo-node", "tarvo-dev")
        self.installer_dir = self.work / "installer"
        self.installer_dir.mkdir()
        self.installer = self.installer_dir / "Tarvo-Node-Setup"
        shutil.copy2(dev, self.installer)
        self.home = self.work / "home"
        (self.home / "Downloads").mkdir(parents=True)
        self.env["USERPROFILE"] = str(self.home)
        self.stored = self.root / "config" / "node.json"

    def run_import(self):
        return subprocess.run([str(self.installer), "import-invitation"], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def icacls_calls(self):
        log = self.shims / "calls.jsonl"
        if not log.exists():
            return []
        return [call["args"] for call in map(json.loads, log.read_text().splitlines())
                if call["tool"] == "icacls.exe"]

    def test_where_the_invitation_is_found(self):
        beside, downloads = self.installer_dir / NAME, self.home / "Downloads" / NAME
        cases = [
            ("beside the executable", {beside: invitation()}, invitation()),
            ("in Downloads", {downloads: invitation()}, invitation()),
            ("beside wins over Downloads",
             {beside: invitation(enable_jobs=False), downloads: invitation()},
             invitation(enable_jobs=False)),
        ]
        for what, files, stored in cases:
            with self.subTest(what):
                for path, content in files.items():
                    path.write_bytes(content)
                result = self.run_import()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Administrator-issued Node invitation imported securely. "
                              "No secret printed.", result.stdout)
                self.assertEqual(self.stored.read_bytes(), stored)
                self.assertEqual(self.stored.stat().st_mode & 0o777, 0o600)
                self.assertFalse(self.stored.with_name("node.json.new").exists())
                for path in files:  # the candidates stay where they were
                    self.assertTrue(path.exists())
                    path.unlink()
                self.assertNotIn(TOKEN, result.stdout + result.stderr + self.log())
                self.stored.unlink()

        self.assertEqual(self.icacls_calls()[-1], [
            str(self.stored) + ".new", "/inheritance:r", "/grant:r", "*S-1-5-18:F",
            "*S-1-5-32-544:F", f"NT SERVICE\\{SERVICE}:R"])

    def test_an_invalid_file_beside_the_executable_shadows_a_valid_one(self):
        (self.home / "Downloads" / NAME).write_bytes(invitation())
        for what, content in [("a wrong node id", invitation(node_id="tarvo-node-004")),
                              ("an insecure bridge", invitation(bridge_url="http://x.ts.net:8443")),
                              ("a short token", invitation(node_token="s" * 31)),
                              ("not enabled", invitation(enabled=False)),
                              ("not JSON", b"\xff\xfe{")]:
            with self.subTest(what):
                (self.installer_dir / NAME).write_bytes(content)
                result = self.run_import()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), "invitation file present but invalid; "
                                 "use an administrator-issued invitation")
                self.assertFalse(self.stored.exists())

    def test_a_disabled_invitation_is_imported_again_from_the_candidates(self):
        self.stored.parent.mkdir(parents=True)
        self.stored.write_bytes(invitation(enabled=False))
        (self.home / "Downloads" / NAME).write_bytes(invitation())
        self.assertEqual(self.run_import().returncode, 0)
        self.assertEqual(self.stored.read_bytes(), invitation())

        # In force: nothing is read or written again.
        (self.home / "Downloads" / NAME).write_bytes(invitation(enable_jobs=False))
        result = self.run_import()
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertEqual(self.stored.read_bytes(), invitation())

    def test_without_a_candidate_the_installer_goes_on(self):
        result = self.run_import()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("No administrator-issued invitation detected; remote registration awaits "
                      "Coordinator authorization.", result.stdout)
        self.assertFalse(self.stored.exists())

    def test_a_failing_rights_recipe_leaves_no_invitation(self):
        (self.home / "Downloads" / NAME).write_bytes(invitation())
        self.shim("icacls.exe", stdout="Access is denied.\r\n", exit=5)
        result = self.run_import()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), "icacls.exe failed: Access is denied.")
        self.assertFalse(self.stored.exists())


if __name__ == "__main__":
    unittest.main()
