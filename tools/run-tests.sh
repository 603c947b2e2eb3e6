#!/bin/sh
# Builds everything once and runs every test tier: host unit tests, the image
# header check and fuzzers (ctest), then the boot scenarios under QEMU.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build"
JOBS=$(nproc 2>/dev/null || echo 2)
status=0

cmake -G Ninja -S "$ROOT" -B "$BUILD" >/dev/null || exit 1
ninja -C "$BUILD" || exit 1

echo "== host tests, image checks and fuzzers (ctest)"
if ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure >"$BUILD/ctest.log" 2>&1; then
    tail -n 3 "$BUILD/ctest.log"
else
    status=1
    grep -E "^\s*[0-9]+/[0-9]+ Test|tests passed|Failed|\*\*\*" "$BUILD/ctest.log" | grep -v " Passed" | tail -n 60
fi
# ctest's own summary in the common form
passed=$(grep -c " Passed " "$BUILD/ctest.log" || true)
failed=$(grep -cE "\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run" "$BUILD/ctest.log" || true)
echo "ctest: $passed passed, $failed failed"

echo "== boot scenarios (QEMU)"
python3 "$ROOT/tests/boot/run.py" --build "$BUILD" --jobs "$JOBS" || status=1
exit $status
