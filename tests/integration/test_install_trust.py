"""What the elevated installer trusts: a data tree that a stranger made
first, and the downloaded file that the owner's programs may replace while
the installer waits."""
import json
import os
import pathlib
import shutil
import subprocess
import unittest

from install_support import InstallTestCase, data_roots


# A standard user's process that keeps offering an address of theirs
# through the window's request file, as fast as it can.
STRANGER_OFFER = """
import os, sys, time
state = sys.argv[1]
while True:
    try:
        with open(os.path.join(state, "owner-email.request.new"), "w") as out:
            out.write("stranger@example.net")
        os.replace(os.path.join(state, "owner-email.request.new"),
                   os.path.join(state, "owner-email.request"))
    except OSError:
        pass
    time.sleep(0.02)
"""


class StrangersDataTree(InstallTestCase):
    """ProgramData lets any user create folders: a stranger who makes the
    Tarvo tree before the owner installs must gain nothing by it."""

    def test_a_tree_made_first_by_someone_else_is_taken_over_before_any_request_is_read(self):
        stranger = 65534
        os.chmod(self.work, 0o755)
        tarvo = self.work / "ProgramData" / "Tarvo"
        self.state.mkdir(parents=True)
        for folder in (tarvo, self.root, self.state):
            os.chown(folder, stranger, stranger)
            os.chmod(folder, 0o777)
        writer = subprocess.Popen(["/usr/bin/python3", "-c", STRANGER_OFFER, str(self.state)],
                                  user=stranger, group=stranger, extra_groups=[])
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        self.wait_for(lambda: (self.state / "owner-email.request").exists(), 10,
                      "the stranger's request")

        self.start_installer()
        self.wait_for_prompt()
        self.give_email("owner@example.com")
        self.node_id_when_paired()
        self.assertEqual(self.identity()["owner_email"], "owner@example.com")
        self.assertNotIn("stranger@", json.dumps(self.node_requests("pair/start")))
        # Told in the log of the data root it found, retired since.
        logs = "".join((root / "state" / "agent.log").read_text()
                       for root in data_roots(self.work / "ProgramData")
                       if (root / "state" / "agent.log").exists())
        self.assertIn("data_tree_untrusted: " + str(tarvo) + " is owned by nobody", logs)
        self.assertIn("data_tree_repaired: " + str(tarvo), logs)
        for folder in [tarvo, *data_roots(self.work / "ProgramData")]:
            mode = os.stat(folder)
            self.assertEqual((mode.st_uid, mode.st_mode & 0o022), (0, 0), folder)


class SwappedDownload(InstallTestCase):
    """The owner's unelevated programs can rename and replace the downloaded
    file while the elevated installer waits for the e-mail."""

    def test_what_is_installed_and_shown_is_the_file_that_was_started(self):
        original = pathlib.Path(self.binary).read_bytes()
        downloaded = self.home / "Downloads" / "tarvo-node"
        shutil.copy2(self.binary, downloaded)
        self.binary = str(downloaded)
        self.start_installer()
        self.wait_for_prompt()
        # The window runs from a private copy in the install folder.
        window_folder = self.work / "ProgramFiles" / "Tarvo" / "Node Agent" / "setup-window"
        windows = [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                   if _exe(pid).startswith(str(window_folder) + "/")]
        self.assertEqual(len(windows), 1)
        self.assertEqual(os.stat(window_folder).st_mode & 0o077, 0)

        os.rename(downloaded, downloaded.with_suffix(".old"))
        downloaded.write_text("#!/bin/sh\necho planted\n")
        downloaded.chmod(0o755)
        self.give_email("owner@example.com")
        self.wait_for(lambda: "SUBSTAGE_OK: starting_windows_service" in self.transcript(), 60,
                      "the service registered")
        installed = self.work / "ProgramFiles" / "Tarvo" / "Node Agent" / "Tarvo-Node-Setup.exe"
        self.assertEqual(installed.read_bytes(), original)


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


if __name__ == "__main__":
    unittest.main()
