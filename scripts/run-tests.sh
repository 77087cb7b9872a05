#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the long-waiting ones, label
# "long", included); then builds build-asan/ and runs the whole suite again under
# AddressSanitizer and UBSan (scripts/run-asan.sh). Ends with one summary per suite
# (scripts/test-summary.py); fails when either run fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$(nproc)"
status=0
rm -rf "$root/build/test-reports"
(cd "$root/build" && ctest --output-on-failure -j2 --output-junit "$root/build/test-junit.xml" "$@") ||
  status=$?
"$root/scripts/run-asan.sh" "$@" || status=$?

echo
echo "Summary"
for suite in normal:build sanitizer:build-asan; do
  folder=$root/${suite#*:}
  if [ -f "$folder/test-junit.xml" ]; then
    python3 "$root/scripts/test-summary.py" "${suite%%:*}" "$folder/test-junit.xml" \
      "$folder/test-reports" || status=1
  else
    echo "${suite%%:*}: did not run (see above)"
    status=1
  fi
done
echo "whole command: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
exit $status
