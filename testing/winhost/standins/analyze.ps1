#!/bin/sh
# Stand-in for analyze.ps1: writes <workspace>\<appId>\analysis.json for the
# application, or fails as the host's data says.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/host/common.sh"
record analyze.ps1 "$@"

name= id= ws= type= schema=
while [ $# -gt 0 ]; do
  case "$1" in
    -schemaVersion) schema=${2-} ;;
    -appName) name=${2-} ;;
    -appId) id=${2-} ;;
    -workspacePath) ws=${2-} ;;
    -appType) type=${2-} ;;
    -disableTermNiceties) ;;
    *) echo "analyze.ps1: unknown argument $1" >&2; exit 1 ;;
  esac
  shift 2
done
base="$data/analyze/$(hexname "$name")"
linger "$base"
[ -f "$base.err" ] || [ -f "$base.exit" ] && fail_with "$base"
[ -f "$base.json" ] || {
  printf '{"ErrorType":"PSUnknownException","ErrorMessage":"no analysis for %s"}' "$(json_text "$name")" >&2
  exit 1
}
[ -f "$base.out" ] && cat "$base.out"
echo "Analyzing $type application $name (schema $schema)"
mkdir -p "$ws/$id"
# The id holds only letters, digits and "-", so it is safe inside sed.
sed "s/@@APP_ID@@/$id/g" "$base.json" >"$ws/$id/analysis.json"
echo "Analysis written"
