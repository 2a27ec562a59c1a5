#!/usr/bin/env bash
# Builds and runs every test twice: in an optimised build, and under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

run() {
  local name=$1
  shift
  cmake -S "$root" -B "$root/build/$name" "${generator[@]}" "$@"
  cmake --build "$root/build/$name" -j "$jobs"
  ctest --test-dir "$root/build/$name" --output-on-failure -j "$jobs"
}

run release -DCMAKE_BUILD_TYPE=Release
run sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIVOVED_SANITIZE=ON -DZIVOVED_BUILD_BENCH=OFF
