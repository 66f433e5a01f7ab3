#!/usr/bin/env bash
# Soak run of the security layer (not part of CI; see tests/soak/README.md).
#
# Starts the built layer on four loopback ports of its own, with the repository's reference
# internal auth API (auth-api, on 127.0.0.1:1113) and model stand-in (model-standin, on
# 127.0.0.1:11434) behind it, then drives a bounded mixed load for SOAK_SECONDS: static files
# on the page and router ports, enciphered prompts to /generate and /chat (with `ask`, which
# enciphers, posts, deciphers and checks each answer), and fault requests whose replies are
# known (malformed JSON, a cipher text the auth API refuses, malformed HTTP, a length and a
# chunked coding together, traversal, an unknown host, clients that go away mid-request).
# Every few seconds it prints the replies that matched and those that did not, and the layer's
# resident memory (VmRSS) and open descriptors. At the end it interrupts the layer and checks
# that it exits with status 0 after logging "shutting down".
#
# Exit status: 0 when every reply matched and the layer shut down cleanly, 1 otherwise, 2 on a
# usage or set-up problem.
#
# Environment:
#   SOAK_SECONDS     length of the load, default 60, at most 3600
#   SOAK_INTERVAL    seconds between two report lines, default 5
#   SOAK_BUILD       build directory holding security-layer, auth-api, model-standin and ask
#                    (relative to the repository root), default build (the default preset)
#   SOAK_PORT_BASE   first of the layer's four ports (page, API, auth, router), default 28600
#   SOAK_PORT_WAIT   seconds to wait for 127.0.0.1:1113 and :11434 to be free, default 600
#   SOAK_MODEL_DELAY milliseconds the model stand-in waits before each answer, default 20
#   SOAK_MAX_PER_WORKER  requests one load worker sends at most, default 20000
#   SOAK_KINDS       the kinds of load to run, default "static generate chat fault"
#
# Fault mode: `soak.sh --faults [MINUTES]` (default 1) runs tests/soak/faultSoak.cpp instead: normal
# traffic mixed with peer faults drawn at random and hostile clients, against fake peers on the
# fixed ports, by default on the ASan+UBSan build (SOAK_BUILD, default build-debug; build it with
#   cmake --preset debug && cmake --build --preset debug --target fault-soak).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "${1:-}" = --faults ]; then
  faultBuild=${SOAK_BUILD:-$root/build-debug}
  [ -x "$faultBuild/tests/soak/fault-soak" ] || {
    echo "$faultBuild/tests/soak/fault-soak is missing; build it first:" >&2
    echo "  cmake --preset debug && cmake --build --preset debug --target fault-soak" >&2
    exit 2
  }
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
  exec "$faultBuild/tests/soak/fault-soak" "${2:-1}"
fi

seconds=${SOAK_SECONDS:-60}
interval=${SOAK_INTERVAL:-5}
build=${SOAK_BUILD:-$root/build}
base=${SOAK_PORT_BASE:-28600}
port_wait=${SOAK_PORT_WAIT:-600}
model_delay=${SOAK_MODEL_DELAY:-20}
max_per_worker=${SOAK_MAX_PER_WORKER:-20000}
kinds=${SOAK_KINDS:-static generate chat fault}

say() { printf '[soak %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  say "error: $*"
  exit 2
}

for n in "$seconds" "$interval" "$base" "$port_wait" "$model_delay" "$max_per_worker"; do
  [[ $n =~ ^[0-9]+$ ]] || die "settings must be whole numbers (got '$n')"
done
((seconds >= 1 && seconds <= 3600)) || die "SOAK_SECONDS must be from 1 to 3600"
((interval >= 1)) || die "SOAK_INTERVAL must be at least 1"
for kind in $kinds; do
  [[ $kind =~ ^(static|generate|chat|fault)$ ]] || die "unknown kind '$kind' in SOAK_KINDS"
done
for tool in security-layer auth-api model-standin ask; do
  [ -x "$build/$tool" ] || die "$build/$tool is missing; build it first, e.g.
  cmake --preset default && cmake --build --preset default --target security-layer auth-api model-standin ask"
done
command -v curl >/dev/null || die "curl is missing (scripts/setup.sh installs it)"

page_port=$base
api_port=$((base + 1))
auth_port=$((base + 2))
router_port=$((base + 3))

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

state=$(mktemp -d "${TMPDIR:-/tmp}/soak-XXXXXX")
pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

for port in $page_port $api_port $auth_port $router_port; do
  listening "$port" && die "port $port is in use; set SOAK_PORT_BASE"
done
say "waiting (at most ${port_wait}s) for 127.0.0.1:1113 and :11434 to be free"
for ((waited = 0; ; waited++)); do
  if ! listening 1113 && ! listening 11434; then break; fi
  ((waited < port_wait)) || die "1113 or 11434 still in use after ${port_wait}s"
  sleep 1
done

# ---- The peers and the layer -------------------------------------------------------------------

key=$state/auth.key
"$build/auth-api" --key-file "$key" --create-key >"$state/auth-api.log" 2>&1 &
pids+=($!)
"$build/model-standin" --delay-ms "$model_delay" >"$state/model.log" 2>&1 &
pids+=($!)

mkdir -p "$state/www/sub"
printf '<!doctype html><title>soak</title>' >"$state/www/index.html"
head -c 65536 /dev/urandom | base64 -w 76 >"$state/www/sub/big.txt"
printf 'beside the pages' >"$state/secret.txt"
cat >"$state/config.json" <<JSON
{"webpage_dir": "$state/www", "webpage_port": "$page_port", "api": "127.0.0.1",
 "api_port": "$api_port", "auth_port": "$auth_port", "router_port": "$router_port"}
JSON
"$build/security-layer" --config "$state/config.json" >"$state/layer.out" 2>"$state/layer.log" &
layer=$!
pids+=("$layer")

for ((i = 0; i < 100; i++)); do
  listening 1113 && listening 11434 && listening "$router_port" && listening "$api_port" && break
  sleep 0.1
done
listening "$router_port" || die "the layer did not start: $(cat "$state/layer.log")"
listening 1113 || die "auth-api did not start: $(cat "$state/auth-api.log")"
listening 11434 || die "model-standin did not start: $(cat "$state/model.log")"

# ---- The load ----------------------------------------------------------------------------------

api=http://127.0.0.1:$api_port
end=$(($(date +%s) + seconds))

# Sends raw bytes to a port and prints the first status line of what comes back (empty if none).
raw_status() {
  local port=$1 bytes=$2
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 0
    printf '%b' "$bytes" >&3
    timeout 5 head -n 1 <&3 | tr -d '\r'
  ) 2>/dev/null
}

# The POST body reply and status, as "status body".
post() {
  curl -s --max-time 10 -o - -w ' %{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$2" "$api$1" 2>/dev/null || true
}

# Runs `check N NAME` (a function that returns 0 when the reply matched) until the end or the
# bound, counting matches and mismatches into $state/<name>.count ("ok bad").
worker() {
  local name=$1 check=$2 pause=$3 ok=0 bad=0 n=0
  while (($(date +%s) < end && n < max_per_worker)); do
    if "$check" "$n" "$name"; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
    n=$((n + 1))
    echo "$ok $bad" >"$state/$name.count.tmp" && mv "$state/$name.count.tmp" "$state/$name.count"
    sleep "$pause"
  done
}

check_static() {
  local port=$page_port index big
  (($1 % 2)) && port=$router_port
  index=$(curl -s --max-time 10 "http://127.0.0.1:$port/" || true)
  big=$(curl -s --max-time 10 "http://127.0.0.1:$port/sub/big.txt" | wc -c || true)
  [ "$index" = '<!doctype html><title>soak</title>' ] && [ "$big" -eq "$(wc -c <"$state/www/sub/big.txt")" ]
}

check_generate() {
  local types=(txt doc img other)
  local out
  out=$("$build/ask" --key-file "$key" --url "$api" --type "${types[$(($1 % 4))]}" \
    "soak prompt $2 $1" 2>"$state/ask-$2.err") || return 1
  [[ $out == *"you said: soak prompt $2 $1"* ]]
}

check_chat() {
  local out
  out=$("$build/ask" --chat --key-file "$key" --url "$api" "soak chat $2 $1" \
    2>"$state/ask-$2.err") || return 1
  # The conversation ends with this caller's own prompt.
  [[ $out == *"you said: soak chat $2 $1" || $out == *" | soak chat $2 $1" ]]
}

check_fault() {
  local reply
  case $(($1 % 8)) in
    0)
      reply=$(post /generate '{nope')
      [ "$reply" = 'Error unmarshaling JSON. 400' ]
      ;;
    1)
      reply=$(post /chat '{"filetype":"txt","communication":"not a cipher text","hash":""}')
      [ "$reply" = 'Error status from internal auth API. 400' ]
      ;;
    2)
      reply=$(raw_status "$page_port" 'GET / HTTP/1.1\r\n\r\n')
      [ "$reply" = 'HTTP/1.1 400 Bad Request' ]
      ;;
    3)
      reply=$(raw_status "$api_port" 'POST /generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n')
      [ "$reply" = 'HTTP/1.1 400 Bad Request' ]
      ;;
    4)
      reply=$(curl -s --max-time 10 --path-as-is -o /dev/null -w '%{http_code}' \
        "http://127.0.0.1:$router_port/../secret.txt" || true)
      [ "$reply" != 200 ] && [ -n "$reply" ]
      ;;
    5)
      reply=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -H 'Host: other.test' \
        --data-binary '{}' "$api/generate" || true)
      [ "$reply" = 404 ]
      ;;
    6)
      # A client that goes away in the middle of its head.
      (
        exec 3<>"/dev/tcp/127.0.0.1/$api_port" && printf 'POST /generate HTTP/1.1\r\nHo' >&3
      ) 2>/dev/null
      true
      ;;
    7)
      # One that goes away in the middle of its body.
      (
        exec 3<>"/dev/tcp/127.0.0.1/$api_port" &&
          printf 'POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"comm' >&3
      ) 2>/dev/null
      true
      ;;
  esac
}

workers=()
for kind in $kinds; do
  for copy in 1 2; do
    pause=0.05
    [ "$kind" = chat ] && pause=0.2
    worker "$kind-$copy" "check_$kind" "$pause" &
    workers+=($!)
    pids+=($!)
  done
done

# ---- Reports -----------------------------------------------------------------------------------

totals() {
  local kind=$1 ok=0 bad=0 o b
  for f in "$state/$kind"-*.count; do
    [ -f "$f" ] || continue
    read -r o b <"$f"
    ok=$((ok + o))
    bad=$((bad + b))
  done
  echo "$ok $bad"
}
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$layer/status" 2>/dev/null || echo '?'; }
fds() { ls "/proc/$layer/fd" 2>/dev/null | wc -l; }

report() {
  local line="" all_ok=0 all_bad=0 ok bad
  for kind in $kinds; do
    read -r ok bad < <(totals "$kind")
    line+="$kind $ok/$bad  "
    all_ok=$((all_ok + ok))
    all_bad=$((all_bad + bad))
  done
  printf '[soak %4ds] matched %d, errors %d | %s| rss %s KiB, fds %s\n' \
    "$(($(date +%s) - started))" "$all_ok" "$all_bad" "$line" "$(rss)" "$(fds)"
  errors=$all_bad
}

started=$(date +%s)
errors=0
say "layer pid $layer on ports $page_port-$router_port; load for ${seconds}s"
printf '[soak] counts are matched/errors per kind\n'
first_rss=$(rss)
first_fds=$(fds)
while (($(date +%s) < end)); do
  sleep "$interval"
  kill -0 "$layer" 2>/dev/null || {
    say "the layer ended during the run"
    break
  }
  report
done
for pid in "${workers[@]}"; do wait "$pid" 2>/dev/null || true; done
report
last_rss=$(rss)
last_fds=$(fds)

status=0
((errors == 0)) || status=1
if kill -0 "$layer" 2>/dev/null; then
  kill -INT "$layer"
  code=0
  wait "$layer" || code=$?
  if ((code != 0)) || ! grep -q 'shutting down' "$state/layer.log"; then
    say "the layer exited with $code; last log lines:"
    tail -5 "$state/layer.log" >&2
    status=1
  fi
else
  status=1
fi
printf '[soak] rss %s KiB at start, %s KiB at end; fds %s at start, %s at end; exit %s\n' \
  "$first_rss" "$last_rss" "$first_fds" "$last_fds" "$status"
if ((status != 0)); then
  for f in "$state"/ask-*.err; do [ -s "$f" ] && { say "$(basename "$f"):"; cat "$f" >&2; }; done
fi
exit "$status"
