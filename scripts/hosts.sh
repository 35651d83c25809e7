# Sourced by the scripts that test on more than one host interpreter
# (bootstrap.sh, test_hosts.sh): where an interpreter X.Y lives and how its
# virtual environment .venvXY (.venv36, .venv313, ...) is made.
#
# Interpreters are taken from pyenv's versions folder: $MSPCFIT_PYENV_ROOT,
# else `pyenv root`, else $PYENV_ROOT, else ~/.pyenv; the newest X.Y.Z there
# serves X.Y.

# The hosts CI tests besides the main .venv.
MSPCFIT_CI_HOSTS=${MSPCFIT_CI_HOSTS:-"3.6 3.13"}

pyenv_root() {
  if [ -n "${MSPCFIT_PYENV_ROOT:-}" ]; then
    echo "$MSPCFIT_PYENV_ROOT"
  elif command -v pyenv >/dev/null 2>&1; then
    pyenv root
  elif [ -n "${PYENV_ROOT:-}" ]; then
    echo "$PYENV_ROOT"
  else
    echo "$HOME/.pyenv"
  fi
}

# Prints the interpreter of version X.Y; fails with a clear message when none.
host_python() {
  local version=$1 root candidate best=""
  root=$(pyenv_root)
  if ! [[ $version =~ ^3\.[0-9]+$ ]]; then
    echo "hosts: '$version' is not a version X.Y such as 3.6" >&2
    return 1
  fi
  # Plain X.Y.Z folders only (not 3.13.0t and the like), newest patch last.
  while read -r candidate; do
    [ -x "$root/versions/$candidate/bin/python" ] && best="$root/versions/$candidate/bin/python"
  done < <(ls "$root/versions" 2>/dev/null | grep -E "^${version//./\\.}\.[0-9]+$" | sort -t. -k3,3n)
  if [ -z "$best" ]; then
    echo "hosts: no CPython $version under $root/versions (install it with pyenv, or set MSPCFIT_PYENV_ROOT)" >&2
    return 1
  fi
  echo "$best"
}

# The virtual environment folder of version X.Y: .venv36 for 3.6.
host_venv_dir() {
  echo ".venv${1//./}"
}

# Makes (once) the virtual environment of X.Y and installs the pinned
# requirements into it (requirements.txt selects the pins by python_version;
# requirements-live.txt, the live monitor's, installs on 3.10 and newer only).
host_venv() {
  local version=$1 python venv
  python=$(host_python "$version") || return 1
  venv=$(host_venv_dir "$version")
  if [ ! -x "$venv/bin/python" ]; then
    echo "bootstrap: creating $venv with $python"
    "$python" -m venv "$venv" || return 1
  fi
  # 3.6 ships pip 18, which knows no manylinux2014 wheel; 21.3.1 is its last.
  if [ "$version" = "3.6" ]; then
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "pip==21.3.1" || return 1
  fi
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements.txt \
    -r requirements-live.txt
}
