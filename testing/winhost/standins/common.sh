# Shared by the stand-ins of the test host. Sourced with $root set to the
# host folder (the one that holds Windows/, resources/ and host/).
data="$root/host"

# Appends one call to calls.log: the program and its arguments separated by
# the unit separator (0x1f), one call per line.
record() {
  {
    printf '%s' "$1"
    shift
    for a in "$@"; do printf '\037%s' "$a"; done
    printf '\n'
  } >>"$root/calls.log"
}

# The hexadecimal form of a text, used to name the host's data files.
hexname() {
  printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'
}

# Prints a text as the inside of a JSON string: backslash, double quote and
# the control characters escaped.
json_text() {
  set -- "$1" -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' -e 's/\r/\\r/g'
  for _h in 01 02 03 04 05 06 07 08 0b 0c 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 7f; do
    set -- "$@" -e "s/\\x$_h/\\\\u00$_h/g"
  done
  _json_in=$1
  shift
  # Joining the lines first turns each line feed into \n.
  printf '%s' "$_json_in" | sed -e ':a' -e '$!{' -e 'N' -e 'ba' -e '}' "$@" -e 's/\n/\\n/g'
}

# Prints a file with CRLF line ends, as Windows tools do.
crlf() {
  sed 's/$/\r/' "$1"
}

# Ends like a failed script: the host's recorded output lines, the failure
# record on standard error (written in two parts, as a real script may
# flush it), and the recorded exit status (1 when none is given).
fail_with() {
  base=$1
  [ -f "$base.out" ] && cat "$base.out"
  if [ -f "$base.err" ]; then
    head -c 7 "$base.err" >&2
    tail -c +8 "$base.err" >&2
  fi
  status=1
  [ -f "$base.exit" ] && status=$(cat "$base.exit")
  exit "$status"
}

# Lingers as the host's data says: with $1.sleep, waits that many seconds in
# a child process, after writing this script's process id and the child's
# to $1.pids (for a test that checks both end); with $1.ignore-term too,
# both ignore SIGTERM. With $1.leave first starts a process that ignores
# SIGTERM and sleeps that many seconds, its output not on this script's,
# and leaves it running; this script's process id (the id of the process
# group both are in) and its id go to $1.left.
linger() {
  if [ -f "$1.leave" ]; then
    (trap '' TERM; exec sleep "$(cat "$1.leave")") </dev/null >/dev/null 2>&1 &
    printf '%s %s\n' "$$" "$!" >"$1.left.tmp"
    mv "$1.left.tmp" "$1.left"
  fi
  [ -f "$1.sleep" ] || return 0
  [ -f "$1.ignore-term" ] && trap '' TERM
  sleep "$(cat "$1.sleep")" &
  printf '%s %s\n' "$$" "$!" >"$1.pids.tmp"
  mv "$1.pids.tmp" "$1.pids"
  wait $!
}
