#!/usr/bin/env python3
"""The Windows zip that CPack builds from the install rules: one folder
holding the program, the engine beside it (sing-box.exe and wintun.dll, the
very files scripts/engine made), the engine's licence and notice, README.txt
and LICENSE.txt, and nothing else. The texts open right in any Notepad
(CR LF; README.txt with the UTF-8 mark). Prints the contents.

    zip_test.py CPACK BUILD_DIR PROGRAM ENGINE_DIR
"""
import pathlib
import subprocess
import sys
import tempfile
import zipfile

cpack, build, program, engine_dir = sys.argv[1:5]
engine_dir = pathlib.Path(engine_dir)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


with tempfile.TemporaryDirectory() as work:
    run = subprocess.run([cpack, "--config", f"{build}/CPackConfig.cmake", "-G", "ZIP", "-B", work],
                         capture_output=True, text=True)
    if run.returncode != 0:
        fail("cpack failed:\n" + run.stdout + run.stderr)
    zips = list(pathlib.Path(work).glob("*.zip"))
    if len(zips) != 1:
        fail(f"cpack made no single zip: {zips}")
    with zipfile.ZipFile(zips[0]) as z:
        print(f"--- {zips[0].name}, {zips[0].stat().st_size} bytes")
        for info in z.infolist():
            print(f"{info.file_size:>10}  {info.filename}")
        names = [n for n in z.namelist() if not n.endswith("/")]
        folder = zips[0].stem + "/"
        texts = ["README.txt", "LICENSE.txt", "sing-box-LICENSE.txt", "sing-box-NOTICE.txt"]
        want = {folder + n for n in [program, "sing-box.exe", "wintun.dll"] + texts}
        if set(names) != want:
            fail(f"the zip holds {sorted(names)}, not {sorted(want)}")
        if z.read(folder + program)[:2] != b"MZ":
            fail(program + " is not a Windows program")
        # Unstripped and unchanged: wintun.dll's signature covers its bytes.
        for name in ("sing-box.exe", "wintun.dll"):
            if z.read(folder + name) != (engine_dir / name).read_bytes():
                fail(f"{name} is not the file scripts/engine made")
        for name in texts:
            text = z.read(folder + name)
            if not text.startswith(b"\xef\xbb\xbf") and name == "README.txt":
                fail(name + " lacks the UTF-8 mark")
            if text.count(b"\n") != text.count(b"\r\n"):
                fail(name + " has lines without CR LF")
        licence = z.read(folder + "sing-box-LICENSE.txt").replace(b"\r\n", b"\n")
        if not licence.startswith((engine_dir / "LICENSE").read_bytes()):
            fail("sing-box-LICENSE.txt does not begin with the engine module's licence")
        if b"GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007" not in licence:
            fail("sing-box-LICENSE.txt lacks the GPL's text")
        notice = z.read(folder + "sing-box-NOTICE.txt").decode()
        for words in ("github.com/sagernet/sing-box v", "unmodified", "-tags with_gvisor", "Source: https://",
                      "github.com/sagernet/sing-tun", "wintun.dll", "SHA-256"):
            if words not in notice:
                fail(f"sing-box-NOTICE.txt does not say {words!r}")
        readme = z.read(folder + "README.txt").decode("utf-8-sig")
        for words in ("sing-box.exe", "wintun.dll", program, "setup.exe", "Program Files", "sing-box-NOTICE.txt",
                      "解压", "administrators"):
            if words not in readme:
                fail(f"README.txt does not say {words!r}")
print("zip holds " + program + ", the engine, its licence and notice, README.txt and LICENSE.txt")
