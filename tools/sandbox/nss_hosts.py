"""Makes sandbox host names resolve to loopback in one child process.

The node talks to a bridge only under the private DNS suffix, so tests need
bridge.sandbox.ts.net to reach the sandbox bridge on 127.0.0.1. Debian's
nss_wrapper does that for the processes started with its environment: no
root, no change to /etc/hosts, nothing that outlives the test.

    env = nss_hosts.environment(folder)   # raises nss_hosts.Unavailable
    subprocess.run(command, env={**os.environ, **env})

Tests turn Unavailable into a skip:

    try:
        env = nss_hosts.environment(folder)
    except nss_hosts.Unavailable as exc:
        raise unittest.SkipTest(str(exc))
"""
import os
import pathlib
import sysconfig

# Sibling modules: run from or imported with this folder on sys.path.
import make_test_ca
import sandbox_cli

_MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
LIBRARY_CANDIDATES = (f"/usr/lib/{_MULTIARCH}/libnss_wrapper.so",
                      "/usr/lib/libnss_wrapper.so")
HOSTS_FILE = "nss-wrapper-hosts"


class Unavailable(RuntimeError):
    """nss_wrapper is not installed; a test that needs it should skip."""


def library():
    """The path of libnss_wrapper.so; Unavailable when it is missing."""
    for path in LIBRARY_CANDIDATES:
        if os.path.isfile(path):
            return path
    raise Unavailable("libnss_wrapper.so is not installed (Debian package "
                      "libnss-wrapper, installed by scripts/bootstrap)")


def environment(folder, hosts=None, base=None):
    """Writes a hosts file into folder and returns the variables to add to a
    child's environment so that it resolves those names.

    hosts maps names to addresses (default: the bridge host to 127.0.0.1).
    base is the environment the child starts from (default os.environ): a
    preload already there, such as faketime's, is kept after nss_wrapper.
    """
    preload = library()
    if hosts is None:
        hosts = {make_test_ca.BRIDGE_HOST: "127.0.0.1"}
    path = pathlib.Path(folder).resolve() / HOSTS_FILE
    path.parent.mkdir(parents=True, exist_ok=True)
    sandbox_cli.write_atomically(
        path, "".join(f"{address} {name}\n" for name, address in hosts.items()))
    before = (os.environ if base is None else base).get("LD_PRELOAD", "").strip()
    return {"LD_PRELOAD": f"{preload}:{before}" if before else preload,
            "NSS_WRAPPER_HOSTS": str(path)}
