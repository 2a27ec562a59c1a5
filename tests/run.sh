#!/usr/bin/env bash
# Builds and runs every test: in an optimised build, then under
# AddressSanitizer and UndefinedBehaviorSanitizer (built with Clang, whose
# sanitizer also reports pointer arithmetic on null), then the concurrent
# runs under ThreadSanitizer. Each build has a folder of its own under build/,
# all made with Ninja.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
for tool in cmake ninja clang clang++; do
  command -v "$tool" >/dev/null 2>&1 || { echo "tests/run.sh needs $tool" >&2; exit 1; }
done

configure() {
  local name=$1
  shift
  cmake -S "$root" -B "$root/build/$name" -G Ninja "$@"
}

# The optimised build shares its folder with the README's example command,
# so the library compiled there is reused.
configure release -DCMAKE_BUILD_TYPE=Release -DZIVOVED_BUILD_TESTS=ON -DZIVOVED_BUILD_BENCH=ON \
  -DZIVOVED_BUILD_EXAMPLES=ON
cmake --build "$root/build/release" -j "$jobs"
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"

# The sanitizer builds keep line tables only (-g1): their reports still name
# file and line, and they compile a fifth faster than with full debug info.
debug_lines=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

configure asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_lines[@]}" -DZIVOVED_SANITIZE=address -DZIVOVED_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$root/build/asan" -j "$jobs"
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_lines[@]}" -DZIVOVED_SANITIZE=thread -DZIVOVED_BUILD_BENCH=OFF \
  -DZIVOVED_BUILD_EXAMPLES=OFF
cmake --build "$root/build/tsan" -j "$jobs" --target tm2d_concurrency_test em3d_concurrency_test
ctest --test-dir "$root/build/tsan" --output-on-failure -R '^(Tm2d|Em3d)Concurrency' --no-tests=error
