#!/usr/bin/env python3
"""The built program's resources, read back from the exe with icoutils' wrestool: a GUI program
(no console), the version record, the manifest and the icon sizes; and its imports, which must
all be found on every Windows 10 and 11 the launcher supports.
    program_resources_test.py PROGRAM.exe
"""
import re
import struct
import subprocess
import sys
import tempfile

exe = sys.argv[1]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def resource(kind):
    # Icons are rebuilt into an .ico file; other types come out as they are stored.
    raw = [] if kind == 14 else ["--raw"]
    return subprocess.run(["wrestool", "-x", *raw, f"--type={kind}", exe], check=True, capture_output=True).stdout


# The PE optional header's subsystem field: 2 is the Windows GUI, 3 the console.
data = open(exe, "rb").read(4096)
pe = struct.unpack_from("<I", data, 0x3C)[0]
check(struct.unpack_from("<H", data, pe + 24 + 68)[0] == 2, "the program is not a Windows GUI program")

version = resource(16)
text = version.decode("utf-16-le", errors="replace")
for key, value in [("ProductName", "Solvane Roleplay Launcher"), ("FileDescription", "Solvane Roleplay Launcher"),
                   ("FileVersion", "0.1.0"), ("ProductVersion", "0.1.0")]:
    check(re.search(key + r"\x00+" + re.escape(value) + r"\x00", text) is not None, f"version record: {key} is not {value}")
fixed = version.find(struct.pack("<I", 0xFEEF04BD))
check(fixed >= 0, "version record: no fixed file information")
if fixed >= 0:
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", version, fixed + 8)
    check((file_ms, file_ls) == (0x00000001, 0x00000000), "numeric file version is not 0.1.0.0")
    check((product_ms, product_ls) == (0x00000001, 0x00000000), "numeric product version is not 0.1.0.0")

manifest = resource(24).decode("utf-8")
check("Microsoft.Windows.Common-Controls" in manifest and 'version="6.0.0.0"' in manifest,
      "manifest: no common controls 6")
check(">PerMonitorV2<" in manifest, "manifest: not per-monitor-v2 DPI aware")
check(">UTF-8<" in manifest and "activeCodePage" in manifest, "manifest: UTF-8 is not the active code page")

with tempfile.NamedTemporaryFile(suffix=".ico") as ico:
    ico.write(resource(14))
    ico.flush()
    listing = subprocess.run(["icotool", "-l", ico.name], check=True, capture_output=True, text=True).stdout
sizes = sorted(int(w) for w, h in re.findall(r"--width=(\d+) --height=(\d+)", listing) if w == h)
check(sizes == [16, 24, 32, 48, 64, 256], f"icon sizes are {sizes}")
check(all(d == "32" for d in re.findall(r"--bit-depth=(\d+)", listing)), "icon images are not 32-bit colour")

# The import table as objdump prints it: "DLL Name: X" followed by the functions taken from X.
# A DLL that Windows lacks, or a function newer than Windows 10 1607, stops the program before
# its first line runs, with a system message the player cannot act on. Wine has more DLLs than
# Windows (zlib1.dll, for one), so running under Wine does not show it.
system_dlls = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
               "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "winhttp.dll", "ws2_32.dll", "version.dll"}
newer_than_1607 = {"SetProcessDpiAwarenessContext", "GetDpiFromDpiAwarenessContext", "GetSystemDpiForProcess",
                   "SetThreadDpiHostingBehavior", "GetDpiAwarenessContextForProcess", "AreDpiAwarenessContextsEqual"}
objdump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True, capture_output=True,
                         text=True).stdout
imports = {}
dll = None
for line in objdump.splitlines():
    named = re.match(r"\s*DLL Name: (\S+)", line)
    if named:
        dll = named.group(1).lower()
        imports[dll] = set()
    elif dll and re.match(r"\s+[0-9a-f]+\s+[0-9a-f]+\s+\S+$", line):
        imports[dll].add(line.split()[-1])
check(imports, "no import table found")
for name, functions in sorted(imports.items()):
    check(name in system_dlls, f"imports {name}, which Windows does not have (and the installer does not ship)")
    for function in sorted(functions & newer_than_1607):
        check(False, f"imports {function} from {name}, which Windows 10 1607 lacks")

for failure in failures:
    print("FAIL:", failure)
print("version record, manifest, icon sizes and imports checked" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
