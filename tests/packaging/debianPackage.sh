#!/usr/bin/env bash
# Builds the Debian package from the build and checks its name, control fields, maintainer
# scripts and file list with dpkg-deb, and its unit with systemd-analyze where that is at hand:
# free of warnings, and no more exposed than README.md states.
set -euo pipefail
build=$1
version=$2
readme=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null 2>&1 ||
  fail "cpack failed: $(cpack --config "$build/CPackConfig.cmake" -B "$out" 2>&1 | tail -5)"
arch=$(dpkg --print-architecture)
deb="$out/security-layer_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); built: $(ls "$out")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = security-layer ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# Debian's runtime libraries of what the programs link, found by dpkg-shlibdeps.
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for library in libre2-9 zlib1g libssl3 libsystemd0 libstdc++6 libc6; do
  grep -qxF "$library" <<<"$names" || fail "Depends lacks $library: $depends"
done

control=$(mktemp -d -p "$out")
dpkg-deb --control "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/security-layer/config.json ] ||
  fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "$script missing or not executable"
  sh -n "$control/$script" || fail "$script is no valid shell script"
done
# Enabled on install, never started by it.
grep -q 'deb-systemd-helper enable security-layer.service' "$control/postinst" ||
  fail "postinst does not enable the unit"
if grep -Eq 'systemctl( [^ ]+)* (start|restart)|deb-systemd-invoke' "$control/postinst"; then
  fail "postinst starts the service"
fi

expected=$(cat <<LIST
./etc/security-layer/config.json
./usr/bin/ask
./usr/bin/auth-api
./usr/bin/model-standin
./usr/bin/security-layer
./usr/bin/security-layer-config
./usr/lib/systemd/system/security-layer.service
./usr/share/security-layer/config.json
./usr/share/security-layer/security-layer.service
./usr/share/security-layer/www/docs/about.txt
./usr/share/security-layer/www/docs/envelope.json
./usr/share/security-layer/www/img/shield.png
./usr/share/security-layer/www/index.html
./usr/share/security-layer/www/style.css
LIST
)
actual=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$actual"))"

root=$(mktemp -d -p "$out")
dpkg-deb --extract "$deb" "$root"
grep -q '"webpage_dir": "/usr/share/security-layer/www"' "$root/etc/security-layer/config.json" ||
  fail "the configuration does not name the packaged page"
grep -qx 'ExecStart=/usr/bin/security-layer --config /etc/security-layer/config.json' \
  "$root/usr/lib/systemd/system/security-layer.service" || fail "the unit does not start /usr/bin"
grep -qx 'WantedBy=multi-user.target' "$root/usr/lib/systemd/system/security-layer.service" ||
  fail "the unit has no install target to be enabled for"
# The unit as systemd reads it, where systemd-analyze is at hand: verify only warns about a
# line it does not understand, so any output fails. It also wants the program to exist, so the
# copy checked starts the extracted one.
if command -v systemd-analyze >/dev/null; then
  unit="$out/security-layer.service"
  sed "s#^ExecStart=/usr/bin/security-layer #ExecStart=$root/usr/bin/security-layer #" \
    "$root/usr/lib/systemd/system/security-layer.service" >"$unit"
  report=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
  # The exposure systemd-analyze gives the unit is at most the figure README.md states, so that
  # a loosened setting shows here (systemd 250 and later rate a unit file offline).
  if systemd-analyze --help | grep -- --offline >/dev/null; then
    claim=$(grep -oE 'systemd-analyze security --offline=yes` rates it [0-9]+(\.[0-9]+)?' "$readme") ||
      fail "README.md states no exposure for the unit"
    limit=${claim##* }
    report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) ||
      fail "systemd-analyze security: $report"
    exposure=$(sed -n 's/^.*Overall exposure level for security-layer\.service: \([0-9.]*\) .*$/\1/p' \
      <<<"$report")
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure: $(tail -3 <<<"$report")"
    awk -v exposure="$exposure" -v limit="$limit" 'BEGIN { exit !(exposure <= limit) }' ||
      fail "systemd-analyze security rates the unit $exposure, README.md states $limit"
  fi
fi
echo "package $(basename "$deb") checked"
