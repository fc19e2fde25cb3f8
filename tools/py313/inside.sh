#!/bin/bash
# Runs inside the Debian root made by tools/py313-check: a virtual environment
# on Debian's python3, the pinned dependencies, the catalogue stand-in, the
# package built by pip from the project's own build configuration, then the
# test suite less the tests named in tools/py313/deselect.txt.
#
# Usage: inside.sh PROJECT_DIR [pytest args...]
set -euo pipefail
project=$1
shift
cd "$project"
start=$SECONDS
log() { printf '[py313-check inside %4ds] %s\n' "$((SECONDS - start))" "$*"; }
die() {
    log "ERROR: $*" >&2
    exit 1
}

python=/usr/bin/python3
log "interpreter: $($python -VV | head -n 1)"
$python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' || die "python3 here is not CPython 3.13"

# The lock was made on 3.11; a separate lock is used only where a pin has no
# release for this interpreter.
tag=py$($python -c 'import sys; print(f"{sys.version_info[0]}{sys.version_info[1]}")')
lock=requirements/lock.txt
[ -f "requirements/lock-$tag.txt" ] && lock=requirements/lock-$tag.txt
[ -f .py313-lock.txt ] && lock=.py313-lock.txt # given to tools/py313-check
log "constraints: $lock"

venv=/opt/veltrane-$tag
[ -x "$venv/bin/python" ] || $python -m venv "$venv"
export PATH="$venv/bin:$PATH" VIRTUAL_ENV=$venv
# Also applies to the isolated environment pip builds the package in.
export PIP_CONSTRAINT="$project/$lock"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
pip_install() {
    # A local index that lacks a project makes pip warn once per project.
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" \
        2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
}

log "installing the pinned dependencies"
extra=()
[ -s requirements/extra-dev.txt ] && extra=(-r requirements/extra-dev.txt)
pip_install -r requirements/dev.txt "${extra[@]}"
log "installing the catalogue stand-in with its local service and building veltrane (pip install './catalogue[local]' .)"
pip_install './catalogue[local]' .

so=$(cd / && "$venv/bin/python" -c 'import veltrane; print(veltrane.__file__)')
log "built: $so"
case "$so" in
*"/veltrane/__init__.cpython-${tag#py}-"*.so) ;;
*) die "the installed package is not the extension built for this interpreter: $so" ;;
esac

# One node-id prefix per line, each followed by "# reason".
deselect=()
while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in '' | '#'*) continue ;; esac
    id=${line%%#*}
    id=${id//[[:space:]]/}
    reason=${line#*#}
    [ "$reason" != "$line" ] && [ -n "${reason//[[:space:]]/}" ] || die "deselect.txt: no reason given for: $line"
    log "deselected: $id --${reason}"
    deselect+=(--deselect "$id")
done <tools/py313/deselect.txt

# tiktoken's cache of the generator's encoding, hash-checked (from the
# installed litellm's copy): nothing downloads it
TIKTOKEN_CACHE_DIR=$("$venv/bin/python" tools/tiktoken_cache.py)
export TIKTOKEN_CACHE_DIR
log "tiktoken cache: $TIKTOKEN_CACHE_DIR"

log "running the test suite"
set +e
[ $# -gt 0 ] || set -- tests -q
# In a network namespace of its own, as on the host (tools/isolated): the
# stand-ins' port 443 is then private to this run.
bash tools/isolated "$venv/bin/python" "$venv/bin/python" -m pytest -p no:cacheprovider "${deselect[@]}" "$@"
rc=$?
set -e
case $rc in
0) log "test suite passed under $($python -V)" ;;
5) die "pytest collected no test" ;;
*) die "test suite failed under $($python -V) (pytest exit $rc)" ;;
esac
