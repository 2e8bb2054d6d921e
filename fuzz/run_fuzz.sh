#!/usr/bin/env bash
# Builds the subscription parser fuzz target in the given build folder, replays
# the kept regression inputs, then fuzzes for a short bounded time.
#   fuzz/run_fuzz.sh <build-dir> [seconds]
# Exits 0 without fuzzing when clang++ is absent.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <build-dir> [seconds]" >&2
  exit 2
fi
BUILD_DIR=$1
SECONDS_TO_RUN=${2:-30}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
REGRESSIONS="$ROOT/tests/subscriptions/fuzz_regressions"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipping the fuzz run"
  exit 0
fi

GENERATOR=()
if command -v ninja >/dev/null 2>&1; then
  GENERATOR=(-G Ninja)
fi
# Quiet when all goes well; a failed configure or build prints why.
if ! log=$(cmake -S "$HERE" -B "$BUILD_DIR" "${GENERATOR[@]}" -DCMAKE_CXX_COMPILER=clang++ 2>&1) ||
   ! log=$(cmake --build "$BUILD_DIR" -j "${FUZZ_JOBS:-3}" 2>&1); then
  echo "$log" >&2
  echo "fuzz: the fuzz target did not build" >&2
  exit 1
fi

FUZZER="$BUILD_DIR/subscription_fuzz"
CORPUS="$BUILD_DIR/corpus"
ARTIFACTS="$BUILD_DIR/artifacts"
mkdir -p "$CORPUS" "$ARTIFACTS"

# Every input that once failed must keep passing.
shopt -s nullglob
kept=("$REGRESSIONS"/*)
if [[ ${#kept[@]} -gt 0 ]]; then
  echo "fuzz: replaying ${#kept[@]} regression input(s)"
  "$FUZZER" -rss_limit_mb=2048 -timeout=10 "${kept[@]}"
fi

echo "fuzz: running for ${SECONDS_TO_RUN}s"
if ! "$FUZZER" "$CORPUS" "$HERE/seeds" \
    -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
    -dict="$HERE/subscription.dict" -artifact_prefix="$ARTIFACTS/" -print_final_stats=1; then
  echo "fuzz: failure; the input is in $ARTIFACTS/ - keep it under tests/subscriptions/fuzz_regressions/" >&2
  exit 1
fi
echo "fuzz: no failure"
