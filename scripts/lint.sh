#!/usr/bin/env bash
# The format and lint checks of CI: clang-format (the repository's
# .clang-format) on every C++ file the project owns, and ruff on its Python.
# Changes nothing; fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
.venv/bin/ruff check --no-cache .
echo "lint: clang-format and ruff found nothing"
