# Sourced by the neighbour stand-ins: before each run of the real producer ($real, set by the
# stand-in, with "$@" its arguments) the test acts as a neighbour of the build would, at that
# moment, not at one a polling thread happens to win. The stand-in hands the test its arguments
# through the FIFO "$TESSARY_TEST_HOOK/asked" (one a line, then an empty line) and starts the real
# producer only once the test has answered through the FIFO "$TESSARY_TEST_HOOK/done".
if [ "$1" != "--version" ] && [ -n "${TESSARY_TEST_HOOK:-}" ]; then
    printf '%s\n' "$@" "" >"$TESSARY_TEST_HOOK/asked" || exit 3
    read -r answer <"$TESSARY_TEST_HOOK/done" || exit 3
fi
exec "$real" "$@"
