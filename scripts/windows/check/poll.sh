# Sourced by the check's window and installer parts.

# Polls a condition every half second for at most $1 seconds.
wait_for() {
    local limit=$(($1 * 2)) i=0
    shift
    while ! "$@"; do
        i=$((i + 1))
        [ "$i" -lt "$limit" ] || return 1
        sleep 0.5
    done
}
