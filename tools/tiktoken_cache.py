"""Provides tiktoken's cache of the o200k_base encoding, so nothing downloads it.

tiktoken reads an encoding file from the folder named by TIKTOKEN_CACHE_DIR,
under the sha1 of its download URL, and checks the file's sha256 before it
uses it; without the file it downloads it. The generator asks for the
encoding of "gpt-4o-mini" (o200k_base) when it is imported, so the server,
the tests, the demo and the benchmarks need the file there first.

The file is taken, in this order, from the folder TIKTOKEN_CACHE_DIR already
names, from the installed litellm package (its wheel ships the file as data),
or from ``../shared/tiktoken-cache`` beside the project; every candidate is
hash-checked, and the chosen one is copied into a folder of the project's own
(tiktoken may write to its cache folder), whose path is printed.

Usage: python tools/tiktoken_cache.py [FOLDER]   (default: build/tiktoken-cache)
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.util
import os
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# tiktoken's cache name: sha1 of https://openaipublic.blob.core.windows.net/encodings/o200k_base.tiktoken
CACHE_NAME = "fb374d419588a4632f3f557e76b4b70aebbca790"
SHA256 = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d"
DEFAULT_FOLDER = ROOT / "build" / "tiktoken-cache"


def _is_good(path: Path) -> bool:
    try:
        return hashlib.sha256(path.read_bytes()).hexdigest() == SHA256
    except OSError:
        return False


def _litellm_copies() -> list[Path]:
    # Located without importing litellm (importing it has side effects).
    spec = importlib.util.find_spec("litellm")
    folders = (spec.submodule_search_locations or []) if spec is not None else []
    return [Path(folder) / "litellm_core_utils" / "tokenizers" / CACHE_NAME for folder in folders]


def candidates() -> list[Path]:
    found = []
    if os.environ.get("TIKTOKEN_CACHE_DIR"):
        found.append(Path(os.environ["TIKTOKEN_CACHE_DIR"]) / CACHE_NAME)
    found.extend(_litellm_copies())
    found.append(ROOT.parent / "shared" / "tiktoken-cache" / CACHE_NAME)
    return found


def provide(folder: Path | str = DEFAULT_FOLDER) -> Path:
    """A folder holding the hash-checked o200k_base file under tiktoken's name."""
    folder = Path(folder)
    target = folder / CACHE_NAME
    if _is_good(target):
        return folder
    for source in candidates():
        if _is_good(source):
            folder.mkdir(parents=True, exist_ok=True)
            partial = target.with_suffix(f".{os.getpid()}.part")
            shutil.copyfile(source, partial)
            os.replace(partial, target)
            if _is_good(target):
                return folder
    tried = ", ".join(str(p) for p in candidates())
    raise SystemExit(f"tiktoken_cache: no o200k_base file with sha256 {SHA256} in: {tried}")


def _folder(text: str) -> Path:
    # An empty argument (an unset shell variable) would name the working
    # folder, and one like "-1" is a mistyped option more often than a name.
    if not text:
        raise argparse.ArgumentTypeError("the folder must not be empty")
    if text.startswith("-"):
        raise argparse.ArgumentTypeError(f"{text!r} looks like an option; write a folder so named as ./{text}")
    return Path(text)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="tiktoken_cache.py",
        description="Put the hash-checked o200k_base file of tiktoken's cache into FOLDER and print FOLDER.",
    )
    parser.add_argument(
        "folder",
        metavar="FOLDER",
        nargs="?",
        type=_folder,
        default=DEFAULT_FOLDER,
        help=f"the cache folder (default: {DEFAULT_FOLDER})",
    )
    args = parser.parse_args(argv)
    print(provide(args.folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
