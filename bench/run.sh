#!/usr/bin/env bash
# Measures the security layer against nginx on this machine and prints a Markdown table of the
# medians (see bench/README.md). Installs what it needs (as root), builds the bench preset,
# starts every process on loopback from generated configurations in a temporary directory, and
# stops everything it started on exit. Every load loop is bounded in count and in time.
#
# Environment: BENCH_SECONDS (length of one timed run, default 5), BENCH_REPEATS (runs of each
# figure per subject, default 3), BENCH_PORT_BASE (first of the layer's and nginx's own ports,
# default 28400), BENCH_PORT_WAIT (seconds to wait for 1113 and 11434 to be free, default 600),
# BENCH_JOBS (compile jobs, default the core count but at most 6).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

run_seconds=${BENCH_SECONDS:-5}
repeats=${BENCH_REPEATS:-3}
base=${BENCH_PORT_BASE:-28400}
port_wait=${BENCH_PORT_WAIT:-600}
cores=$(nproc)
jobs=${BENCH_JOBS:-$((cores < 6 ? cores : 6))}

say() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  say "error: $*"
  exit 1
}

# ---- Packages ----------------------------------------------------------------------------------

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

bash scripts/setup.sh libbenchmark-dev
missing=()
for p in wrk nginx-light; do
  if [ "$p" = nginx-light ] && command -v nginx >/dev/null 2>&1; then continue; fi
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || die "missing ${missing[*]}; run as root: apt-get install ${missing[*]}"
  # Installing nginx would start the system's nginx service; a policy that refuses service
  # starts keeps it stopped (it is never used here), and is removed again afterwards.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ "$made_policy" -eq 1 ] && rm -f "$policy"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# ---- Build -------------------------------------------------------------------------------------

say "building the bench preset"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" \
  --target security-layer model-standin load-client json_bench history_bench >/dev/null
build=$root/build-bench
client=$build/bench/load-client

# ---- Limits, work directory, cleanup -----------------------------------------------------------

ulimit -n "$(ulimit -Hn)"
nofile=$(ulimit -n)
[ "$nofile" -ge 12000 ] || die "open-file limit $nofile is below the 10,000 connections measured"

work=$(mktemp -d /tmp/layer-bench.XXXXXX)
chmod 755 "$work"  # nginx workers run as an unprivileged user and read from here
logs=$build/bench/logs
rm -rf "$logs"
mkdir -p "$logs"

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  cp "$work"/*.log "$work"/*.csv "$logs"/ 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || die "process $pid ended before listening on $port"
    sleep 0.05
  done
  die "nothing listens on $port after 5 s"
}

# Stops one process this script started.
stop() {
  local pid=$1 keep=() p
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  pids=("${keep[@]+"${keep[@]}"}")
}

page_port=$base
api_port=$((base + 1))
auth_port=$((base + 2))
router_port=$((base + 3))
static_port=$((base + 10))
proxy_port=$((base + 11))
for port in $page_port $api_port $auth_port $router_port $static_port $proxy_port; do
  listening "$port" && die "port $port is in use; set BENCH_PORT_BASE to a free range"
done
# The stand-ins must have the peers' fixed ports; tests elsewhere bind them for a while.
waited=0
while listening 1113 || listening 11434; do
  [ "$waited" -ge "$port_wait" ] && die "1113 or 11434 still in use after ${port_wait} s"
  [ "$waited" -eq 0 ] && say "waiting for 127.0.0.1:1113 and :11434 to be free"
  sleep 5
  waited=$((waited + 5))
done

# ---- Inputs ------------------------------------------------------------------------------------

www=$work/www
mkdir -p "$www"
head -c 1024 /dev/zero | tr '\0' 'a' >"$www/1k.txt"
head -c $((1 << 20)) /dev/zero | tr '\0' 'a' >"$www/1m.txt"
chmod -R a+rX "$www"

prompt='Hello, who are you?'
answer='I am a small model that runs on this machine.'
envelope="{\"filetype\":\"txt\",\"communication\":\"SGVsbG8sIHdobyBhcmUgeW91Pw==\",\"hash\":\"5d41402abc4b2a76b9719d911017c592\"}"
printf '%s' "$envelope" >"$work/envelope.json"
# What the layer sends upstream for that envelope, for the direct calls and for nginx.
printf '{"model": "qwen:1.5b", "prompt": "%s", "stream": false }' "$prompt" >"$work/generate.json"
printf '{"filetype":"","communication":"%s","hash":""}' "$answer" >"$work/encrypt.json"

decrypt_reply="{\"filetype\":\"txt\",\"communication\":\"$prompt\",\"hash\":\"5d41402abc4b2a76b9719d911017c592\"}"
encrypt_reply='{"communication":"SSBhbSBhIHNtYWxsIG1vZGVsIHRoYXQgcnVucyBvbiB0aGlzIG1hY2hpbmUu","hash":"9e107d9d372bb6826bd81d3542a419d6"}'
generate_reply="{\"model\":\"qwen:1.5b\",\"created_at\":\"2024-05-01T10:00:00.000000000Z\",\"response\":\"$answer\",\"done\":true,\"done_reason\":\"stop\",\"context\":[1,2,3],\"total_duration\":1000,\"load_duration\":10,\"prompt_eval_count\":19,\"prompt_eval_duration\":100,\"eval_count\":45,\"eval_duration\":800}"
chat_reply="{\"model\":\"qwen2:1.5b\",\"created_at\":\"2024-05-01T10:00:00.000000000Z\",\"message\":{\"role\":\"assistant\",\"content\":\"$answer\"},\"done\":true,\"done_reason\":\"stop\",\"context\":[1,2,3],\"total_duration\":1000,\"load_duration\":10,\"prompt_eval_count\":19,\"prompt_eval_duration\":100,\"eval_count\":45,\"eval_duration\":800}"

# ---- nginx instances ---------------------------------------------------------------------------

standin_workers=$((cores / 4 > 0 ? cores / 4 : 1))
wrk_threads=$((cores / 2 > 1 ? cores / 2 : 2))
wrk_connections=256

# Writes the configuration of one instance: $1 name, $2 workers, $3 the server blocks.
nginx_conf() {
  local name=$1 workers=$2 servers=$3 dir=$work/nginx-$1
  mkdir -p "$dir"
  chmod 755 "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $workers;
worker_rlimit_nofile $nofile;
pid $dir/nginx.pid;
error_log $work/nginx-$name.log warn;
events {
  worker_connections $nofile;
}
http {
  access_log off;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  keepalive_requests 10000000;
  client_max_body_size 0;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
$servers
}
CONF
}

# Starts an instance whose configuration nginx_conf wrote; sets started_pid to its master.
start_nginx() {
  local name=$1 port=$2 dir=$work/nginx-$1
  "$nginx_bin" -p "$dir" -e "$work/nginx-$name.log" -c "$dir/nginx.conf" \
    >>"$work/nginx-$name.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_listening "$port" "$started_pid"
}

# The worker processes of an nginx master, comma-separated.
workers_of() {
  local children
  children=$(cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . | paste -sd,)
  [ -n "$children" ] || die "nginx $1 has no workers"
  echo "$children"
}

nginx_conf auth "$standin_workers" "
  server {
    listen 127.0.0.1:1113 backlog=4096;
    default_type application/json;
    location = /decrypt { return 200 '$decrypt_reply'; }
    location = /encrypt { return 200 '$encrypt_reply'; }
    location / { return 404; }
  }"
nginx_conf model "$standin_workers" "
  server {
    listen 127.0.0.1:11434 backlog=4096;
    default_type application/json;
    location = /api/generate { return 200 '$generate_reply'; }
    location = /api/chat { return 200 '$chat_reply'; }
    location / { return 404; }
  }"
# The anchor: as many workers as the layer has threads (one per core), serving the same
# directory and proxying one hop to the same stand-in.
nginx_conf anchor "$cores" "
  upstream model {
    server 127.0.0.1:11434;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$static_port backlog=4096;
    root $www;
    sendfile on;
  }
  server {
    listen 127.0.0.1:$proxy_port backlog=4096;
    location / {
      proxy_pass http://model;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"
"$nginx_bin" -t -q -p "$work/nginx-anchor" -e "$work/nginx-anchor.log" \
  -c "$work/nginx-anchor/nginx.conf" || die "nginx refuses the generated configuration"

start_nginx auth 1113
auth_pid=$started_pid
start_nginx model 11434
model_pid=$started_pid

# ---- The layer ---------------------------------------------------------------------------------

cat >"$work/layer.json" <<CONF
{
  "webpage_dir": "$www",
  "webpage_port": "$page_port",
  "api": "bench.local",
  "api_port": "$api_port",
  "auth_port": "$auth_port",
  "router_port": "$router_port"
}
CONF

start_layer() {
  "$build/security-layer" --config "$work/layer.json" >>"$work/layer.log" 2>&1 &
  layer_pid=$!
  pids+=("$layer_pid")
  wait_listening "$page_port" "$layer_pid"
  wait_listening "$api_port" "$layer_pid"
}

start_anchor() {
  start_nginx anchor "$static_port"
  anchor_pid=$started_pid
  wait_listening "$proxy_port" "$anchor_pid"
}

# ---- Measuring helpers -------------------------------------------------------------------------

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "n/a"; else printf "%.2f×", a / b}'; }
num() { awk -v v="$1" -v d="${2:-0}" 'BEGIN {printf "%.*f", d, v}'; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
commas() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }

# Requests per second of one wrk run; refuses a run with errors or non-2xx answers.
# $1 label, $2 URL, then optional: path, Host, body file (a POST through post.lua).
wrk_rate() {
  local label=$1 url=$2 out
  local args=(-t "$wrk_threads" -c "$wrk_connections" -d "${wrk_seconds:-$run_seconds}s")
  if [ $# -gt 2 ]; then
    args+=(-s "$root/bench/post.lua")
    out=$(BENCH_PATH=$3 BENCH_HOST=$4 BENCH_BODY_FILE=$5 wrk "${args[@]}" "$url")
  else
    out=$(wrk "${args[@]}" "$url")
  fi
  printf '== %s\n%s\n' "$label" "$out" >>"$work/wrk.log"
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    die "$label: wrk saw errors (see $logs/wrk.log): $(grep -e Non-2xx -e 'Socket errors' <<<"$out")"
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

results=()
row() { results+=("| $1 | $2 | $3 | $4 | $5 |"); }

# ---- 1. Static files ---------------------------------------------------------------------------

start_layer
start_anchor
for size in 1k 1m; do
  say "static $size: $repeats × (layer, nginx), ${run_seconds} s each"
  wrk_seconds=1 wrk_rate warmup "http://127.0.0.1:$page_port/$size.txt" >/dev/null
  wrk_seconds=1 wrk_rate warmup "http://127.0.0.1:$static_port/$size.txt" >/dev/null
  layer_runs=()
  nginx_runs=()
  for _ in $(seq "$repeats"); do
    layer_runs+=("$(wrk_rate "layer static $size" "http://127.0.0.1:$page_port/$size.txt")")
    nginx_runs+=("$(wrk_rate "nginx static $size" "http://127.0.0.1:$static_port/$size.txt")")
  done
  l=$(printf '%s\n' "${layer_runs[@]}" | median)
  n=$(printf '%s\n' "${nginx_runs[@]}" | median)
  label=$([ "$size" = 1k ] && echo "1 KiB" || echo "1 MiB")
  row "Static file $label, keep-alive (requests/s)" "$(num "$l")" "$(num "$n")" \
    "$(ratio "$l" "$n")" "≥ 1.00×"
done

# ---- 2. Relay ----------------------------------------------------------------------------------

say "relay: $repeats × (layer /generate, nginx proxy), ${run_seconds} s each"
generate_args=(/generate bench.local "$work/envelope.json")
proxy_args=(/api/generate 127.0.0.1 "$work/generate.json")
wrk_seconds=1 wrk_rate warmup "http://127.0.0.1:$api_port/generate" "${generate_args[@]}" >/dev/null
wrk_seconds=1 wrk_rate warmup "http://127.0.0.1:$proxy_port/api/generate" "${proxy_args[@]}" \
  >/dev/null
layer_runs=()
nginx_runs=()
for _ in $(seq "$repeats"); do
  layer_runs+=("$(wrk_rate "layer relay" "http://127.0.0.1:$api_port/generate" "${generate_args[@]}")")
  nginx_runs+=("$(wrk_rate "nginx proxy" "http://127.0.0.1:$proxy_port/api/generate" "${proxy_args[@]}")")
done
l=$(printf '%s\n' "${layer_runs[@]}" | median)
n=$(printf '%s\n' "${nginx_runs[@]}" | median)
lh=$(awk -v v="$l" 'BEGIN {print v * 3}')
row "Relay: hops/s (layer: /generate req/s × 3; nginx: proxied req/s)" \
  "$(num "$lh") ($(num "$l") req/s)" "$(num "$n")" "$(ratio "$lh" "$n")" "≥ 1.25×"

# ---- 3. Latency at one connection --------------------------------------------------------------

say "latency: $repeats × (layer /generate, the three calls made directly), one connection"
layer_step="127.0.0.1:$api_port,bench.local,/generate,$work/envelope.json"
direct_steps=(--step "127.0.0.1:1113,127.0.0.1:1113,/decrypt,$work/envelope.json"
  --step "127.0.0.1:11434,127.0.0.1:11434,/api/generate,$work/generate.json"
  --step "127.0.0.1:1113,127.0.0.1:1113,/encrypt,$work/encrypt.json")
seq_args=(--count 20000 --warmup 500 --seconds "$run_seconds")
lp50=()
lp99=()
dp50=()
dp99=()
cpu_per_request=()
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
for _ in $(seq "$repeats"); do
  before=$(cpu_ticks "$layer_pid")
  out=$("$client" seq --step "$layer_step" "${seq_args[@]}")
  after=$(cpu_ticks "$layer_pid")
  echo "layer: $out cpu_ticks=$((after - before))" >>"$work/latency.log"
  cpu_per_request+=("$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    -v n="$(field iterations <<<"$out")" 'BEGIN {print t / hz * 1e6 / n}')")
  lp50+=("$(field p50_us <<<"$out")")
  lp99+=("$(field p99_us <<<"$out")")
  out=$("$client" seq "${direct_steps[@]}" "${seq_args[@]}")
  echo "direct: $out" >>"$work/latency.log"
  dp50+=("$(field p50_us <<<"$out")")
  dp99+=("$(field p99_us <<<"$out")")
done
for p in 50 99; do
  ref_l="lp$p[@]"
  ref_d="dp$p[@]"
  l=$(printf '%s\n' "${!ref_l}" | median)
  d=$(printf '%s\n' "${!ref_d}" | median)
  target=$([ "$p" = 50 ] && echo "overhead ≤ 30 µs" || echo "overhead ≤ 100 µs")
  row "Latency p$p at one connection: /generate vs the same 3 upstream calls made directly (µs)" \
    "$(num "$l" 1)" "$(num "$d" 1) (direct)" \
    "overhead $(num "$(awk -v a="$l" -v b="$d" 'BEGIN {print a - b}')" 1) µs" "$target"
done
row "Latency: the layer's own CPU time per /generate at one connection (µs)" \
  "$(num "$(printf '%s\n' "${cpu_per_request[@]}" | median)" 1)" \
  "—" "—" "(diagnostic)"

# ---- 4. Conversation growth --------------------------------------------------------------------

say "conversation: History::append micro-benchmark"
"$build/bench/history_bench" --benchmark_format=csv >"$work/history.csv" 2>>"$work/history.log"
append_ns() { grep "^\"append/entries:$1/.*_median\"" "$work/history.csv" | cut -d, -f3; }
a1=$(append_ns 1000)
a3=$(append_ns 100000)
row "Conversation: History::append, lock included, at 1,000 / 10,000 / 100,000 entries (ns)" \
  "$(num "$a1") / $(num "$(append_ns 10000)") / $(num "$a3")" "—" \
  "$(ratio "$a3" "$a1") (100,000 vs 1,000)" "flat"

# The history is filled while no model service listens: each /chat is then refused quickly
# after its entry was appended, instead of sending the whole growing history upstream.
history=0
chat_step="127.0.0.1:$api_port,bench.local,/chat,$work/envelope.json"
chat_count=50
chat_warmup=5
chat_layer=()
chat_direct=()
chat_kib=()
for size in 1000 10000 100000; do
  say "conversation: filling the history to $size, then $repeats × (layer /chat, direct)"
  stop "$model_pid"
  out=$("$client" fill --step "$chat_step" --connections 16 --count $((size - history)) --seconds 120)
  echo "fill to $size: $out" >>"$work/conversation.log"
  [ "$(field broken <<<"$out")" = 0 ] || die "filling the history failed: $out"
  history=$size
  start_nginx model 11434
  model_pid=$started_pid
  # The direct body holds as many entries as the history at the middle of the layer's runs.
  middle=$((history + (chat_count + chat_warmup) * repeats / 2))
  "$client" chat-body --entries "$middle" --content "$prompt" >"$work/chat-$size.json"
  direct_step="127.0.0.1:11434,127.0.0.1:11434,/api/chat,$work/chat-$size.json"
  layer_runs=()
  direct_runs=()
  for _ in $(seq "$repeats"); do
    out=$("$client" seq --step "$chat_step" --count $chat_count --warmup $chat_warmup \
      --seconds "$run_seconds")
    echo "layer at $history: $out" >>"$work/conversation.log"
    history=$((history + chat_count + chat_warmup))
    layer_runs+=("$(field p50_us <<<"$out")")
    out=$("$client" seq --step "$direct_step" --count $chat_count --warmup $chat_warmup \
      --seconds "$run_seconds")
    echo "direct with $middle entries: $out" >>"$work/conversation.log"
    direct_runs+=("$(field p50_us <<<"$out")")
  done
  chat_layer+=("$(num "$(printf '%s\n' "${layer_runs[@]}" | median)")")
  chat_direct+=("$(num "$(printf '%s\n' "${direct_runs[@]}" | median)")")
  chat_kib+=("$(($(stat -c %s "$work/chat-$size.json") / 1024))")
done
slash() { local IFS=/; echo "$*" | sed 's|/| / |g'; }
row "Conversation: /chat p50 at 1,000 / 10,000 / 100,000 entries vs the same body ($(slash "${chat_kib[@]}") KiB) POSTed directly (µs)" \
  "$(slash "${chat_layer[@]}")" "$(slash "${chat_direct[@]}") (direct)" \
  "$(ratio "${chat_layer[2]}" "${chat_direct[2]}") at 100,000" "≤ 1.50× at 100,000"
stop "$layer_pid"
stop "$anchor_pid"

# ---- 5. Memory per idle keep-alive connection --------------------------------------------------

idle=10000
say "idle connections: $repeats × (layer, nginx), $idle connections each, fresh processes"
warm=$((cores * 4))
layer_runs=()
nginx_runs=()
for _ in $(seq "$repeats"); do
  start_layer
  step="127.0.0.1:$page_port,bench.local,/1k.txt,"
  "$client" hold --step "$step" --connections "$warm" --hold-seconds 0 >/dev/null
  out=$("$client" hold --step "$step" --connections $idle --pids "$layer_pid" --hold-seconds 1)
  echo "layer: $out" >>"$work/idle.log"
  stop "$layer_pid"
  [ "$(field answered <<<"$out")" = $idle ] || die "layer: not every idle connection answered: $out"
  layer_runs+=("$(field bytes_per_connection <<<"$out")")

  start_anchor
  step="127.0.0.1:$static_port,bench.local,/1k.txt,"
  "$client" hold --step "$step" --connections "$warm" --hold-seconds 0 >/dev/null
  out=$("$client" hold --step "$step" --connections $idle --pids "$(workers_of "$anchor_pid")" \
    --hold-seconds 1)
  echo "nginx: $out" >>"$work/idle.log"
  stop "$anchor_pid"
  [ "$(field answered <<<"$out")" = $idle ] || die "nginx: not every idle connection answered: $out"
  nginx_runs+=("$(field bytes_per_connection <<<"$out")")
done
l=$(printf '%s\n' "${layer_runs[@]}" | median)
n=$(printf '%s\n' "${nginx_runs[@]}" | median)
row "Memory per idle keep-alive connection, $(commas $idle) connections (bytes of RSS)" \
  "$(num "$l")" "$(num "$n") (workers summed)" "$(ratio "$l" "$n")" "≤ 1.00×"

# ---- 6. In flight ------------------------------------------------------------------------------

# The layer holds two descriptors per request in flight (client and model) and keeps up to 256
# idle auth API connections per thread; the count is lowered when the open-file limit cannot
# hold that for 10,000.
inflight=$(((nofile - 256 * cores - 1024) / 2))
[ "$inflight" -gt 10000 ] && inflight=10000
say "in flight: $repeats × (layer, nginx), $inflight requests held 5 s by the model stand-in"
slow_standin() {
  stop "$model_pid"
  "$build/model-standin" --delay-ms 5000 --port 11434 >>"$work/model-standin.log" 2>&1 &
  model_pid=$!
  pids+=("$model_pid")
  wait_listening 11434 "$model_pid"
}
fast_standin() {
  stop "$model_pid"
  start_nginx model 11434
  model_pid=$started_pid
}
inflight_args=(--connections "$inflight" --seconds 40)
layer_mem=()
layer_threads=()
layer_answered=()
nginx_mem=()
nginx_threads=()
nginx_answered=()
for _ in $(seq "$repeats"); do
  # Each subject first relays a few requests to the fast stand-in, so that its one-time set-up
  # is behind it, then the slow stand-in takes the port.
  fast_standin
  start_layer
  step="127.0.0.1:$api_port,bench.local,/generate,$work/envelope.json"
  "$client" hold --step "$step" --connections "$warm" --hold-seconds 0 >/dev/null
  slow_standin
  out=$("$client" inflight --step "$step" "${inflight_args[@]}" --pids "$layer_pid") || true
  echo "layer: $out" >>"$work/inflight.log"
  stop "$layer_pid"
  layer_mem+=("$(field bytes_per_connection <<<"$out")")
  layer_threads+=("$(field threads <<<"$out")")
  layer_answered+=("$(field answered <<<"$out")")

  fast_standin
  start_anchor
  step="127.0.0.1:$proxy_port,127.0.0.1,/api/generate,$work/generate.json"
  "$client" hold --step "$step" --connections "$warm" --hold-seconds 0 >/dev/null
  slow_standin
  out=$("$client" inflight --step "$step" "${inflight_args[@]}" \
    --pids "$(workers_of "$anchor_pid")") || true
  echo "nginx: $out" >>"$work/inflight.log"
  stop "$anchor_pid"
  nginx_mem+=("$(field bytes_per_connection <<<"$out")")
  nginx_threads+=("$(field threads <<<"$out")")
  nginx_answered+=("$(field answered <<<"$out")")
done
stop "$model_pid"
l=$(printf '%s\n' "${layer_mem[@]}" | median)
n=$(printf '%s\n' "${nginx_mem[@]}" | median)
row "In flight: memory per waiting request, $(commas "$inflight") requests (bytes of RSS)" \
  "$(num "$l")" "$(num "$n") (workers summed)" "$(ratio "$l" "$n")" "≤ 1.00× (nginx ~12.6 KB)"
row "In flight: threads while waiting / requests answered (each run)" \
  "$(printf '%s\n' "${layer_threads[@]}" | median) / $(printf '%s,' "${layer_answered[@]}" | sed 's/,$//')" \
  "$(printf '%s\n' "${nginx_threads[@]}" | median) workers / $(printf '%s,' "${nginx_answered[@]}" | sed 's/,$//')" \
  "—" "one per core + a few; all"

# ---- 7. JSON micro-benchmarks ------------------------------------------------------------------

say "JSON micro-benchmarks"
"$build/bench/json_bench" --benchmark_format=csv --benchmark_repetitions=$((repeats > 1 ? repeats : 2)) \
  --benchmark_report_aggregates_only=true >"$work/json.csv" 2>>"$work/json.log"
mbps() {
  grep "^\"$1.*_median\"" "$work/json.csv" | awk -F, '{printf "%.0f", $6 / 1e6}'
}
for kind in prose base64; do
  flag=$([ "$kind" = prose ] && echo 1 || echo 0)
  row "JSON on a 1 MiB $kind prompt in an envelope (MB/s): writer / whole-text reader / stream reader (16 KiB pieces)" \
    "$(mbps "writer/prose:$flag") / $(mbps "wholeReader/prose:$flag") / $(mbps "streamReader/prose:$flag/")" \
    "—" "—" "writer, whole-text reader ≥ 500"
done

# ---- 8. Peak memory of one large request -------------------------------------------------------

# One /generate and one /chat whose envelope is 32 MiB, each on a fresh layer after a few small
# requests: how far the peak resident memory (VmHWM) rises above the resident memory before
# (VmRSS), over the body size. For the large request the auth API stand-in answers /decrypt with
# an envelope as large (a file, served for the POST), so that the plain prompt, the model request
# and, for /chat, the history entry are as large as the body.
big_bytes=$((32 << 20))
mkdir -p "$work/big"
big_head='{"filetype":"txt","communication":"'
big_tail='","hash":"5d41402abc4b2a76b9719d911017c592"}'
{
  printf '%s' "$big_head"
  head -c $((big_bytes - ${#big_head} - ${#big_tail})) /dev/zero | tr '\0' 'a'
  printf '%s' "$big_tail"
} >"$work/big/decrypt"
cp "$work/big/decrypt" "$work/big-envelope.json"
chmod -R a+rX "$work/big"
nginx_conf bigauth 1 "
  server {
    listen 127.0.0.1:1113 backlog=4096;
    default_type application/json;
    location = /decrypt { root $work/big; error_page 405 =200 \$uri; }
    location = /encrypt { return 200 '$encrypt_reply'; }
    location / { return 404; }
  }"
fast_standin
peak_runs=()
for path in /generate /chat; do
  ratios=()
  for _ in $(seq "$repeats"); do
    start_layer
    "$client" seq --step "127.0.0.1:$api_port,bench.local,$path,$work/envelope.json" \
      --count 20 --warmup 0 --seconds "$run_seconds" >/dev/null
    stop "$auth_pid"
    start_nginx bigauth 1113
    auth_pid=$started_pid
    before=$(awk '/^VmRSS:/ {print $2}' "/proc/$layer_pid/status")
    out=$("$client" seq --step "127.0.0.1:$api_port,bench.local,$path,$work/big-envelope.json" \
      --count 1 --warmup 0 --seconds 60) || die "the large $path request failed: $out"
    peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$layer_pid/status")
    echo "$path: before=${before}KiB peak=${peak}KiB body=$big_bytes $out" >>"$work/peak.log"
    stop "$layer_pid"
    stop "$auth_pid"
    start_nginx auth 1113
    auth_pid=$started_pid
    ratios+=("$(awk -v b="$before" -v p="$peak" -v n="$big_bytes" 'BEGIN {print (p - b) * 1024 / n}')")
  done
  peak_runs+=("$(num "$(printf '%s\n' "${ratios[@]}" | median)" 2)")
done
stop "$model_pid"
row "Peak memory of one request with a 32 MiB envelope: rise of peak RSS over the body size, /generate / /chat" \
  "$(slash "${peak_runs[@]}")" "—" "—" "≤ 2.5"

# ---- The table ---------------------------------------------------------------------------------

table=$build/bench/results.md
{
  echo "$cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(date -u +%Y-%m-%d), $("$nginx_bin" -v 2>&1 | sed 's/.*: //'), wrk -t$wrk_threads -c$wrk_connections, ${run_seconds} s runs, medians of $repeats; stand-ins: nginx with $standin_workers workers each."
  echo
  echo "| figure | security layer | nginx / direct | ratio | target |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${results[@]}"
} >"$table"
cat "$table"
say "table written to $table; raw outputs in $logs"
