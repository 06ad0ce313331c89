"""What an installed copy of the program must hold, wherever it was installed: the program, its
resource folder, and the files through which the desktop shows it and hands it `pelmor:` links."""

import stat
import struct
import subprocess
from pathlib import Path

from harness import find_tool

ENTRY = "share/applications/com.pelmor.app.desktop"
METAINFO = "share/metainfo/com.pelmor.app.metainfo.xml"
ICONS = {f"share/icons/hicolor/{size}x{size}/apps/com.pelmor.app.png": size
         for size in (32, 128, 256)}
SVG_ICON = "share/icons/hicolor/scalable/apps/com.pelmor.app.svg"
# Every file below the prefix, with its mode; the interface folder's files are checked apart.
FILES = {
    "bin/pelmor": 0o755,
    "share/pelmor/ui/index.html": 0o644,
    ENTRY: 0o644,
    METAINFO: 0o644,
    SVG_ICON: 0o644,
    "share/doc/pelmor/copyright": 0o644,
    "share/doc/pelmor/changelog.gz": 0o644,
    "share/man/man1/pelmor.1.gz": 0o644,
    **{icon: 0o644 for icon in ICONS},
}
INTERFACE = "share/pelmor/ui/"


def png_size(path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    return struct.unpack(">II", header[16:24])


def check_tree(test, prefix, files):
    """Checks the installed files `files` (paths relative to `prefix`): exactly the expected
    ones, with their modes, the entry and the metainfo as the desktop's own checkers see them,
    and icons of the size their folder names."""
    files = set(files)
    extra = {name for name in files - set(FILES) if not name.startswith(INTERFACE)}
    test.assertEqual(extra, set(), "files nobody asked to install")
    test.assertEqual(set(FILES) - files, set(), "missing files")
    for name in files:
        mode = stat.S_IMODE((prefix / name).stat().st_mode)
        test.assertEqual(oct(mode), oct(FILES.get(name, 0o644)), name)
    for name in files:
        for folder in Path(name).parents:
            if folder != Path("."):
                mode = stat.S_IMODE((prefix / folder).stat().st_mode)
                test.assertEqual(oct(mode), oct(0o755), folder)

    entry = prefix / ENTRY
    checked = subprocess.run([find_tool("desktop-file-validate"), str(entry)],
                             capture_output=True, text=True)
    test.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
    lines = entry.read_text().splitlines()
    for line in ("Exec=pelmor %u", "Icon=com.pelmor.app", "MimeType=x-scheme-handler/pelmor;"):
        test.assertIn(line, lines)

    checked = subprocess.run([find_tool("appstreamcli"), "validate", "--no-net", "--pedantic",
                              str(prefix / METAINFO)], capture_output=True, text=True)
    test.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
    test.assertIn("Validation was successful", checked.stdout)

    for icon, size in ICONS.items():
        test.assertEqual(png_size(prefix / icon), (size, size), icon)
    test.assertIn("<svg", (prefix / SVG_ICON).read_text())
