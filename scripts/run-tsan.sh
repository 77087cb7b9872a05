#!/usr/bin/env bash
# Builds the service with ThreadSanitizer in build-tsan/ and runs the service tests
# (the long ones too unless arguments narrow the run, e.g. -LE long). Every report
# lands in a file; any file fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIANOCORVIDA_TSAN=ON
cmake --build "$root/build-tsan" -j"$(nproc)"
reports=$(mktemp -d /tmp/pianocorvida-tsan-XXXXXX)
cd "$root/build-tsan"
status=0
# As in scripts/run-asan.sh: the sanitizer slows the service and the JACK clients
# several times over, so the waits of the test services run four times longer and a
# case bound to the beat (a click within 70 ms, a key held 150 ms) gets up to three
# tries; a report fails the run whatever the tries say.
export PIANOCORVIDA_TEST_TIME_SCALE=4
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
# The programs that count every MIDI message the service plays run for their reports
# only: under this sanitizer some of the messages the service plays go missing on
# their way through JACK (6 of 8, 60 of 64 heard, the first of a performance among
# them), a delivery that the ordinary and the AddressSanitizer suites check.
reports_only='^(playback_test|performance_fault_test|load_test)$'
ctest --output-on-failure -j2 -L service -E "$reports_only" --repeat until-pass:3 "$@" ||
  status=$?
ctest --output-on-failure -j2 -L service -R "$reports_only" "$@" ||
  echo "(the failures above count only through a ThreadSanitizer report)"
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/report*
  exit 1
fi
echo "ThreadSanitizer: no reports"
exit $status
