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


# A standard user's process that makes and removes the Tarvo folder as fast
# as it can, so that it appears between any check and any creation of the
# installer's. Its folder is empty when it removes it, unless the installer
# took it for its own and wrote into it: that is printed, and it stops.
STRANGER_RACE = """
import os, sys, time
tarvo = sys.argv[1]
made = 0
while True:
    try:
        os.mkdir(tarvo, 0o777)
        made += 1
        if made == 1:
            print("racing", flush=True)
    except OSError:
        time.sleep(0.001)
        continue
    try:
        os.rmdir(tarvo)
    except OSError:
        try:
            mine = os.lstat(tarvo).st_uid == os.getuid()
        except OSError:
            continue  # moved aside meanwhile
        if mine:
            print("USED", made, flush=True)
            sys.exit(0)
"""


def _start_stamp(pid):
    text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 1:].split()[19]  # field 22, the start time


def _snapshot(folder):
    """Every path below the folder with its content (None for a folder)."""
    found = {}
    for path in sorted(folder.rglob("*")):
        found[str(path.relative_to(folder))] = None if path.is_dir() else path.read_bytes()
    return found


class StrangersDataTree(InstallTestCase):
    """ProgramData lets any user create folders: a stranger who makes the
    Tarvo tree before the owner installs must gain nothing by it. Such a
    tree is moved aside whole and never read."""

    stranger = 65534

    def owned_by_stranger(self, *folders):
        for folder in folders:
            folder.mkdir(parents=True, exist_ok=True)
            os.chown(folder, self.stranger, self.stranger)
            os.chmod(folder, 0o777)

    def stranger_file(self, path, text):
        path.write_text(text)
        os.chown(path, self.stranger, self.stranger)

    def install_and_pair_owner(self):
        self.start_installer()
        self.wait_for_prompt()
        self.give_email("owner@example.com")
        self.node_id_when_paired()
        self.assertEqual(self.identity()["owner_email"], "owner@example.com")
        self.assertNotIn("stranger@", json.dumps(self.node_requests("pair/start")))

    def agent_logs(self):
        return "".join((root / "state" / "agent.log").read_text()
                       for root in data_roots(self.work / "ProgramData")
                       if (root / "state" / "agent.log").exists())

    def assert_moved_aside(self, tarvo, why):
        logs = self.agent_logs()
        self.assertIn("data_tree_untrusted: " + why, logs)
        self.assertIn("data_tree_moved_aside: " + str(tarvo) + ".untrusted-", logs)
        self.assertNotIn("data_tree_repaired", logs)
        for folder in [tarvo, *data_roots(self.work / "ProgramData")]:
            mode = os.lstat(folder)
            self.assertEqual((mode.st_uid, mode.st_mode & 0o022), (0, 0), folder)
            self.assertFalse(folder.is_symlink(), folder)

    def test_a_tree_made_first_by_someone_else_is_moved_aside_before_any_request_is_read(self):
        os.chmod(self.work, 0o755)
        tarvo = self.work / "ProgramData" / "Tarvo"
        self.owned_by_stranger(tarvo, self.root, self.state)
        writer = subprocess.Popen(["/usr/bin/python3", "-c", STRANGER_OFFER, str(self.state)],
                                  user=self.stranger, group=self.stranger, extra_groups=[])
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        self.wait_for(lambda: (self.state / "owner-email.request").exists(), 10,
                      "the stranger's request")

        self.install_and_pair_owner()
        self.assert_moved_aside(tarvo, str(tarvo) + " is owned by nobody")

    def test_a_stranger_who_keeps_making_and_removing_the_folder_never_has_it_used(self):
        os.chmod(self.work, 0o755)
        program_data = self.work / "ProgramData"
        program_data.mkdir()
        os.chmod(program_data, 0o1777)  # as on Windows: anyone may add a folder
        tarvo = program_data / "Tarvo"
        report = self.work / "stranger.out"
        with open(report, "wb") as out:
            racer = subprocess.Popen(["/usr/bin/python3", "-c", STRANGER_RACE, str(tarvo)],
                                     user=self.stranger, group=self.stranger, extra_groups=[],
                                     stdout=out)
        self.addCleanup(racer.wait)
        self.addCleanup(racer.kill)
        self.wait_for(lambda: "racing" in report.read_text(), 10, "the stranger's first folder")

        self.start_installer()
        self.wait_for_prompt()
        racer.kill()
        racer.wait()
        self.assertNotIn("USED", report.read_text(), "the installer wrote into the stranger's folder")
        mode = os.lstat(tarvo)
        self.assertEqual((mode.st_uid, mode.st_mode & 0o022), (0, 0))
        for aside in program_data.glob("Tarvo.untrusted-*"):
            self.assertEqual(list(aside.iterdir()), [], aside)

    def test_a_data_root_that_leads_into_a_strangers_folder_is_neither_followed_nor_obeyed(self):
        # The stranger's own folder holds a request with their address and a
        # record of companions naming a live process of root's, which an
        # installer that trusted the record would end.
        os.chmod(self.work, 0o755)
        tarvo = self.work / "ProgramData" / "Tarvo"
        theirs = self.work / "stranger"
        self.owned_by_stranger(tarvo, theirs, theirs / "state", theirs / "media")
        self.stranger_file(theirs / "state" / "owner-email.request", "stranger@example.net")
        victim = subprocess.Popen(["sleep", "600"], start_new_session=True)
        self.addCleanup(victim.wait)
        self.addCleanup(victim.kill)
        self.stranger_file(theirs / "media" / "companions.json", json.dumps(
            {"comfyui": {"pid": victim.pid, "stamp": _start_stamp(victim.pid)}}))
        os.symlink(theirs, self.root)
        os.lchown(self.root, self.stranger, self.stranger)
        before = _snapshot(theirs)

        self.install_and_pair_owner()
        self.assert_moved_aside(tarvo, str(tarvo) + " is owned by nobody")
        self.assertEqual(_snapshot(theirs), before)
        self.assertIsNone(victim.poll(), "the process the planted record named was ended")

    def test_a_link_inside_a_trusted_tree_moves_the_tree_aside(self):
        # Everything is root's, but state leads to a folder of the stranger's:
        # the checks of owners and rights alone would pass it.
        tarvo = self.work / "ProgramData" / "Tarvo"
        self.root.mkdir(parents=True)
        for folder in (tarvo, self.root):
            os.chmod(folder, 0o755)
        theirs = self.work / "stranger"
        self.owned_by_stranger(theirs)
        self.stranger_file(theirs / "owner-email.request", "stranger@example.net")
        os.symlink(theirs, self.state)
        before = _snapshot(theirs)

        self.install_and_pair_owner()
        self.assert_moved_aside(tarvo, str(self.state) + " is a link, and " + str(theirs))
        self.assertEqual(_snapshot(theirs), before)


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
