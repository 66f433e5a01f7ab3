#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the tree: the programs under bin/, the unit,
# the example configuration and the page under share/security-layer/, each naming the installed
# paths, and nothing else anywhere.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

expected=$(cat <<LIST
bin/ask
bin/auth-api
bin/model-standin
bin/security-layer
bin/security-layer-config
share/security-layer/config.json
share/security-layer/security-layer.service
share/security-layer/www/docs/about.txt
share/security-layer/www/docs/envelope.json
share/security-layer/www/img/shield.png
share/security-layer/www/index.html
share/security-layer/www/style.css
LIST
)
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual"))"

for program in ask auth-api model-standin security-layer security-layer-config; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done
# The installed layer is the built one: it answers a help request as the layer does.
set +e
usage=$("$prefix/bin/security-layer" --help 2>&1 >/dev/null)
status=$?
set -e
[ $status -eq 2 ] || fail "security-layer --help exited with $status"
grep -q -- '-c, --config string' <<<"$usage" || fail "unexpected usage text: $usage"

config="$prefix/share/security-layer/config.json"
grep -q "\"webpage_dir\": \"$prefix/share/security-layer/www\"" "$config" ||
  fail "config.json does not name the installed page: $(grep webpage_dir "$config")"
cmp -s <(grep -v webpage_dir "$config") \
  <(grep -v webpage_dir "$(dirname "$0")/../../examples/config.json") ||
  fail "config.json differs from the example beyond the page directory"

unit="$prefix/share/security-layer/security-layer.service"
grep -qx "ExecStart=$prefix/bin/security-layer --config /etc/security-layer/config.json" \
  "$unit" || fail "unit does not start the installed layer: $(grep ExecStart "$unit")"
echo "install tree complete under $prefix"
