"""Tests for the Windows tool stand-ins the Linux test runs put on PATH."""

import io
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import unittest
from unittest import mock

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "sandbox" / "windows-tools"
SHIM_NAMES = ["icacls.exe", "takeown.exe", "tasklist.exe", "taskkill.exe",
              "schtasks.exe", "nvidia-smi.exe", "explorer.exe", "xdg-open"]

STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4

SC_MODULE = None


def load_tool_shim():
    # The tools folder stays free of bytecode caches: it is on PATH in tests.
    saved = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(TOOLS))
    try:
        import tool_shim
    finally:
        sys.path.remove(str(TOOLS))
        sys.dont_write_bytecode = saved
    return tool_shim


def load_sc_module():
    global SC_MODULE
    if SC_MODULE is not None:
        return SC_MODULE
    path = TOOLS / "sc.exe"
    module = types.ModuleType("sc_tool")
    module.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    SC_MODULE = module
    return module


class _Capture:
    def __init__(self):
        self.buffer = io.BytesIO()

    def flush(self):
        pass


def base_env():
    env = dict(os.environ)
    # This interpreter's folder right after the tools: "env python3" then
    # skips version-manager wrappers, which cost far more than the tools do.
    env["PATH"] = os.pathsep.join([str(TOOLS), os.path.dirname(sys.executable),
                                   env.get("PATH", "")])
    env.pop("TARVO_SHIM_DIR", None)
    env.pop("TARVO_SC_REGISTRY", None)
    env.pop("TARVO_SC_CRLF", None)
    return env


def read_calls(folder):
    path = pathlib.Path(folder) / "calls.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


# A service that reports like the agent does: RUNNING once up, STOPPED on
# the way out after SIGTERM.  It also reports what it was started with.
SERVICE_SCRIPT = textwrap.dedent("""\
    import json, os, signal, sys, time
    status = os.environ["TARVO_SERVICE_STATUS_FILE"]
    def report(state):
        tmp = status + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\\nextra detail\\n" % state)
        os.replace(tmp, status)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *a: stopping.append(1))
    print(json.dumps({"argv": sys.argv[1:], "status": status}), flush=True)
    report(4)
    while not stopping:
        time.sleep(0.02)
    report(1)
""")


class ScTestCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.work = pathlib.Path(tmp.name)
        self.registry = self.work / "registry"
        self.registry.mkdir()
        self.env = base_env()
        self.env["TARVO_SC_REGISTRY"] = str(self.registry)
        self.service_script = self.work / "svc.py"
        self.service_script.write_text(SERVICE_SCRIPT)
        self.addCleanup(self.kill_services)

    def kill_services(self):
        """Ends every service that sc.exe started for this test, running or
        not, and whether or not the test got as far as stopping it.

        The registry cannot say which: a service deleted while running keeps
        running with its entry gone, as on Windows.  What every one of them
        carries is the status file that sc.exe gave it, inside this test's
        registry, so that is what the process table is searched for."""
        marker = ("TARVO_SERVICE_STATUS_FILE=%s%s" % (self.registry, os.sep)).encode()
        for proc in pathlib.Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                environ = (proc / "environ").read_bytes().split(b"\0")
            except OSError:  # gone already, or someone else's
                continue
            if any(var.startswith(marker) for var in environ):
                try:
                    os.kill(int(proc.name), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def sc(self, *args, env=None):
        return subprocess.run(["sc.exe", *args], env=env or self.env,
                              capture_output=True, text=True, timeout=20)

    def sc_inproc(self, *args):
        """Run sc.exe's main in this process: same code, no interpreter start.

        Returns the full Windows error number, which a real exit status
        would cut to its low byte.
        """
        out = _Capture()
        with mock.patch.dict(os.environ, {"TARVO_SC_REGISTRY": str(self.registry)}), \
                mock.patch.object(sys, "stdout", out):
            code = load_sc_module().main(list(args))
        return code, out.buffer.getvalue().decode()

    def service_bin_path(self, *extra):
        return " ".join(['"%s"' % sys.executable, '"%s"' % self.service_script, *extra])

    def create(self, name, *options):
        r = self.sc("create", name, "binPath=", self.service_bin_path(), *options)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def state_of(self, name, in_process=False):
        if in_process:
            code, out = self.sc_inproc("query", name)
        else:
            r = self.sc("query", name)
            code, out = r.returncode, r.stdout
        self.assertEqual(code, 0, out)
        for line in out.splitlines():
            if line.strip().startswith("STATE"):
                return int(line.split(":")[1].split()[0])
        self.fail("no STATE line in:\n" + out)

    def wait_for_state(self, name, wanted, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            state = self.state_of(name)
            if state == wanted or time.monotonic() > deadline:
                self.assertEqual(state, wanted)
                return
            time.sleep(0.05)

    def entry(self, name):
        return json.loads((self.registry / (name.lower() + ".json")).read_text())


class ServiceLifecycleTest(ScTestCase):
    def test_create_start_stop_delete(self):
        name = "TarvoRealNodeV13"
        r = self.sc("create", name, "binPath=",
                    self.service_bin_path('"two words"', 'back\\\\"slash'),
                    "start=", "auto")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "[SC] CreateService SUCCESS"))
        self.assertEqual(self.state_of(name), STOPPED)

        r = self.sc("start", name)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("STATE              : 2  START_PENDING \n", r.stdout)
        pid = self.entry(name)["pid"]
        self.assertIn("PID                : %d\n" % pid, r.stdout)

        self.wait_for_state(name, RUNNING)
        r = self.sc("query", name)
        self.assertEqual(r.stdout, textwrap.dedent("""\

            SERVICE_NAME: TarvoRealNodeV13 
                    TYPE               : 10  WIN32_OWN_PROCESS  
                    STATE              : 4  RUNNING 
                                            (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)
                    WIN32_EXIT_CODE    : 0  (0x0)
                    SERVICE_EXIT_CODE  : 0  (0x0)
                    CHECKPOINT         : 0x0
                    WAIT_HINT          : 0x0
            """))

        # The service saw its binPath split by Windows rules and got the
        # status file in its environment; its output lands in <name>.out.
        report = json.loads((self.registry / "tarvorealnodev13.out").read_text().splitlines()[0])
        self.assertEqual(report["argv"], ["two words", 'back\\slash'])
        self.assertEqual(report["status"], str(self.registry / "tarvorealnodev13.status"))

        r = self.sc("start", name)
        self.assertEqual(r.returncode, 1056 & 0xFF)
        self.assertIn("[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.", r.stdout)

        r = self.sc("stop", name)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("STATE              : 3  STOP_PENDING \n", r.stdout)
        self.wait_for_state(name, STOPPED)

        r = self.sc("stop", name)
        self.assertEqual(r.returncode, 1062 & 0xFF)
        self.assertIn("[SC] ControlService FAILED 1062:\n\nThe service has not been started.", r.stdout)

        # Stopped services start again.
        self.assertEqual(self.sc("start", name).returncode, 0)
        self.wait_for_state(name, RUNNING)
        self.assertNotEqual(self.entry(name)["pid"], pid)

        r = self.sc("delete", name)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "[SC] DeleteService SUCCESS"))
        self.assertEqual(self.sc("query", name).returncode, 1060 & 0xFF)

    def test_query_never_shows_running_right_after_stop(self):
        self.create("svc")
        self.sc("start", "svc")
        self.wait_for_state("svc", RUNNING)
        self.sc("stop", "svc")
        self.assertIn(self.state_of("svc"), (STOP_PENDING, STOPPED))

    def test_dead_process_is_stopped_whatever_the_status_file_says(self):
        self.create("svc")
        self.sc("start", "svc")
        self.wait_for_state("svc", RUNNING)
        os.kill(self.entry("svc")["pid"], signal.SIGKILL)
        self.wait_for_state("svc", STOPPED)
        self.assertTrue((self.registry / "svc.status").read_text().startswith("4"))
        # ...and it can be started again.
        self.assertEqual(self.sc("start", "svc").returncode, 0)

    def test_status_file_contents(self):
        # A live process that never reports, so the test owns the file.
        r = self.sc("create", "quiet", "binPath=", "sleep 30")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.sc("start", "quiet").returncode, 0)
        status = self.registry / "quiet.status"
        self.assertEqual(status.read_text().split()[0], "2")
        cases = [
            ("4", RUNNING),
            ("4\n", RUNNING),
            ("3 stopping\nmore", STOP_PENDING),
            (" 4 1067", RUNNING),
            ("", START_PENDING),     # caught mid-write
            ("garbage", START_PENDING),
            ("9", START_PENDING),    # not a service state
            ("1\n", STOPPED),        # reported STOPPED, not yet exited
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                status.write_text(content)
                self.assertEqual(self.state_of("quiet", in_process=True), expected)
        # A service that reported STOPPED may be started again.
        status.write_text("1")
        self.assertEqual(self.sc("start", "quiet").returncode, 0)

    def test_service_names_are_case_insensitive(self):
        self.create("TarvoSvc")
        self.assertTrue((self.registry / "tarvosvc.json").exists())
        r = self.sc("query", "TARVOSVC")
        self.assertEqual(r.returncode, 0)
        self.assertIn("SERVICE_NAME: TarvoSvc \n", r.stdout)
        r = self.sc("create", "tarvosvc", "binPath=", "x")
        self.assertEqual(r.returncode, 1073 & 0xFF)

    def test_start_failures(self):
        cases = [
            ("missing program", ["binPath=", str(self.work / "nope" / "agent")], 2,
             "[SC] StartService FAILED 2:"),
            ("disabled", ["binPath=", "sleep 30", "start=", "disabled"], 1058,
             "[SC] StartService FAILED 1058:"),
        ]
        for label, options, code, text in cases:
            with self.subTest(label):
                name = label.replace(" ", "")
                self.assertEqual(self.sc("create", name, *options).returncode, 0)
                r = self.sc("start", name)
                self.assertEqual(r.returncode, code & 0xFF)
                self.assertIn(text, r.stdout)
                self.assertEqual(self.state_of(name), STOPPED)


class ScConfigurationTest(ScTestCase):
    # Argument handling runs in-process; the lifecycle tests cover the
    # real executable end to end.

    def test_settings_are_stored(self):
        code, out = self.sc_inproc("create", "Agent", "BINPATH=", '"C:\\Program Files\\a.exe" run',
                                   "Start=", "delayed-auto", "DisplayName=", "Tarvo Agent",
                                   "obj=", "NT AUTHORITY\\LocalService")
        self.assertEqual(code, 0, out)
        steps = [
            (["config", "Agent", "start=", "demand"], "[SC] ChangeServiceConfig SUCCESS"),
            (["description", "Agent", "Runs Tarvo jobs"], "[SC] ChangeServiceConfig2 SUCCESS"),
            (["failure", "Agent", "reset=", "86400", "actions=", "restart/60000/restart/60000//0"],
             "[SC] ChangeServiceConfig2 SUCCESS"),
            (["failureflag", "Agent", "1"], "[SC] ChangeServiceConfig2 SUCCESS"),
            (["sidtype", "Agent", "unrestricted"], "[SC] ChangeServiceConfig2 SUCCESS"),
        ]
        for args, message in steps:
            code, out = self.sc_inproc(*args)
            self.assertEqual((code, out.strip()), (0, message), args)
        entry = self.entry("agent")
        expected = {
            "name": "Agent",
            "binPath": '"C:\\Program Files\\a.exe" run',
            "start": "demand",
            "DisplayName": "Tarvo Agent",
            "obj": "NT AUTHORITY\\LocalService",
            "description": "Runs Tarvo jobs",
            "reset": "86400",
            "actions": "restart/60000/restart/60000//0",
            "failure_actions": [{"type": "restart", "delay_ms": 60000},
                                {"type": "restart", "delay_ms": 60000},
                                {"type": "none", "delay_ms": 0}],
            "failureflag": 1,
            "sidtype": "unrestricted",
        }
        self.assertEqual({k: entry.get(k) for k in expected}, expected)
        code, out = self.sc_inproc("qc", "agent")
        self.assertEqual(code, 0)
        self.assertIn('BINARY_PATH_NAME   : "C:\\Program Files\\a.exe" run\n', out)
        self.assertIn("START_TYPE         : 3   DEMAND_START\n", out)

    def test_malformed_arguments_are_rejected(self):
        self.sc_inproc("create", "svc", "binPath=", "x")
        before = self.entry("svc")
        cases = [
            ("key and value glued", ["config", "svc", "start=demand"]),
            ("key without '='", ["config", "svc", "start", "demand"]),
            ("missing value", ["config", "svc", "start="]),
            ("unknown key", ["config", "svc", "colour=", "red"]),
            ("bad start type", ["config", "svc", "start=", "sometimes"]),
            ("actions without reset", ["failure", "svc", "actions=", "restart/1000"]),
            ("odd action list", ["failure", "svc", "reset=", "0", "actions=", "restart"]),
            ("unknown action", ["failure", "svc", "reset=", "0", "actions=", "explode/1"]),
            ("bad failure flag", ["failureflag", "svc", "yes"]),
            ("bad sid type", ["sidtype", "svc", "everyone"]),
            ("description in pieces", ["description", "svc", "two", "words"]),
            ("create without binPath", ["create", "other", "start=", "auto"]),
            ("unknown verb", ["frobnicate", "svc"]),
            ("no service name", ["query"]),
        ]
        for label, args in cases:
            with self.subTest(label):
                code, out = self.sc_inproc(*args)
                self.assertEqual(code, 1639, out)
                self.assertIn("USAGE", out)
        self.assertEqual(self.entry("svc"), before)
        self.assertFalse((self.registry / "other.json").exists())

    def test_unknown_service(self):
        for verb, extra in [("config", ["start=", "auto"]), ("description", ["x"]),
                            ("failure", ["reset=", "0", "actions=", "restart/1"]),
                            ("failureflag", ["1"]), ("sidtype", ["none"]), ("qc", []),
                            ("start", []), ("stop", []), ("delete", [])]:
            with self.subTest(verb):
                code, out = self.sc_inproc(verb, "ghost", *extra)
                self.assertEqual(code, 1060)
                self.assertEqual(out, "[SC] OpenService FAILED 1060:\n\nThe specified service "
                                      "does not exist as an installed service.\n\n")
        code, out = self.sc_inproc("query", "ghost")
        self.assertEqual(code, 1060)
        self.assertEqual(out.splitlines()[0],
                         "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:")
        self.assertEqual(list(self.registry.glob("*.json")), [])

    def test_create_twice(self):
        self.sc_inproc("create", "svc", "binPath=", "first")
        code, out = self.sc_inproc("create", "svc", "binPath=", "other")
        self.assertEqual(code, 1073)
        self.assertIn("[SC] CreateService FAILED 1073:\n\nThe specified service already exists.",
                      out)
        self.assertEqual(self.entry("svc")["binPath"], "first")


class ScHarnessTest(ScTestCase):
    def test_fault_injection(self):
        self.create("svc")
        cases = [
            ("exit=5\nAccess is denied.\n", 5, "Access is denied.\n"),
            ("[SC] OpenSCManager FAILED 5:\n", 1, "[SC] OpenSCManager FAILED 5:\n"),
        ]
        for content, code, output in cases:
            with self.subTest(content=content):
                (self.registry / "start.fail").write_text(content)
                r = self.sc("start", "svc")
                self.assertEqual((r.returncode, r.stdout), (code, output))
                self.assertIsNone(self.entry("svc").get("pid"))
        # Other verbs are unaffected.
        self.assertEqual(self.sc("query", "svc").returncode, 0)

    def test_sleep_injection_delays_only_that_verb(self):
        self.create("svc")
        (self.registry / "query.sleep").write_text("0.4\n")
        began = time.monotonic()
        self.assertEqual(self.sc("query", "svc").returncode, 0)
        self.assertGreaterEqual(time.monotonic() - began, 0.4)

    def test_every_call_is_recorded(self):
        self.sc("query", "ghost")
        self.sc("create", "svc", "binPath=", "a b")
        self.assertEqual([c["args"] for c in read_calls(self.registry)],
                         [["query", "ghost"], ["create", "svc", "binPath=", "a b"]])
        self.assertEqual({c["tool"] for c in read_calls(self.registry)}, {"sc.exe"})

    def test_registry_folder_is_required(self):
        env = dict(self.env)
        del env["TARVO_SC_REGISTRY"]
        r = self.sc("query", "svc", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("TARVO_SC_REGISTRY", r.stderr)

    def test_crlf_output_on_request(self):
        self.create("svc")
        env = dict(self.env, TARVO_SC_CRLF="1")
        out = subprocess.run(["sc.exe", "query", "svc"], env=env, capture_output=True).stdout
        self.assertIn(b"STATE              : 1  STOPPED \r\n", out)
        self.assertNotIn(b"\r\r", out)
        self.assertEqual(out.count(b"\n"), out.count(b"\r\n"))


class CommandLineSplitTest(unittest.TestCase):
    # CommandLineToArgvW's rules, which is how binPath becomes argv.
    CASES = [
        ('"C:\\Program Files\\Tarvo\\agent.exe" --service',
         ["C:\\Program Files\\Tarvo\\agent.exe", "--service"]),
        ("C:\\Tarvo\\agent.exe run", ["C:\\Tarvo\\agent.exe", "run"]),
        ('"C:\\dir\\"x', ["C:\\dir\\", "x"]),       # no escapes in the program name
        ('p "a b" c', ["p", "a b", "c"]),
        ('p a\\\\"b c"', ["p", "a\\b c"]),         # 2n backslashes + quote
        ('p a\\\\\\"b', ["p", 'a\\"b']),           # 2n+1 backslashes + quote
        ("p a\\\\b", ["p", "a\\\\b"]),             # backslashes alone are literal
        ('p "C:\\data dir\\\\"', ["p", "C:\\data dir\\"]),
        ('p ""', ["p", ""]),
        ("p\ta \t b  ", ["p", "a", "b"]),
        ('p --config="x y"', ["p", "--config=x y"]),
        ("p", ["p"]),
        ("", []),
    ]

    def test_cases(self):
        split = load_sc_module().split_command_line
        for line, expected in self.CASES:
            with self.subTest(line=line):
                self.assertEqual(split(line), expected)


class ToolShimTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name)
        self.env = base_env()
        self.env["TARVO_SHIM_DIR"] = str(self.dir)

    def run_tool(self, name, *args, env=None):
        return subprocess.run([name, *args], env=env or self.env,
                              capture_output=True, text=True, timeout=20)

    def behave(self, name, **behaviour):
        (self.dir / (name + ".json")).write_text(json.dumps(behaviour))

    def test_each_tool_records_its_own_name(self):
        for name in SHIM_NAMES:
            r = self.run_tool(name, "/arg one", "")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""), name)
        calls = read_calls(self.dir)
        self.assertEqual([(c["tool"], c["args"]) for c in calls],
                         [(n, ["/arg one", ""]) for n in SHIM_NAMES])
        self.assertTrue(all(abs(c["time"] - time.time()) < 60 for c in calls))

    def test_without_shim_dir_succeeds_silently(self):
        env = base_env()
        r = self.run_tool("icacls.exe", "C:\\x", "/grant", "Users:F", env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_scripted_answer(self):
        self.behave("tasklist.exe", stdout="Image Name\r\nagent.exe  42\r\n",
                    stderr="warn\n", exit=3)
        r = subprocess.run(["tasklist.exe", "/FI", "PID eq 42"], env=self.env,
                           capture_output=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (3, b"Image Name\r\nagent.exe  42\r\n", b"warn\n"))

    def test_fail_times_then_success(self):
        self.behave("takeown.exe", fail_times=2, fail_output="ERROR: busy\n",
                    stdout="SUCCESS\n")
        results = [self.run_tool("takeown.exe", "/F", "x") for _ in range(3)]
        self.assertEqual([(r.returncode, r.stdout) for r in results],
                         [(1, "ERROR: busy\n"), (1, "ERROR: busy\n"), (0, "SUCCESS\n")])
        self.assertEqual((self.dir / "takeown.exe.count").read_text().strip(), "3")

    def test_only_calls_with_the_given_arguments_fail_after_the_first_ones(self):
        self.behave("icacls.exe", stdout="done\n", fail_output="Access is denied.\n",
                    fail_exit=5, fail_matching={"args": ["C:\\cfg", "/reset"], "after": 1})
        calls = [("C:\\cfg", "/reset", "/T"), ("C:\\other", "/reset"), ("C:\\cfg", "/grant:r"),
                 ("C:\\cfg", "/reset"), ("/reset", "C:\\cfg")]
        results = [self.run_tool("icacls.exe", *args) for args in calls]
        self.assertEqual([(r.returncode, r.stdout) for r in results],
                         [(0, "done\n"), (0, "done\n"), (0, "done\n"),
                          (5, "Access is denied.\n"), (5, "Access is denied.\n")])

    def test_sequence_of_answers(self):
        self.behave("schtasks.exe", exit=0, sequence=[{"stdout": "first\n"},
                                                      {"stdout": "rest\n", "exit": 4}])
        results = [self.run_tool("schtasks.exe") for _ in range(3)]
        self.assertEqual([(r.returncode, r.stdout) for r in results],
                         [(0, "first\n"), (4, "rest\n"), (4, "rest\n")])

    def test_concurrent_calls_keep_whole_lines(self):
        procs = [subprocess.Popen(["taskkill.exe", "/PID", str(i), "/T", "/F"], env=self.env)
                 for i in range(8)]
        for p in procs:
            self.assertEqual(p.wait(timeout=20), 0)
        calls = read_calls(self.dir)
        self.assertEqual(sorted(int(c["args"][1]) for c in calls), list(range(8)))
        self.assertEqual((self.dir / "taskkill.exe.count").read_text().strip(), "8")

    GPU_QUERY = ["--query-gpu=name,memory.total,memory.used,utilization.gpu",
                 "--format=csv,noheader,nounits"]

    def test_nvidia_smi_answers_for_the_configured_cards(self):
        rtx = {"name": "NVIDIA GeForce RTX 4070", "memory.total": 12282, "memory.used": 512,
               "utilization.gpu": 95}
        cases = [
            # cards, arguments, stdout, exit status
            ([rtx], self.GPU_QUERY, "NVIDIA GeForce RTX 4070, 12282, 512, 95\r\n", 0),
            ([rtx, {"name": "NVIDIA RTX A4000", "memory.total": 16376}], self.GPU_QUERY,
             "NVIDIA GeForce RTX 4070, 12282, 512, 95\r\n"
             "NVIDIA RTX A4000, 16376, [N/A], [N/A]\r\n", 0),
            ([rtx], ["--query-gpu", "index,memory.free,utilization.gpu", "--format=csv"],
             "index, memory.free [MiB], utilization.gpu [%]\r\n0, 11770 MiB, 95 %\r\n", 0),
            ([rtx], ["--query-gpu=name,clocks.sm", "--format=csv"],
             'Field "clocks.sm" is not a valid field to query.\n\n', 2),
            ([], self.GPU_QUERY, "No devices were found\n", 6),
        ]
        for cards, args, stdout, status in cases:
            with self.subTest(cards=cards, args=args):
                self.behave("nvidia-smi.exe", gpus=cards, stdout="only without a query\n")
                r = subprocess.run(["nvidia-smi.exe", *args], env=self.env, capture_output=True,
                                   timeout=20)
                self.assertEqual((r.stdout.decode(), r.returncode), (stdout, status))
        r = self.run_tool("nvidia-smi.exe")
        self.assertEqual((r.stdout, r.returncode), ("only without a query\n", 0))

    def test_a_card_can_get_busy_and_idle_while_the_tool_is_called(self):
        tool_shim = load_tool_shim()

        def load_seen():
            r = self.run_tool("nvidia-smi.exe", *self.GPU_QUERY)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return int(r.stdout.split(",")[-1])

        card = {"name": "NVIDIA GeForce RTX 4070", "memory.total": 12282, "memory.used": 512}
        for load in (95, 3):
            tool_shim.write_behaviour(str(self.dir), "nvidia-smi.exe",
                                      {"gpus": [{**card, "utilization.gpu": load}]})
            self.assertEqual(load_seen(), load)
        # A file caught half written, as a plain rewrite leaves it for a
        # moment, is read again rather than failing the call.
        path = self.dir / "nvidia-smi.exe.json"
        path.write_text('{"gpus": [{"name": "NVIDIA GeForce RTX 4070", "utiliz')
        p = subprocess.Popen(["nvidia-smi.exe", *self.GPU_QUERY], env=self.env,
                             stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(0.2)
            path.write_text(json.dumps({"gpus": [{**card, "utilization.gpu": 41}]}))
            out, _ = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual((p.returncode, out), (0, "NVIDIA GeForce RTX 4070, 12282, 512, 41\n"))

    def test_sleepers(self):
        cases = [
            # (behaviour, how long the shim itself must live at least / at most)
            ({"sleep": 0.3}, 0.3, None),
            ({"sleep": 0.3, "spawn_sleeper": True}, 0.3, None),
            ({"sleep": 3, "spawn_sleeper": "background", "stdout": "done\n"}, 0, 2.0),
        ]
        for behaviour, at_least, at_most in cases:
            with self.subTest(behaviour=behaviour):
                self.behave("nvidia-smi.exe", **behaviour)
                began = time.monotonic()
                p = subprocess.Popen(["nvidia-smi.exe"], env=self.env,
                                     stdout=subprocess.PIPE, start_new_session=True)
                try:
                    p.wait(timeout=10)
                    lived = time.monotonic() - began
                    self.assertGreaterEqual(lived, at_least)
                    if at_most is not None:
                        self.assertLess(lived, at_most)
                        # The grandchild still holds the output pipe open.
                        self.assertEqual(p.stdout.read1(), b"done\n")
                        os.set_blocking(p.stdout.fileno(), False)
                        self.assertIsNone(p.stdout.read())
                finally:
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    p.stdout.close()
                    p.wait()


if __name__ == "__main__":
    unittest.main()
