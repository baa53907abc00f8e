#!/usr/bin/env python3
"""Create a throwaway certificate authority and a server certificate for tests.

    python3 make_test_ca.py OUTDIR [--force]

OUTDIR receives:
  ca.pem, ca.key          self-signed CA "Tarvo Test CA" (EC P-256, 30 days)
  server.pem, server.key  leaf for DNS:localhost, DNS:bridge.sandbox.ts.net
                          and IP:127.0.0.1, signed by the CA (30 days);
                          server.pem holds only the leaf

An existing set is reused when it is complete, consistent and the certificates
stay valid for at least one more day, and the leaf covers every name above;
anything else regenerates all four files.
Several processes may run this on the same OUTDIR at once.

Importable: ensure_ca(outdir) returns a dict of paths.
"""

import argparse
import fcntl
import os
import pathlib
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

CA_NAME = "Tarvo Test CA"
# The bridge an invitation names must sit on a host under the private DNS
# suffix; tests resolve this name to 127.0.0.1 (nss_hosts.py).
BRIDGE_HOST = "bridge.sandbox.ts.net"
VALID_DAYS = 30
MIN_VALID_SECONDS = 86400

# Keys in the dict ensure_ca() returns, and the file each one names.
FILES = {
    "ca_cert": "ca.pem",
    "ca_key": "ca.key",
    "server_cert": "server.pem",
    "server_key": "server.key",
}
# The order matters if a run dies halfway through the renames: the server
# certificate goes last, so a half-replaced set never verifies against the CA
# and the next run regenerates it.
INSTALL_ORDER = ("ca_key", "ca_cert", "server_key", "server_cert")

# Own configuration files keep the result independent of the system's
# openssl.cnf, whose default sections add or clash with extensions.
CA_CONFIG = f"""\
[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_ca

[dn]
CN = {CA_NAME}

[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

SERVER_CONFIG = f"""\
[req]
distinguished_name = dn
prompt = no

[dn]
CN = localhost

[v3_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, DNS:{BRIDGE_HOST}, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


class CertError(RuntimeError):
    pass


def _openssl(*args, cwd=None, check=True):
    exe = shutil.which("openssl")
    if exe is None:
        raise CertError("the openssl command-line tool is not on PATH")
    result = subprocess.run([exe, *args], cwd=cwd, capture_output=True,
                            text=True, timeout=60)
    if check and result.returncode != 0:
        raise CertError(f"openssl {' '.join(args)} failed "
                        f"({result.returncode}): {result.stderr.strip()}")
    return result


def _paths(outdir):
    return {key: outdir / name for key, name in FILES.items()}


def _is_usable(paths, min_valid_seconds):
    if not all(p.is_file() for p in paths.values()):
        return False
    ca, leaf = str(paths["ca_cert"]), str(paths["server_cert"])
    verify = ["verify", "-CAfile", ca, "-purpose", "sslserver"]
    # Checked now and at the end of the margin: both certificates must cover
    # the whole window, and "now" also rejects a notBefore in the future.
    # openssl takes one host name per run, so the names are spread over the
    # two runs; a set from before the bridge name existed fails the second.
    later = str(int(time.time()) + min_valid_seconds)
    runs = (["-verify_hostname", "localhost", "-verify_ip", "127.0.0.1"],
            ["-verify_hostname", BRIDGE_HOST, "-attime", later])
    for extra in runs:
        if _openssl(*verify, *extra, leaf, check=False).returncode != 0:
            return False
    # A run that died between writing server.key and server.pem leaves a key
    # that does not belong to the certificate; TLS would fail much later.
    from_key = _openssl("pkey", "-in", str(paths["server_key"]), "-pubout",
                        check=False)
    from_cert = _openssl("x509", "-in", leaf, "-noout", "-pubkey", check=False)
    if from_key.returncode != 0 or from_cert.returncode != 0:
        return False
    return from_key.stdout.strip() == from_cert.stdout.strip()


def _generate(workdir):
    (workdir / "ca.cnf").write_text(CA_CONFIG)
    (workdir / "server.cnf").write_text(SERVER_CONFIG)
    _openssl("req", "-x509", "-config", "ca.cnf", *EC_KEY,
             "-keyout", "ca.key", "-out", "ca.pem", "-days", str(VALID_DAYS),
             "-sha256", cwd=workdir)
    _openssl("req", "-new", "-config", "server.cnf", *EC_KEY,
             "-keyout", "server.key", "-out", "server.csr", cwd=workdir)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
             "-CAkey", "ca.key", "-set_serial", "0x" + secrets.token_hex(16),
             "-days", str(VALID_DAYS), "-sha256", "-extfile", "server.cnf",
             "-extensions", "v3_server", "-out", "server.pem", cwd=workdir)


def ensure_ca(outdir, force=False, min_valid_seconds=MIN_VALID_SECONDS):
    """Make sure OUTDIR holds a usable CA and server certificate.

    Returns {"dir", "ca_cert", "ca_key", "server_cert", "server_key"} as
    absolute path strings.
    """
    outdir = pathlib.Path(outdir).resolve()
    outdir.mkdir(parents=True, exist_ok=True)
    paths = _paths(outdir)
    with open(outdir / ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if force or not _is_usable(paths, min_valid_seconds):
                workdir = pathlib.Path(tempfile.mkdtemp(prefix=".gen-",
                                                        dir=outdir))
                try:
                    _generate(workdir)
                    for key in INSTALL_ORDER:
                        os.replace(workdir / FILES[key], paths[key])
                finally:
                    shutil.rmtree(workdir, ignore_errors=True)
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    result = {key: str(path) for key, path in paths.items()}
    result["dir"] = str(outdir)
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--force", action="store_true",
                        help="regenerate even if the existing set is usable")
    args = parser.parse_args(argv)
    try:
        result = ensure_ca(args.outdir, force=args.force)
    except CertError as exc:
        print(f"make_test_ca: {exc}", file=sys.stderr)
        return 1
    print(result["dir"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
