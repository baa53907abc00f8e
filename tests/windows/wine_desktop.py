"""A Wine desktop that an automated owner can see and use.

An X server without a screen (Xvfb), a private Wine prefix in the build
folder whose every program opens in one virtual desktop of a fixed size, the
fonts the setup window names mapped to Debian's Noto fonts, and the tools to
look at the setup window (tarvo-window-probe.exe), drive it (xdotool) and
photograph it (ImageMagick).
"""
import glob
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

DESKTOP_SIZE = (1000, 860)
SETUP_WINDOW_CLASS = "TarvoNodeSetupV1211"
# The window's language list, in its order.
LANGUAGE_NAMES = ["English", "ไทย", "Deutsch", "日本語", "한국어", "Español", "العربية"]

# "Segoe UI" does not exist under Wine, and Wine does not take missing
# glyphs from linked fonts the way Windows does. So the name is mapped to one
# Debian font that holds both Latin and the script of the language shown.
SEGOE_UI_STAND_INS = {
    "th": "Loma",
    "ja": "Noto Sans CJK JP",
    "ko": "Noto Sans CJK JP",
    "ar": "DejaVu Sans",
}
LATIN_STAND_IN = "Noto Sans"



def install_tool_doubles(build, prefix):
    """Puts the stand-ins for what Wine's tools lack into the prefix's system
    folder: takeown.exe, and an sc.exe that answers the verbs Wine's refuses
    and hands every other one to Wine's own, kept as wine-sc.exe. The system
    folder is where the agent takes these tools from, never PATH."""
    system32 = prefix / "drive_c" / "windows" / "system32"
    builtin = sorted(glob.glob("/usr/lib/*/wine/x86_64-windows/sc.exe") +
                     glob.glob("/usr/lib/wine/x86_64-windows/sc.exe"))
    if not builtin:
        raise RuntimeError("Wine's own sc.exe was not found")
    shutil.copyfile(builtin[0], system32 / "wine-sc.exe")
    for tool in ("sc.exe", "takeown.exe"):
        shutil.copyfile(build / "tarvo-tool-double.exe", system32 / tool)


def windows_path(path):
    """The Z: drive path Wine gives a host path."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def density_registry(dpi):
    """The screen density of a prefix, which Wine reads when a program starts:
    the user's setting and the older machine-wide one it falls back to."""
    return [
        (r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", str(dpi)),
        (r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts",
         "LogPixels", "REG_DWORD", str(dpi)),
    ]


class WineDesktop:
    def __init__(self, build, prefix_name="wineprefix-ui", tool_doubles=False, dpi=None,
                 desktop_size=DESKTOP_SIZE):
        self.build = pathlib.Path(build).resolve()
        self.prefix = self.build / prefix_name
        # sc.exe=n: the prefix's sc.exe is then the tool double, not Wine's own.
        self.tool_doubles = tool_doubles
        # None leaves the density Wine gave the prefix (96).
        self.dpi = dpi
        self.desktop_size = desktop_size
        self.xvfb = None
        self.display = None
        self.env = None

    # -- life cycle -------------------------------------------------------
    def start(self):
        for tool in ("Xvfb", "xdotool", "import", "convert", "wine"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is missing (scripts/bootstrap installs it)")
        read_end, write_end = os.pipe()
        screen = f"{self.desktop_size[0] + 100}x{self.desktop_size[1] + 40}x24"
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten",
             "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=" + (";sc.exe=n" if self.tool_doubles else ""),
                        WINEARCH="win64",
                        DISPLAY=self.display, LANG="C.UTF-8")
        self.env.pop("LC_ALL", None)
        if not (self.prefix / "system.reg").exists():
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, check=False)
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False, timeout=60)
        subprocess.run(["wineserver", "-p"], env=self.env, check=False)
        if self.tool_doubles:
            install_tool_doubles(self.build, self.prefix)
        registry = [
            (r"HKCU\Software\Wine\Explorer", "Desktop", "REG_SZ", "Default"),
            (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "REG_SZ",
             f"{self.desktop_size[0]}x{self.desktop_size[1]}"),
        ]
        if self.dpi is not None:
            registry += density_registry(self.dpi)
        for key, name, kind, value in registry:
            self.wine("reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f")
        # Every Wine process, the desktop's too, takes the density and the
        # desktop's size once, when it starts: those that reg started, with
        # what the prefix held before, go first.
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False, timeout=60)
        subprocess.run(["wineserver", "-p"], env=self.env, check=False)
        self.use_font_for("en")
        return self

    def use_font_for(self, language):
        """Maps "Segoe UI" for the programs started from now on."""
        self.wine("reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", "Segoe UI",
                  "/t", "REG_SZ", "/d", SEGOE_UI_STAND_INS.get(language, LATIN_STAND_IN), "/f")

    def stop(self):
        if self.env is not None:
            subprocess.run(["wineserver", "-k"], env=self.env, check=False,
                           stderr=subprocess.DEVNULL)
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- Wine programs ----------------------------------------------------
    def wine(self, *args, check=True, timeout=120):
        # Files, not pipes: Wine's background processes inherit the handles
        # and would hold a pipe open long after the command ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run(["wine", *args], env=self.env, stdout=out, stderr=err,
                                  stdin=subprocess.DEVNULL, timeout=timeout).returncode
            out.seek(0)
            err.seek(0)
            result = subprocess.CompletedProcess(args, code, out.read().decode(errors="replace"),
                                                 err.read().decode(errors="replace"))
        if check and result.returncode != 0:
            raise RuntimeError(f"wine {' '.join(args)} failed ({result.returncode}):\n"
                               f"{result.stdout}\n{result.stderr}")
        return result

    def spawn(self, *args, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        return subprocess.Popen(["wine", *args], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # -- looking ----------------------------------------------------------
    def probe(self):
        out = self.wine(str(self.build / "tarvo-window-probe.exe"), "state", check=False).stdout
        try:
            return json.loads(out.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"found": False, "boxes": []}

    def wait_for(self, predicate, seconds, pause=0.3):
        end = time.time() + seconds
        while True:
            value = predicate()
            if value or time.time() >= end:
                return value
            time.sleep(pause)

    def wait_probe(self, predicate, seconds):
        """The first probe state that satisfies predicate, or the last one."""
        last = {}

        def attempt():
            nonlocal last
            last = self.probe()
            return predicate(last)

        self.wait_for(attempt, seconds, pause=0.2)
        return last

    def screenshot(self, path=None, rect=None):
        """The desktop (or the rect of it), as width, height and RGB bytes;
        saved as PNG at path when given."""
        with tempfile.TemporaryDirectory() as scratch:
            shot = pathlib.Path(scratch) / "shot.png"
            subprocess.run(["import", "-display", self.display, "-window", "root", str(shot)],
                           check=True, timeout=60)
            crop = []
            if rect:
                left, top, right, bottom = rect
                crop = ["-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage"]
            if path:
                subprocess.run(["convert", str(shot), *crop, str(path)], check=True, timeout=60)
            raw = subprocess.run(["convert", str(shot), *crop, "ppm:-"], check=True,
                                 capture_output=True, timeout=60).stdout
        return parse_ppm(raw)

    # -- using ------------------------------------------------------------
    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=30)

    def click(self, x, y):
        self.xdotool("mousemove", x, y, "click", 1)
        time.sleep(0.2)

    def click_control(self, state, control_id=None, index=None):
        control = find_control(state, control_id=control_id, index=index)
        left, top, right, bottom = control["rect"]
        self.click((left + right) // 2, (top + bottom) // 2)

    def type_text(self, text):
        self.xdotool("type", "--delay", 40, text)
        time.sleep(0.2)

    def key(self, *names):
        self.xdotool("key", "--delay", 60, *names)
        time.sleep(0.2)

    def select_language(self, state, index):
        """Opens the language list and picks entry `index` with the keyboard,
        as an owner would; tries again when a key got lost on the way (the
        list then shows another entry). Returns the state after the change."""
        for _ in range(3):
            self.click_control(state, control_id=1005)
            self.key("Home", *(["Down"] * index), "Return")
            state = self.wait_probe(
                lambda s: s.get("found") and
                find_control(s, control_id=1005)["text"] == LANGUAGE_NAMES[index], 5)
            if find_control(state, control_id=1005)["text"] == LANGUAGE_NAMES[index]:
                # The list shows the entry before the window has applied it.
                time.sleep(0.5)
                return self.wait_probe(lambda s: s.get("found"), 5)
            self.key("Escape")
        raise RuntimeError(f"could not pick {LANGUAGE_NAMES[index]} from the language list")


SETUP_WINDOW_CONTROLS = 19


def window_complete(state):
    """The setup window exists with all its controls: the probe can find it
    while they are still being made."""
    return bool(state.get("found")) and len(state.get("controls", [])) >= SETUP_WINDOW_CONTROLS


def find_control(state, control_id=None, index=None):
    controls = state.get("controls", [])
    if index is not None:
        return controls[index]
    for control in controls:
        if control["id"] == control_id:
            return control
    raise KeyError(f"no control {control_id}")


def parse_ppm(raw):
    """Width, height and RGB bytes of a binary PPM (P6, maxval 255)."""
    fields = []
    position = 0
    while len(fields) < 4:
        while raw[position:position + 1].isspace():
            position += 1
        if raw[position:position + 1] == b"#":
            position = raw.index(b"\n", position) + 1
            continue
        end = position
        while not raw[end:end + 1].isspace():
            end += 1
        fields.append(raw[position:end])
        position = end
    position += 1
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    return width, height, raw[position:position + width * height * 3]


def pixel(picture, x, y):
    width, _, data = picture
    offset = (y * width + x) * 3
    return tuple(data[offset:offset + 3])


def distinct_colours(picture):
    _, _, data = picture
    return len({data[i:i + 3] for i in range(0, len(data), 3)})
