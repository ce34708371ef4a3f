#!/bin/sh
# Stand-in for listServices.ps1: prints the services to inventory, one per
# line; -listAll $true lists them without the automatic filter.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/host/common.sh"
record listServices.ps1 "$@"

all='$false'
while [ $# -gt 0 ]; do
  case "$1" in
    -listAll) all=${2-}; shift 2 ;;
    *) echo "listServices.ps1: unknown argument $1" >&2; exit 1 ;;
  esac
done
[ -f "$data/list-services-fails" ] && { cat "$data/list-services-fails"; exit 1; }
if [ "$all" = '$true' ]; then crlf "$data/services-all.txt"; else crlf "$data/services.txt"; fi
