#!/bin/sh
# Stand-in for extract.ps1: fills <workspace>\<appId>\Artifacts with the
# application's files (those the fixture names too) and leaves the
# application archive <workspace>\<appId>\<appId>.zip, or fails as the
# host's data says. The host's data is keyed by the id without its hash.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/host/common.sh"
record extract.ps1 "$@"

input= ws= id= type= bucket=
while [ $# -gt 0 ]; do
  case "$1" in
    -inputScript) input=${2-} ;;
    -workspacePath) ws=${2-} ;;
    -appId) id=${2-} ;;
    -appType) type=${2-} ;;
    -profileName | -ipRegion) ;;
    -kvarnBucketName) bucket=${2-} ;;
    *) echo "extract.ps1: unknown argument $1" >&2; exit 1 ;;
  esac
  shift 2
done
base="$data/extract/${id%-*}"
linger "$base"
[ -f "$base.err" ] || [ -f "$base.exit" ] && fail_with "$base"
[ -f "$input" ] || { printf '{"ErrorType":"AnalysisNotFound","ErrorMessage":""}' >&2; exit 1; }
art="$ws/$id/Artifacts"
mkdir -p "$art/Content"
echo "Gathering $type files of $id"
printf '<html><body>%s</body></html>\n' "$id" >"$art/Content/index.html"
printf '<configuration app="%s"/>\n' "$id" >"$art/web.config"
[ -f "$base.files" ] && while IFS= read -r f; do
  mkdir -p "$art/$(dirname "$f")"
  printf 'file %s of %s\n' "$f" "$id" >"$art/$f"
done <"$base.files"
[ -f "$base.bytes" ] && head -c "$(cat "$base.bytes")" /dev/urandom >"$art/Content/payload.bin"
# The application archive beside the folder; with the upload arguments the
# real script sends it to <bucket>/<id>/<id>.zip (the stand-in cannot sign,
# so it only says so).
py=/usr/bin/python3
[ -x "$py" ] || py=python3
(cd "$ws/$id" && "$py" -m zipfile -c "$id.zip" Artifacts)
[ -n "$bucket" ] && echo "Uploading archive to kvarn://$bucket/$id/$id.zip"
echo "Extraction finished"
