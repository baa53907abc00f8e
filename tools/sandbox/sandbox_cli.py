"""What the sandbox servers share when run from the command line: an atomic
file write (tests poll for the ports file and must never read half of it) and
serving until SIGTERM or SIGINT."""
import json
import os
import pathlib
import signal
import tempfile
import threading


def write_atomically(path, text):
    path = pathlib.Path(path)
    fd, tmp = tempfile.mkstemp(prefix="." + path.name + ".", dir=path.parent or ".")
    try:
        with os.fdopen(fd, "w") as out:
            out.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def serve_until_signalled(handle, ports, ports_file=None):
    """Announces the ports (stdout and, atomically, the ports file), waits for
    a stop signal, then closes the server and removes the ports file."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        line = json.dumps(ports)
        if ports_file:
            write_atomically(ports_file, line + "\n")
        print(line, flush=True)
        while not stop.wait(1.0):
            pass
    finally:
        handle.close()
        if ports_file:
            try:
                os.unlink(ports_file)
            except OSError:
                pass
    return 0
