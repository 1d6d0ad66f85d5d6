# Sourced by the flaky stand-ins: a producer that fails as the world makes producers fail, and hands
# every other run over to the real one ($real, set by the stand-in, with "$@" its arguments).
#
# Each run but "--version" adds a line to TESSARY_TEST_RUN_LOG when that is set; its run number is
# the number of lines then. A run fails (exit 1, as the producers' own failures do):
# - with TESSARY_TEST_FLAKY_PERCENT percent chance, drawn anew for every run, independently, from
#   the number kept in the file TESSARY_TEST_FLAKY_STATE (the test's seed) and advanced every run;
# - when its run number is among TESSARY_TEST_FAIL_RUNS (numbers separated by blanks);
# - when it is given more than TESSARY_TEST_FAIL_PAST files (a corpus too big for it).
# $count_files (set by the stand-in) counts the files a run is given; with TESSARY_TEST_FILE_LOG set,
# each run but "--version" adds that count there, on a line of its own.
if [ "$1" = "--version" ]; then exec "$real" "$@"; fi
if [ -n "${TESSARY_TEST_FILE_LOG:-}" ]; then
    $count_files "$@" >>"$TESSARY_TEST_FILE_LOG"
fi
run=0
if [ -n "${TESSARY_TEST_RUN_LOG:-}" ]; then
    printf 'run\n' >>"$TESSARY_TEST_RUN_LOG"
    run=$(wc -l <"$TESSARY_TEST_RUN_LOG")
fi
fail=""
percent=${TESSARY_TEST_FLAKY_PERCENT:-0}
if [ "$percent" -gt 0 ]; then
    state=$(cat "$TESSARY_TEST_FLAKY_STATE")
    state=$(((state * 1103515245 + 12345) % 2147483648))
    printf '%s\n' "$state" >"$TESSARY_TEST_FLAKY_STATE"
    [ $((state / 65536 % 100)) -lt "$percent" ] && fail="out of memory (at random)"
fi
for n in ${TESSARY_TEST_FAIL_RUNS:-}; do
    [ "$n" = "$run" ] && fail="out of memory (run $run)"
done
if [ -n "${TESSARY_TEST_FAIL_PAST:-}" ]; then
    given=$($count_files "$@")
    [ "$given" -gt "$TESSARY_TEST_FAIL_PAST" ] && fail="JavaScript heap out of memory ($given files)"
fi
if [ -n "$fail" ]; then
    printf 'FATAL ERROR: %s\n' "$fail" >&2
    exit 1
fi
exec "$real" "$@"
