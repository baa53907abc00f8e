"""Each enrollment operation, run the way the installer and the setup window
run them, against the sandbox coordinator."""
import hashlib
import json
import os
import subprocess
import unittest

from cloud_support import CloudTestCase
from support import REPO

EMAIL = "owner@example.com"


def enroll_binary():
    binary = os.environ.get("TARVO_DEV_BIN") or str(REPO / "build" / "linux" / "tarvo-dev")
    if not os.path.exists(binary):
        raise unittest.SkipTest(f"{binary} is not built")
    return binary


class Enrollment(CloudTestCase):
    with_model_server = False

    def setUp(self):
        super().setUp()
        self.enroll_bin = enroll_binary()

    def enroll(self, *args):
        return subprocess.run([self.enroll_bin, *args], env=self.env, capture_output=True,
                              text=True, timeout=60)

    def ok(self, *args):
        result = self.enroll(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def refused(self, expected, *args):
        result = self.enroll(*args)
        self.assertEqual((result.returncode, result.stderr.strip()), (1, expected))

    def paired(self):
        self.ok("pair", EMAIL)
        self.node_id = self.identity()["node_id"]
        return self.identity()

    def browser_calls(self):
        try:
            lines = (self.shims / "calls.jsonl").read_text().splitlines()
        except OSError:
            return []
        return [json.loads(line)["args"] for line in lines
                if json.loads(line)["tool"] == "xdg-open"]

    def fault(self, endpoint, **spec):
        self.coordinator.fault(endpoint, times=1, **spec)

    # --- pairing -------------------------------------------------------------
    def test_pairing_stores_a_new_identity_and_sends_only_the_token_digest(self):
        out = self.ok("pair", "  Owner@Example.COM ")
        saved = self.identity()
        self.assertRegex(saved["node_id"], r"^tarvo-node-[0-9a-f]{24}$")
        self.assertRegex(saved["token"], r"^[0-9a-f]{64}$")
        self.assertEqual((saved["owner_email"], saved["masked_email"], saved["resends_remaining"],
                          saved["expires_minutes"], saved["approved"]),
                         (EMAIL, "o***@example.com", 10, 1440, False))
        sent = self.node_requests("pair/start")[0]
        self.assertEqual(sent["body"]["owner_email"], EMAIL)
        self.assertEqual(sent["body"]["token_hash"],
                         hashlib.sha256(saved["token"].encode()).hexdigest())
        self.assertEqual(sent["body"]["computer"], "TEST-PC")
        self.assertNotIn("Authorization", sent["headers"])
        self.assertNotIn(saved["token"], json.dumps(self.coordinator.requests()))
        for line in ("STEP 5/9: ส่งลิงก์ยืนยันไปที่ o***@example.com แล้ว",
                     "STEP 6/9: กำลังรอการยืนยันอีเมล — ลิงก์ใช้ได้ 24 ชั่วโมง",
                     "RESENDS_REMAINING: 10"):
            self.assertIn(line, out)
        self.assertNotIn(saved["token"], self.log())

    def test_pairing_again_keeps_the_identity_and_takes_the_new_address(self):
        first = self.paired()
        self.ok("pair", "second@example.com")
        second = self.identity()
        self.assertEqual((second["node_id"], second["token"]), (first["node_id"], first["token"]))
        self.assertEqual(second["owner_email"], "second@example.com")

    def test_an_invalid_address_is_refused_before_any_file_is_touched(self):
        long_address = "a" * 64 + "@" + "b" * 186 + ".com"  # 255 bytes
        for address in (long_address, "not-an-address", ""):
            with self.subTest(address=address[:20]):
                self.refused("valid owner email is required", "pair", address)
        self.assertFalse(self.root.exists())
        self.assertEqual(self.coordinator.requests(), [])

    def test_an_active_answer_stores_pending_wallet_link_without_step_lines(self):
        self.paired()
        self.coordinator.control("confirm-email", node_id=self.node_id)
        out = self.ok("pair", EMAIL)
        saved = self.identity()
        self.assertEqual((saved["approved"], saved["wallet_state"]), (True, "pending_wallet_link"))
        self.assertNotIn("STEP", out)

    def test_pairing_answers_that_are_refused(self):
        cases = [
            ({"body": {"ok": True, "state": "pending", "verification_method": "sms"}},
             "Tarvo server did not start secure email verification; "
             "update the Odoo enrollment addon"),
            ({"status": 404}, "Tarvo enrollment endpoint HTTP 404; "
                              "install/upgrade the host module first"),
            ({"body": {"ok": False}}, "invalid Tarvo enrollment response"),
            ({"malformed": True}, "invalid Tarvo enrollment response"),
        ]
        for fault, message in cases:
            with self.subTest(message=message):
                self.fault("pair/start", **fault)
                self.refused(message, "pair", EMAIL)
                # The identity was made and saved before the answer came.
                self.assertTrue(self.identity()["node_id"].startswith("tarvo-node-"))

    def test_an_unreachable_coordinator_is_named(self):
        self.fault("pair/start", redirect="https://127.0.0.1:18443/elsewhere")
        result = self.enroll("pair", EMAIL)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Tarvo server not reachable: "), result.stderr)
        self.assertIn("redirect not allowed", result.stderr)

    def test_a_damaged_identity_is_never_replaced(self):
        self.config.mkdir(parents=True)
        damaged = '{"node_id": "tarvo-node-x", "token": "short"}'
        (self.config / "cloud.json").write_text(damaged)
        self.refused("existing cloud configuration cannot be read safely", "pair", EMAIL)
        self.assertEqual((self.config / "cloud.json").read_text(), damaged)
        self.assertEqual(self.coordinator.requests(), [])

    # --- re-sending the e-mail ----------------------------------------------
    def test_resend_waits_for_the_cooldown_then_counts_down(self):
        self.paired()
        self.refused("please wait 60 seconds before resending", "resend")
        self.coordinator.advance_clock(61)
        out = self.ok("resend")
        self.assertIn("EMAIL_RESENT: Check o***@example.com. Resends remaining: 9.", out)
        self.assertEqual(self.identity()["resends_remaining"], 9)

    def test_resend_error_codes(self):
        self.paired()
        cases = [
            ({"status": 429, "body": {"ok": False, "error": "resend_limit"}},
             "the 10-resend limit has been reached"),
            ({"status": 403, "body": {"ok": False, "error": "attempt_limit"}},
             "OTP is locked after 10 incorrect attempts; start a new enrollment request"),
            ({"status": 200, "body": {"ok": False, "error": "something_else"}},
             "email resend failed (HTTP 200)"),
            ({"status": 500, "malformed": True}, "invalid resend response"),
        ]
        for fault, message in cases:
            with self.subTest(message=message):
                self.fault("email/resend", **fault)
                self.refused(message, "resend")

    # --- the one-time password ----------------------------------------------
    def test_malformed_passwords_are_refused_without_a_request(self):
        self.paired()
        for otp in ("12345", "1234567", "12a456", "１２３４５６", " 123456"):
            with self.subTest(otp=otp):
                self.refused("OTP must contain exactly 6 digits", "otp", otp)
        self.assertEqual(self.node_requests("email/verify-otp"), [])

    def test_wrong_passwords_count_down_then_lock(self):
        self.paired()
        right = self.coordinator.last_otp(self.node_id)
        wrong = "000000" if right != "000000" else "111111"
        self.refused("incorrect OTP; attempts remaining: 9", "otp", wrong)
        for _ in range(8):
            self.enroll("otp", wrong)
        self.refused("OTP locked after 10 incorrect attempts; request a new email", "otp", wrong)
        self.refused("OTP locked after 10 incorrect attempts; request a new email", "otp", right)

    def test_other_password_answers(self):
        self.paired()
        cases = [
            ({"status": 503, "body": {"ok": False, "error": "coordinator_unavailable"}},
             "email verified but Coordinator is temporarily unavailable; retry shortly"),
            ({"status": 418, "body": {"ok": False, "error": "teapot"}},
             "OTP verification failed (HTTP 418)"),
            ({"status": 200, "body": {"ok": True, "state": "pending"}},
             "OTP verification failed (HTTP 200)"),
            ({"malformed": True}, "invalid OTP response"),
        ]
        for fault, message in cases:
            with self.subTest(message=message):
                self.fault("email/verify-otp", **fault)
                self.refused(message, "otp", "123456")
        self.assertFalse(self.identity()["approved"])

    def test_the_right_password_approves_and_opens_the_wallet_hand_off(self):
        self.paired()
        out = self.ok("otp", self.coordinator.last_otp(self.node_id))
        saved = self.identity()
        self.assertEqual((saved["approved"], saved["wallet_state"]), (True, "pending_wallet"))
        for line in ("STEP 7/9: กำลังตรวจสอบ Tarvo Wallet...",
                     "EMAIL_VERIFIED: Node ownership confirmed and Coordinator registration "
                     "completed.",
                     "STEP 8/9: ยังไม่มี Wallet ที่ยืนยันแล้ว กำลังเปิด Tarvo Wallet..."):
            self.assertIn(line, out)
        wallet_url = self.coordinator.node(self.node_id)["wallet_url"]
        self.wait_for(self.browser_calls, 10, "the browser")
        self.assertEqual(self.browser_calls(),
                         [[self.coordinator.origin + wallet_url]])

    def test_no_browser_for_a_linked_wallet_or_an_absolute_hand_off_url(self):
        self.paired()
        token = "t" * 48
        cases = [
            {"ok": True, "state": "active", "wallet_state": "linked", "wallet_url": ""},
            {"ok": True, "state": "active", "wallet_state": "pending_wallet",
             "wallet_url": "https://evil.example/tarvo/node/wallet-handoff?token=" + token},
            {"ok": True, "state": "active", "wallet_state": "pending_wallet",
             "wallet_url": "/tarvo/node/wallet-handoff?token=" + token + "&next=x"},
        ]
        for body in cases:
            with self.subTest(url=body["wallet_url"]):
                self.fault("email/verify-otp", body=body)
                out = self.ok("otp", "123456")
                self.assertNotIn("STEP 8/9", out)
        self.assertEqual(self.browser_calls(), [])

    # --- the enrollment state ------------------------------------------------
    def test_status_follows_the_owner(self):
        self.paired()
        self.assertEqual(json.loads(self.ok("status")),
                         {"active": False, "jobs_enabled": False, "wallet_state": "pending_wallet"})
        self.assertFalse(self.identity()["approved"])
        self.coordinator.control("confirm-email", node_id=self.node_id)
        self.coordinator.control("wallet", node_id=self.node_id)
        self.assertEqual(json.loads(self.ok("status")),
                         {"active": True, "jobs_enabled": True, "wallet_state": "linked"})
        saved = self.identity()
        self.assertEqual((saved["approved"], saved["wallet_state"]), (True, "linked"))

    def test_status_naming_another_node_changes_nothing(self):
        before = self.paired()
        self.fault("pair/status", body={"ok": True, "state": "active", "node_id":
                                        "tarvo-node-" + "f" * 24, "wallet_state": "linked",
                                        "jobs_enabled": True})
        self.refused("Tarvo status returned a different Node ID", "status")
        self.assertEqual(self.identity(), before)
        self.fault("pair/status", status=502)
        self.refused("Tarvo status HTTP 502", "status")


if __name__ == "__main__":
    unittest.main()
