#!/usr/bin/env python3
"""Builds Pelmor's self-contained install folder and its signed update packages.

    make_release.py install --build build --root DIR
        DIR/pelmor-<version>/{bin/pelmor,share/pelmor/...,share/icons/...} and
        DIR/current -> pelmor-<version>: an installed copy that updates itself (start it as
        DIR/current/bin/pelmor). Update packages hold the same files.
    make_release.py package --build build --out DIR [--key K] [--notes TEXT] [--base-url URL]
        DIR/pelmor-<version>-linux-<machine>.zip, its .minisig and DIR/latest.json for the
        service's "/desktop/latest.json" (the local service serves DIR with --releases DIR).

The version is the project version the build was made with (CMakeLists.txt); --program,
--share and --version take the pieces from elsewhere (the end-to-end tests package other
builds of the program that way). Packages are signed with the development key of
tools/update_key unless --key names another minisign secret key.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib
from pathlib import Path

SOURCE_ROOT = Path(__file__).resolve().parents[2]
DEVELOPMENT_KEY = SOURCE_ROOT / "tools" / "update_key" / "development.key"


def source_version() -> str:
    project = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(pelmor VERSION ([0-9A-Za-z.+-]+)", project)
    if not found:
        raise SystemExit("make_release: no project version in CMakeLists.txt")
    return found.group(1)


def platform_key() -> str:
    machine = {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(),
                                                          platform.machine().lower())
    return f"linux-{machine}"


def build_files(arguments: argparse.Namespace) -> list[tuple[Path, str]]:
    """(file on disk, name below the version folder) for the program and its resource folder."""
    program = arguments.program or arguments.build / "bin" / "pelmor"
    share = arguments.share or arguments.build / "share" / "pelmor"
    if not program.is_file() or not share.is_dir():
        raise SystemExit(f"make_release: no built program at {program} with {share}")
    files = [(program, "bin/pelmor")]
    # The icon theme's files go along, for a user who adds the copy to the desktop's menu.
    icons = arguments.build / "share" / "icons"
    for folder, name in ((share, "share/pelmor"), (icons, "share/icons")):
        for path in sorted(folder.rglob("*")):
            if path.is_symlink():
                raise SystemExit(f"make_release: {path} is a link; packages hold plain files only")
            if path.is_file():
                files.append((path, f"{name}/{path.relative_to(folder).as_posix()}"))
    return files


def shrinks(path: Path) -> bool:
    """Whether deflating the file makes it smaller: random or already packed data is stored, so
    the updater copies it as it arrives instead of inflating it."""
    compressor = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -zlib.MAX_WBITS)
    compressed = 0
    with open(path, "rb") as source:
        while chunk := source.read(1 << 20):
            compressed += len(compressor.compress(chunk))
    return compressed + len(compressor.flush()) < path.stat().st_size


def write_package(arguments: argparse.Namespace, version: str, package: Path) -> None:
    top = f"pelmor-{version}"
    # Written to a seekable file, every entry has its sizes in its local header (no data
    # descriptors), which lets the updater unpack it while it downloads.
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, name in build_files(arguments):
            info = zipfile.ZipInfo(f"{top}/{name}", date_time=(2020, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the mode below is read back by the updater
            mode = 0o755 if os.access(path, os.X_OK) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED if shrinks(path) else zipfile.ZIP_STORED
            with open(path, "rb") as source, archive.open(info, "w") as target:
                shutil.copyfileobj(source, target, 1 << 20)


def sign(package: Path, key: Path, version: str) -> str:
    signature = package.with_name(package.name + ".minisig")
    # The updater requires the trusted comment to name the version it installs.
    trusted = f"pelmor version:{version} platform:{platform_key()}"
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(package), "-x", str(signature),
                    "-t", trusted], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    return signature.read_text()


def write_whole(path: Path, text: str) -> None:
    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    with os.fdopen(descriptor, "w") as file:
        file.write(text)
    os.replace(temporary, path)


def package_command(arguments: argparse.Namespace) -> None:
    version = arguments.version
    arguments.out.mkdir(parents=True, exist_ok=True)
    name = f"pelmor-{version}-{platform_key()}.zip"
    package = arguments.out / name
    write_package(arguments, version, package)
    signature = sign(package, arguments.key, version)
    url = f"{arguments.base_url.rstrip('/')}/{name}" if arguments.base_url else name
    manifest = {
        "version": version,
        "notes": arguments.notes,
        "pubDate": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {platform_key(): {"url": url, "signature": signature}},
    }
    write_whole(arguments.out / "latest.json", json.dumps(manifest, indent=2) + "\n")
    print(package)


def install_command(arguments: argparse.Namespace) -> None:
    version = arguments.version
    root = arguments.root.resolve()
    root.mkdir(parents=True, exist_ok=True)
    folder = root / f"pelmor-{version}"
    staging = Path(tempfile.mkdtemp(dir=root, prefix=".install-"))
    try:
        for path, name in build_files(arguments):
            target = staging / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
        # mkdtemp makes the folder its maker's alone; the copy is for everyone who may start it,
        # as the versions the updater unpacks are.
        staging.chmod(0o755)
        if folder.exists():
            shutil.rmtree(folder)
        staging.rename(folder)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    link = root / ".current-new"
    if link.is_symlink():
        link.unlink()
    link.symlink_to(folder.name)
    link.replace(root / "current")
    print(root / "current" / "bin" / "pelmor")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    install = commands.add_parser("install", help="make an installed copy from a build")
    install.add_argument("--root", type=Path, required=True)
    install.set_defaults(run=install_command)
    package = commands.add_parser("package", help="make a signed update package and latest.json")
    package.add_argument("--out", type=Path, required=True)
    package.add_argument("--key", type=Path, default=DEVELOPMENT_KEY)
    package.add_argument("--notes", default="")
    package.add_argument("--base-url", default="",
                         help="where the package will be served; empty: beside latest.json")
    package.set_defaults(run=package_command)
    for command in (install, package):
        command.add_argument("--build", type=Path, default=SOURCE_ROOT / "build")
        command.add_argument("--program", type=Path, help="default: BUILD/bin/pelmor")
        command.add_argument("--share", type=Path, help="default: BUILD/share/pelmor")
        command.add_argument("--version", default=source_version(),
                             help="the version the program was built as (default: the project's)")
    arguments = parser.parse_args(argv)
    arguments.run(arguments)
    return 0


if __name__ == "__main__":
    sys.exit(main())
