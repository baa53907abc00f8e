"""A node in a small network: the sandbox coordinator on the port that the
test build's coordinator origin names, the sandbox model server on 11434, and
an identity that the coordinator knows, written where the service reads it."""
import hashlib
import json
import secrets
import ssl
import sys
import urllib.request

from support import REPO, AgentTestCase

sys.path.insert(0, str(REPO / "tools" / "sandbox"))
import coordinator  # noqa: E402
import model_server  # noqa: E402

COORDINATOR_PORT = 18443
# The CA that the test build trusts (TARVO_TRUSTED_CA_FILE of the linux presets).
CERTS = REPO / "build" / "test-ca"
MODEL = "qwen3:4b-instruct"


class CloudTestCase(AgentTestCase):
    with_model_server = True

    def setUp(self):
        super().setUp()
        self.coordinator = coordinator.start(CERTS, port=COORDINATOR_PORT)
        self.addCleanup(self.coordinator.close)
        if self.with_model_server:
            self.models = model_server.start(port=11434, models=[MODEL])
            self.addCleanup(self.models.close)
        self.config = self.root / "config"

    def pair_node(self, active=True, wallet=True):
        """Pairs a new identity with the coordinator the way enrollment does
        (only the token's digest leaves the node) and stores it."""
        self.node_id = "tarvo-node-" + secrets.token_hex(12)
        self.token = secrets.token_hex(32)
        body = {"node_id": self.node_id,
                "token_hash": hashlib.sha256(self.token.encode()).hexdigest(),
                "computer": "TEST-PC", "gpu": "not_detected",
                "owner_email": "owner@example.com"}
        answer = self.post("/tarvo/node/api/pair/start", body)
        self.assertTrue(answer["ok"], answer)
        if active:
            self.coordinator.control("confirm-email", node_id=self.node_id)
        if wallet:
            self.coordinator.control("wallet", node_id=self.node_id)
        self.write_identity(approved=active and wallet,
                            wallet_state="linked" if active and wallet else "")

    def write_identity(self, approved=False, wallet_state=""):
        self.config.mkdir(parents=True, exist_ok=True)
        record = {"node_id": self.node_id, "token": self.token, "approved": approved,
                  "wallet_state": wallet_state, "owner_email": "owner@example.com",
                  "masked_email": "o***@example.com", "resends_remaining": 10,
                  "expires_minutes": 1440}
        (self.config / "cloud.json").write_text(json.dumps(record, indent=2))

    def identity(self):
        return json.loads((self.config / "cloud.json").read_text())

    def post(self, path, body):
        context = ssl.create_default_context(cafile=self.coordinator.ca_file)
        request = urllib.request.Request(self.coordinator.url(path), json.dumps(body).encode(),
                                         {"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return json.loads(response.read())

    def run_node(self):
        self.install_service()
        self.start_service()

    def node_requests(self, endpoint):
        return self.coordinator.requests(path="/tarvo/node/api/" + endpoint)

    def wait_for_log(self, text, seconds=20):
        return self.wait_for(lambda: text in self.log(), seconds, repr(text) + " in the agent log")

    def wait_for_heartbeats(self, count, seconds=20):
        def arrived():
            beat = self.coordinator.heartbeat(self.node_id)
            return beat if beat and beat.get("count", 0) >= count else None
        return self.wait_for(arrived, seconds, f"{count} coordinator heartbeat(s)")
