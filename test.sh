#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (unit, integration, ui).
#   ./test.sh              the normal run
#   ./test.sh --sanitize   the same under AddressSanitizer + UBSan
# Arguments after those go to ctest (e.g. -R '^connection\.' for some tests).
source "$(dirname "$0")/scripts/common.sh"
velto_install_missing

BUILD="$VELTO_ROOT/build"
ARGS=(-DCMAKE_BUILD_TYPE=Debug)
SANITIZE=0
if [ "${1:-}" = "--sanitize" ]; then
  SANITIZE=1
  shift
  BUILD="$VELTO_ROOT/build-sanitize"
  ARGS+=(-DVELTO_SANITIZE=ON -DVELTO_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=0
fi
velto_build "$BUILD" "${ARGS[@]}"

status=0
if [ -x "$VELTO_ROOT/fuzz/run_fuzz.sh" ] && [ $SANITIZE -eq 0 ] && [ $# -eq 0 ]; then
  # A short, bounded fuzz run of the subscription parsers (skipped without clang).
  "$VELTO_ROOT/fuzz/run_fuzz.sh" "$VELTO_ROOT/build-fuzz" 30 || status=1
fi

# A failing test fails the run: there are no reruns, a flaky test is a fault.
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 300 "$@" || status=1
exit $status
