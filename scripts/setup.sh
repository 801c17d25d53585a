#!/usr/bin/env bash
# Sets up a development environment on a fresh Debian-like machine: system
# packages (only when missing), a virtualenv in .venv with the build and test
# requirements, and the package installed from this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
python3 -c "import venv, ensurepip" 2>/dev/null || need_apt+=(python3-venv)
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing ${need_apt[*]} with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

[ -x .venv/bin/python ] || python3 -m venv .venv
# shellcheck disable=SC1091
. .venv/bin/activate
python -m pip install -q --upgrade pip
python -m pip install -q "scikit-build-core>=0.10" "numpy>=2" "cmake>=3.21" ninja "pytest>=7"
python -m pip install -q --no-build-isolation ".[test]"
echo "setup: done ($(python -c 'import _tarnel, tarnel; print("tarnel", tarnel.__version__)'))"
