# Sourced by the scripts that install into a virtual environment.
# make_venv DIR creates DIR with $PYTHON (default python3) when it is missing
# and brings its pip to the version pinned in scripts/constraints.txt when it
# has another: pip changes only when the pin does, never on every run.
# Every install goes through "-c scripts/constraints.txt" (in $constraints).
constraints="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/constraints.txt"
export PIP_DISABLE_PIP_VERSION_CHECK=1

make_venv() {
  local dir=$1 pinned
  [ -x "$dir/bin/python" ] || "${PYTHON:-python3}" -m venv "$dir"
  pinned=$(sed -n 's/^pip==//p' "$constraints")
  if [ "$("$dir/bin/python" -m pip --version | cut -d' ' -f2)" != "$pinned" ]; then
    "$dir/bin/python" -m pip install -q -c "$constraints" pip
  fi
}
