#!/usr/bin/env bash
# Installs the Debian package on this machine with apt-get, checks that the unit is enabled but
# not started, starts the layer with the installed configuration (as a service where systemd
# runs, else the installed binary directly) beside the installed auth API and model stand-in,
# and checks that `ask` gets an answer through it; then removes the package again. It changes
# the system, so it runs only as root, and only when the package is not installed already (an
# operator's installation is never touched).
set -euo pipefail
build=$1
version=$2
skip=77

fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || { echo "not root: the package is not installed"; exit $skip; }
command -v apt-get >/dev/null && command -v dpkg >/dev/null ||
  { echo "no apt-get or dpkg"; exit $skip; }
# Runs of this test from other checkouts on the machine share the one package database: one at a
# time.
exec 9>/run/lock/security-layer-installed-road.lock
flock 9
if dpkg-query -W -f '${Status}' security-layer 2>/dev/null | grep -q installed; then
  echo "security-layer is installed already; it is left as it is"
  exit $skip
fi

work=$(mktemp -d)
chmod 755 "$work"
pids=()
with_systemd=
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$with_systemd" ] || systemctl stop security-layer 2>/dev/null || true
  if dpkg-query -W security-layer >/dev/null 2>&1; then
    apt-get purge -y -o DPkg::Lock::Timeout=300 security-layer >/dev/null 2>&1 ||
      echo "could not remove security-layer" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null 2>&1 || fail "cpack failed"
deb="$work/security-layer_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package built"
# The dependencies are the build's own libraries, installed already, so nothing is fetched;
# another apt-get or dpkg at work on this machine is waited for.
DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
  fail "apt-get install failed: $(tail -5 "$work/apt.log")"

# Installed enabled but not started: the postinst links the unit into the target its [Install]
# section names, and nothing runs it until the operator does.
unit=/usr/lib/systemd/system/security-layer.service
[ -f "$unit" ] || fail "no $unit"
if [ -d /run/systemd/system ]; then
  enabled=$(systemctl is-enabled security-layer 2>&1) || true
  [ "$enabled" = enabled ] || fail "the installed unit is not enabled: $enabled"
  active=$(systemctl is-active security-layer 2>&1) || true
  case $active in
    active | activating | reloading) fail "installing the package started the service: $active" ;;
  esac
else
  target=$(sed -n 's/^WantedBy=//p' "$unit")
  [ -n "$target" ] || fail "the installed unit names no target in WantedBy="
  link=/etc/systemd/system/$target.wants/security-layer.service
  [ -L "$link" ] || fail "the installed unit is not enabled: no link $link"
  [ "$link" -ef "$unit" ] || fail "$link points at $(readlink "$link"), not at $unit"
fi

config=/etc/security-layer/config.json
[ -f "$config" ] || fail "no $config"
api_port=$(sed -n 's/^ *"api_port": *"\([0-9]*\)".*/\1/p' "$config")
[ -n "$api_port" ] || fail "no api_port in $config"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 1113 11434 "$api_port"; do
  if listening "$port"; then echo "port $port is taken on this machine"; exit $skip; fi
done
# Waits until port $1 listens, at most 30 s (the programs start in well under a second).
await() {
  for _ in $(seq 300); do listening "$1" && return 0; sleep 0.1; done
  fail "nothing listens on $1 ($2)"
}

/usr/bin/auth-api --key-file "$work/auth.key" --create-key >"$work/auth.log" 2>&1 &
pids+=($!)
/usr/bin/model-standin >"$work/model.log" 2>&1 &
pids+=($!)
await 1113 "auth-api"
await 11434 "model-standin"

if [ -d /run/systemd/system ]; then
  with_systemd=1
  systemctl start security-layer || fail "the service did not start: $(systemctl status security-layer 2>&1 | tail -5)"
else
  /usr/bin/security-layer --config "$config" >"$work/layer.log" 2>&1 &
  pids+=($!)
fi
await "$api_port" "the installed layer"

answer=$(/usr/bin/ask --key-file "$work/auth.key" --url "http://localhost:$api_port" "Hello there") ||
  fail "ask failed: $answer"
grep -q 'you said: Hello there' <<<"$answer" || fail "unexpected answer: $answer"
first=$(/usr/bin/ask --chat --key-file "$work/auth.key" --url "http://localhost:$api_port" "One") ||
  fail "ask --chat failed: $first"
second=$(/usr/bin/ask --chat --key-file "$work/auth.key" --url "http://localhost:$api_port" "Two") ||
  fail "ask --chat failed: $second"
grep -q 'you said: One | Two' <<<"$second" || fail "the conversation was not kept: $second"
echo "installed package answered through $([ -n "$with_systemd" ] && echo the service || echo /usr/bin/security-layer)"
