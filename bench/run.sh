#!/usr/bin/env bash
# Measures the security layer against nginx on this machine and prints a Markdown table of the
# medians (see bench/README.md). Installs what it needs (as root), builds the bench preset,
# starts every process on loopback from generated configurations in a temporary directory, and
# stops everything it started on exit. Every load loop is bounded in count and in time.
#
# Environment: BENCH_SECONDS (length of one timed run, default 5), BENCH_REPEATS (runs of each
# figure per subject, default 3), BENCH_PORT_BASE (first of the layer's and nginx's own ports,
# default 28400), BENCH_PORT_WAIT (seconds to wait for 1113 and 11434 to be free, default 600),
# BENCH_JOBS (compile jobs, default the core count but at most 6), BENCH_FIGURES (which figures
# to take, comma- or space-separated: static, relay, instructions, syscalls, latency,
# conversation, idle, inflight, json, peak; "steady" stands for the four that do not swing with
# the machine's load: instructions, syscalls, idle, inflight; default all).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

run_seconds=${BENCH_SECONDS:-5}
repeats=${BENCH_REPEATS:-3}
base=${BENCH_PORT_BASE:-28400}
port_wait=${BENCH_PORT_WAIT:-600}
cores=$(nproc)
jobs=${BENCH_JOBS:-$((cores < 6 ? cores : 6))}
all_figures=(static relay instructions syscalls latency conversation idle inflight json peak)

say() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  say "error: $*"
  exit 1
}

figures=${BENCH_FIGURES:-all}
wanted=()
for figure in ${figures//,/ }; do
  case $figure in
    all) wanted+=("${all_figures[@]}") ;;
    steady) wanted+=(instructions syscalls idle inflight) ;;
    *)
      [[ " ${all_figures[*]} " == *" $figure "* ]] ||
        die "unknown figure '$figure' in BENCH_FIGURES (known: ${all_figures[*]}, steady, all)"
      wanted+=("$figure")
      ;;
  esac
done
want() { [[ " ${wanted[*]} " == *" $1 "* ]]; }

# ---- Packages ----------------------------------------------------------------------------------

bash scripts/setup.sh libbenchmark-dev
# wrk and nginx are needed for every figure; valgrind, strace and perf only for their own rows,
# which say so when the tool is missing (apt-get cannot reach the network from inside a namespace
# with only loopback).
tools=(wrk nginx-light valgrind strace linux-perf)
have() {
  case $1 in
    nginx-light) command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] ;;
    linux-perf) command -v perf >/dev/null 2>&1 ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}
missing=()
for p in "${tools[@]}"; do
  have "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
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
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
    say "apt-get could not install ${missing[*]} (no network here?)"
  fi
  if [ "$made_policy" -eq 1 ]; then rm -f "$policy"; fi
fi
for p in wrk nginx-light; do
  have "$p" || die "missing $p; run as root where the network reaches Debian: apt-get install $p"
done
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
if want idle || want inflight; then
  [ "$nofile" -ge 12000 ] || die "open-file limit $nofile is below the 10,000 connections measured"
fi

work=$(mktemp -d /tmp/layer-bench.XXXXXX)
chmod 755 "$work"  # nginx workers run as an unprivileged user and read from here
logs=$build/bench/logs
rm -rf "$logs"
mkdir -p "$logs"

pids=()
layer_pid=
anchor_pid=
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  cp "$work"/*.log "$work"/*.csv "$work"/*.out "$logs"/ 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# $3: seconds to wait (default 5; a process under valgrind starts slowly).
wait_listening() {
  local port=$1 pid=$2 seconds=${3:-5}
  for _ in $(seq $((seconds * 20))); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || die "process $pid ended before listening on $port"
    sleep 0.05
  done
  die "nothing listens on $port after $seconds s"
}

# Stops one process this script started.
stop() {
  local pid=$1 keep=() p
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  pids=("${keep[@]+"${keep[@]}"}")
  if [ "$pid" = "$layer_pid" ]; then layer_pid=; fi
  if [ "$pid" = "$anchor_pid" ]; then anchor_pid=; fi
}

page_port=$base
api_port=$((base + 1))
auth_port=$((base + 2))
router_port=$((base + 3))
static_port=$((base + 10))
proxy_port=$((base + 11))
metrics_port=$((base + 12))
for port in $page_port $api_port $auth_port $router_port $static_port $proxy_port $metrics_port; do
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

# Writes the configuration of one instance: $1 name, $2 workers, $3 the server blocks, $4 "off"
# for one process without a master (default "on").
nginx_conf() {
  local name=$1 workers=$2 servers=$3 master=${4:-on} dir=$work/nginx-$1
  mkdir -p "$dir"
  chmod 755 "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process $master;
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
# The command in the array `under` (if any) runs it, e.g. valgrind.
under=()
start_nginx() {
  local name=$1 port=$2 dir=$work/nginx-$1
  "${under[@]}" "$nginx_bin" -p "$dir" -e "$work/nginx-$name.log" -c "$dir/nginx.conf" \
    >>"$work/nginx-$name.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_listening "$port" "$started_pid" $((${#under[@]} ? 60 : 5))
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
# directory and proxying one hop to the same stand-in. Under callgrind the same servers run in
# one process.
anchor_servers="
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
nginx_conf anchor "$cores" "$anchor_servers"
nginx_conf counted 1 "$anchor_servers" off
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
# The same with the opt-in metrics server, for the row that compares the relay with it on.
sed 's/^}$/  ,"metrics_port": "'$metrics_port'"\n}/' "$work/layer.json" >"$work/layer-metrics.json"
layer_config=$work/layer.json

start_layer() {
  local seconds=$((${#under[@]} ? 60 : 5))
  "${under[@]}" "$build/security-layer" --config "$layer_config" >>"$work/layer.log" 2>&1 &
  layer_pid=$!
  pids+=("$layer_pid")
  wait_listening "$page_port" "$layer_pid" "$seconds"
  wait_listening "$api_port" "$layer_pid" "$seconds"
}

start_anchor() {
  start_nginx anchor "$static_port"
  anchor_pid=$started_pid
  wait_listening "$proxy_port" "$anchor_pid"
}

# The figures that share one layer and one anchor start them when not yet running.
ensure_subjects() {
  if [ -z "$layer_pid" ]; then start_layer; fi
  if [ -z "$anchor_pid" ]; then start_anchor; fi
}
stop_subjects() {
  if [ -n "$layer_pid" ]; then stop "$layer_pid"; fi
  if [ -n "$anchor_pid" ]; then stop "$anchor_pid"; fi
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

slash() { local IFS=/; echo "$*" | sed 's|/| / |g'; }

# The model stand-in that answers at once (nginx) or after 5 s (the repository's own).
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

# Connections or requests that put each subject's one-time set-up behind it.
warm=$((cores * 4))
static_step="127.0.0.1:$page_port,bench.local,/1k.txt,"
nginx_static_step="127.0.0.1:$static_port,bench.local,/1k.txt,"
generate_step="127.0.0.1:$api_port,bench.local,/generate,$work/envelope.json"
proxy_step="127.0.0.1:$proxy_port,127.0.0.1,/api/generate,$work/generate.json"

results=()
row() { results+=("| $1 | $2 | $3 | $4 | $5 |"); }

# ---- 1. Static files ---------------------------------------------------------------------------

if want static; then
  ensure_subjects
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
fi

# ---- 2. Relay ----------------------------------------------------------------------------------

if want relay; then
  ensure_subjects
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
fi

# ---- 3. Instructions per request ---------------------------------------------------------------

# User-space instructions, counted by callgrind, do not depend on the machine's load. Each subject
# runs alone under callgrind: the layer with one thread, nginx as one process (master_process
# off). Two runs of each, one of W requests and one of W + N, on one kept-alive connection and
# each counted from start to end, give (Ir(W + N) - Ir(W)) / N: start-up, the first requests and
# the end cancel out. The same two profiles give the heap allocations per request: the calls into
# the C allocator's entry points, which operator new and every container reach.
if want instructions; then
  instr_static=2000
  instr_relay=1000
  instr_warm=100
  static_label="User-space instructions per static 1 KiB GET (callgrind, one connection, $(commas $instr_static) requests, start-up subtracted)"
  heap_label="Heap allocations per static 1 KiB GET / per /generate; nginx: per GET / per 1-hop proxied POST (callgrind: calls to malloc, calloc, realloc and the aligned allocators, as above)"
  relay_label="User-space instructions per /generate (3 upstream calls) vs per nginx 1-hop proxied POST (callgrind, one connection, $(commas $instr_relay) requests)"
  if ! have valgrind; then
    say "instructions: valgrind is missing, not measured"
    row "$static_label" "not measured (no valgrind)" "—" "—" "≤ 1.00×"
    row "$relay_label" "not measured (no valgrind)" "—" "—" "≤ 60,000 per /generate"
    row "$heap_label" "not measured (no valgrind)" "—" "—" "0 / 0"
  else
    stop_subjects
    # The layer starts a thread per CPU it sees: in a mount namespace of its own, where
    # /sys/devices/system/cpu/online reads "0", it sees one. Called only in the background (it
    # replaces the shell that runs it, so that the process id is the layer's).
    echo 0 >"$work/one-cpu"
    one_cpu() {
      exec unshare --mount -- bash -c \
        'mount --bind "$0" /sys/devices/system/cpu/online && exec "$@"' "$work/one-cpu" "$@"
    }
    cpu_wrap=()
    layer_threads=""
    if [ "$( (one_cpu getconf _NPROCESSORS_ONLN) 2>/dev/null)" = 1 ]; then
      cpu_wrap=(one_cpu)
    else
      say "instructions: cannot show the layer one CPU (not root?); it runs its $cores threads"
      layer_threads=" ($cores threads)"
    fi

    # The calls into malloc, calloc, realloc and the aligned allocators that a callgrind profile
    # records. Function names are compressed: the first mention of an id carries its name.
    heap_calls() {
      awk '
        /^c?fn=/ {
          line = $0
          callee = substr(line, 1, 1) == "c"
          sub(/^c?fn=/, "", line)
          id = line
          sub(/\).*/, "", id)
          sub(/^\(/, "", id)
          at = index(line, ") ")
          if (at > 0) names[id] = substr(line, at + 2)
          if (callee) target = names[id]
          next
        }
        /^calls=/ && target ~ /^(malloc|calloc|realloc|memalign|posix_memalign|aligned_alloc)$/ {
          split($0, parts, /[= ]/)
          total += parts[2]
        }
        END { print total + 0 }' "$1"
    }
    # Sets `counted` to the instructions of one subject ($1: layer or nginx) from its start to its
    # end, with $4 requests of step $3 made in between, and `counted_heap` to its heap
    # allocations; $2 names the figure.
    count_instructions() {
      local subject=$1 figure=$2 step=$3 count=$4 pid out threads
      local file=$work/callgrind-$subject-$figure-$count.out
      local callgrind=(valgrind -q --tool=callgrind "--callgrind-out-file=$file")
      if [ "$subject" = layer ]; then
        under=("${cpu_wrap[@]}" "${callgrind[@]}")
        start_layer
        pid=$layer_pid
      else
        under=("${callgrind[@]}")
        start_nginx counted "$static_port"
        pid=$started_pid
        wait_listening "$proxy_port" "$pid"
      fi
      under=()
      out=$("$client" seq --step "$step" --count "$count" --warmup 0 --seconds 600) ||
        die "$subject under callgrind: $out"
      [ "$(field iterations <<<"$out")" = "$count" ] ||
        die "$subject under callgrind made fewer than $count requests: $out"
      threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
      echo "$subject, $count × $step: $out threads=$threads" >>"$work/callgrind.log"
      stop "$pid"
      counted=$(awk '/^summary:/ {print $2}' "$file")
      [ -n "$counted" ] || die "no callgrind summary in $file"
      counted_heap=$(heap_calls "$file")
    }
    # Sets `per_request_ir` to the instructions per request of the $4 requests beyond the first W,
    # the median of BENCH_REPEATS pairs of runs (single runs of the layer moved by up to 1.5% on
    # a busy machine), and `per_request_heap` to the heap allocations per request likewise.
    per_request() {
      local subject=$1 figure=$2 step=$3 count=$4 before before_heap runs=() heap=()
      for _ in $(seq "$repeats"); do
        count_instructions "$subject" "$figure" "$step" "$instr_warm"
        before=$counted
        before_heap=$counted_heap
        count_instructions "$subject" "$figure" "$step" $((instr_warm + count))
        runs+=("$(awk -v a="$before" -v b="$counted" -v n="$count" 'BEGIN {print (b - a) / n}')")
        heap+=("$(awk -v a="$before_heap" -v b="$counted_heap" -v n="$count" 'BEGIN {print (b - a) / n}')")
      done
      echo "$subject $figure: per request ${runs[*]}; heap allocations ${heap[*]}" >>"$work/callgrind.log"
      per_request_ir=$(printf '%s\n' "${runs[@]}" | median)
      per_request_heap=$(printf '%s\n' "${heap[@]}" | median)
    }

    say "instructions: static 1 KiB GET under callgrind (layer, nginx)"
    per_request layer static "$static_step" "$instr_static"
    l=$per_request_ir
    heap_static_layer=$per_request_heap
    per_request nginx static "$nginx_static_step" "$instr_static"
    n=$per_request_ir
    heap_static_nginx=$per_request_heap
    row "$static_label" "$(commas "$(num "$l")")$layer_threads" "$(commas "$(num "$n")") (one process)" \
      "$(ratio "$l" "$n")" "≤ 1.00×"

    say "instructions: /generate and the proxied POST under callgrind (layer, nginx)"
    per_request layer relay "$generate_step" "$instr_relay"
    l=$per_request_ir
    heap_relay_layer=$per_request_heap
    per_request nginx relay "$proxy_step" "$instr_relay"
    n=$per_request_ir
    heap_relay_nginx=$per_request_heap
    hop=$(awk -v v="$l" 'BEGIN {print v / 3}')
    row "$relay_label" "$(commas "$(num "$l")") ($(commas "$(num "$hop")") per hop)$layer_threads" \
      "$(commas "$(num "$n")") (one process)" "$(ratio "$l" "$n") ($(ratio "$hop" "$n") per hop)" \
      "≤ 60,000 per /generate"
    row "$heap_label" \
      "$(num "$heap_static_layer" 2) / $(num "$heap_relay_layer" 2)$layer_threads" \
      "$(num "$heap_static_nginx" 2) / $(num "$heap_relay_nginx" 2) (one process)" "—" "0 / 0"

    say "instructions: /generate under callgrind with the metrics server on"
    layer_config=$work/layer-metrics.json
    per_request layer relay-metrics "$generate_step" "$instr_relay"
    layer_config=$work/layer.json
    m=$per_request_ir
    row "User-space instructions per /generate with metrics on (metrics_port set) vs off (callgrind, as above)" \
      "$(commas "$(num "$m")")$layer_threads" "$(commas "$(num "$l")") (metrics off)" \
      "$(ratio "$m" "$l")" "≤ 1.01×"
  fi
fi

# ---- 4. System calls per request ---------------------------------------------------------------

# strace -f -c attached to every thread of the layer and to every nginx worker while `fill` makes
# a fixed number of requests on 16 connections: the calls of all of them over the requests, and
# the calls that come at least once in 20 requests.
if want syscalls; then
  sys_static=20000
  sys_relay=5000
  static_label="System calls per static 1 KiB GET, 16 connections (strace -f -c, every thread or worker, $(commas $sys_static) requests)"
  relay_label="System calls per /generate vs per nginx 1-hop proxied POST, 16 connections (strace -f -c, $(commas $sys_relay) requests)"
  if ! have strace; then
    say "system calls: strace is missing, not measured"
    row "$static_label" "not measured (no strace)" "—" "—" "≤ 1.00×"
    row "$relay_label" "not measured (no strace)" "—" "—" "—"
  else
    ensure_subjects
    # Sets `calls` (per request) and `calls_detail` for one subject: $1 label, $2 process ids
    # (comma-separated), $3 step, $4 requests.
    count_syscalls() {
      local label=$1 traced=$2 step=$3 count=$4 attach=() tracer out p
      local log=$work/strace-$label.log summary=$work/strace-$label.txt
      for p in ${traced//,/ }; do attach+=(-p "$p"); done
      "$client" fill --step "$step" --connections 16 --count "$warm" --seconds 60 >/dev/null ||
        die "$label: the warm-up requests failed"
      strace -f -c -S calls -o "$summary" "${attach[@]}" 2>"$log" &
      tracer=$!
      pids+=("$tracer")
      for _ in $(seq 200); do
        [ "$(grep -c ' attached' "$log")" -ge $((${#attach[@]} / 2)) ] && break
        sleep 0.05
      done
      out=$("$client" fill --step "$step" --connections 16 --count "$count" --seconds 300) ||
        die "$label under strace: $out"
      [ "$(field 2xx <<<"$out")" = "$count" ] || die "$label under strace: not all 2xx: $out"
      # On TERM strace detaches and writes the summary.
      stop "$tracer"
      echo "$label, $count requests: $out" >>"$work/strace.log"
      cat "$summary" >>"$work/strace.log"
      calls=$(awk -v n="$count" '$NF == "total" {print $4 / n}' "$summary")
      [ -n "$calls" ] || die "no strace summary in $summary"
      calls_detail=$(awk -v n="$count" '/^-/ {part++; next}
        part == 1 && $4 / n >= 0.05 {printf "%s%s %.2f", sep, $NF, $4 / n; sep = ", "}' "$summary")
    }

    say "system calls: static 1 KiB GET under strace (layer, nginx)"
    count_syscalls layer-static "$layer_pid" "$static_step" "$sys_static"
    l=$calls
    ld=$calls_detail
    count_syscalls nginx-static "$(workers_of "$anchor_pid")" "$nginx_static_step" "$sys_static"
    n=$calls
    row "$static_label" "$(num "$l" 2) ($ld)" "$(num "$calls" 2) ($calls_detail)" \
      "$(ratio "$l" "$n")" "≤ 1.00×"

    say "system calls: /generate and the proxied POST under strace (layer, nginx)"
    count_syscalls layer-generate "$layer_pid" "$generate_step" "$sys_relay"
    l=$calls
    ld=$calls_detail
    count_syscalls nginx-proxy "$(workers_of "$anchor_pid")" "$proxy_step" "$sys_relay"
    n=$calls
    row "$relay_label" "$(num "$l" 2) ($ld)" "$(num "$calls" 2) ($calls_detail)" \
      "$(ratio "$l" "$n")" "—"
  fi
fi

# ---- 5. Latency at one connection --------------------------------------------------------------

if want latency; then
  ensure_subjects
  say "latency: $repeats × (layer /generate, the three calls made directly, nginx's one hop, that call made directly), one connection"
  layer_step="127.0.0.1:$api_port,bench.local,/generate,$work/envelope.json"
  model_step="127.0.0.1:11434,127.0.0.1:11434,/api/generate,$work/generate.json"
  direct_steps=(--step "127.0.0.1:1113,127.0.0.1:1113,/decrypt,$work/envelope.json"
    --step "$model_step"
    --step "127.0.0.1:1113,127.0.0.1:1113,/encrypt,$work/encrypt.json")
  seq_args=(--count 20000 --warmup 500 --seconds "$run_seconds")
  lp50=()
  lp99=()
  dp50=()
  dp99=()
  np50=()
  np99=()
  mp50=()
  mp99=()
  cpu_per_request=()
  syscalls_per_request=()
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  for _ in $(seq "$repeats"); do
    # The layer's system calls as they run, every thread counted by perf without slowing them
    # (strace's rows above slow every call, which changes how often a thread finds work waiting).
    counter=
    counted=
    if have linux-perf; then
      perf stat -x, -e raw_syscalls:sys_enter -p "$layer_pid" -o "$work/perf.txt" &
      counter=$!
      sleep 0.5
    fi
    before=$(cpu_ticks "$layer_pid")
    out=$("$client" seq --step "$layer_step" "${seq_args[@]}")
    after=$(cpu_ticks "$layer_pid")
    if [ -n "$counter" ]; then
      kill -INT "$counter"
      wait "$counter" || true
      counted=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$work/perf.txt")
      [ -n "$counted" ] && syscalls_per_request+=("$(awk -v c="$counted" \
        -v n="$(field iterations <<<"$out")" 'BEGIN {print c / n}')")
    fi
    echo "layer: $out cpu_ticks=$((after - before)) syscalls=$counted" >>"$work/latency.log"
    cpu_per_request+=("$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
      -v n="$(field iterations <<<"$out")" 'BEGIN {print t / hz * 1e6 / n}')")
    lp50+=("$(field p50_us <<<"$out")")
    lp99+=("$(field p99_us <<<"$out")")
    out=$("$client" seq "${direct_steps[@]}" "${seq_args[@]}")
    echo "direct: $out" >>"$work/latency.log"
    dp50+=("$(field p50_us <<<"$out")")
    dp99+=("$(field p99_us <<<"$out")")
    # The same measure for nginx: what one proxied hop adds on this machine, as a reference for
    # the hop the layer adds in front of its three calls.
    out=$("$client" seq --step "$proxy_step" "${seq_args[@]}")
    echo "nginx: $out" >>"$work/latency.log"
    np50+=("$(field p50_us <<<"$out")")
    np99+=("$(field p99_us <<<"$out")")
    out=$("$client" seq --step "$model_step" "${seq_args[@]}")
    echo "model direct: $out" >>"$work/latency.log"
    mp50+=("$(field p50_us <<<"$out")")
    mp99+=("$(field p99_us <<<"$out")")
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
  for p in 50 99; do
    ref_n="np$p[@]"
    ref_m="mp$p[@]"
    n=$(printf '%s\n' "${!ref_n}" | median)
    m=$(printf '%s\n' "${!ref_m}" | median)
    row "Latency p$p at one connection, reference: nginx 1-hop proxied POST vs the same POST made directly to the stand-in (µs)" \
      "—" "$(num "$n" 1) ($(num "$m" 1) direct)" \
      "overhead $(num "$(awk -v a="$n" -v b="$m" 'BEGIN {print a - b}')" 1) µs" "—"
  done
  row "Latency: the layer's own CPU time per /generate at one connection (µs)" \
    "$(num "$(printf '%s\n' "${cpu_per_request[@]}" | median)" 1)" \
    "—" "—" "(diagnostic)"
  if [ ${#syscalls_per_request[@]} -gt 0 ]; then
    row "Latency: the layer's system calls per /generate at one connection (perf stat, every thread, as they run)" \
      "$(num "$(printf '%s\n' "${syscalls_per_request[@]}" | median)" 1)" "—" "—" "(diagnostic)"
  else
    say "latency: perf is missing, the layer's system calls at one connection not counted"
  fi
fi

# ---- 6. Conversation growth --------------------------------------------------------------------

if want conversation; then
  ensure_subjects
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
  row "Conversation: /chat p50 at 1,000 / 10,000 / 100,000 entries vs the same body ($(slash "${chat_kib[@]}") KiB) POSTed directly (µs)" \
    "$(slash "${chat_layer[@]}")" "$(slash "${chat_direct[@]}") (direct)" \
    "$(ratio "${chat_layer[2]}" "${chat_direct[2]}") at 100,000" "≤ 1.50× at 100,000"
fi

# ---- 7. Memory per idle keep-alive connection --------------------------------------------------

if want idle; then
  stop_subjects
  idle=10000
  say "idle connections: $repeats × (layer, nginx), $idle connections each, fresh processes"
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
fi

# ---- 8. In flight ------------------------------------------------------------------------------

if want inflight; then
  stop_subjects
  # The layer holds two descriptors per request in flight (client and model) and keeps up to 256
  # idle auth API connections per thread; the count is lowered when the open-file limit cannot
  # hold that for 10,000.
  inflight=$(((nofile - 256 * cores - 1024) / 2))
  [ "$inflight" -gt 10000 ] && inflight=10000
  say "in flight: $repeats × (layer, nginx), $inflight requests held 5 s by the model stand-in"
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
    "$(num "$l")" "$(num "$n") (workers summed)" "$(ratio "$l" "$n")" "≤ 0.80×"
  row "In flight: threads while waiting / requests answered (each run)" \
    "$(printf '%s\n' "${layer_threads[@]}" | median) / $(printf '%s,' "${layer_answered[@]}" | sed 's/,$//')" \
    "$(printf '%s\n' "${nginx_threads[@]}" | median) workers / $(printf '%s,' "${nginx_answered[@]}" | sed 's/,$//')" \
    "—" "one per core + a few; all"
fi

# ---- 9. JSON micro-benchmarks ------------------------------------------------------------------

if want json; then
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
fi

# ---- 10. Peak memory of one large request ------------------------------------------------------

if want peak; then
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
fi

# ---- The table ---------------------------------------------------------------------------------

table=$build/bench/results.md
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit+=" with local changes"
taken=""
[ "${wanted[*]}" = "${all_figures[*]}" ] || taken=" Figures: ${wanted[*]}."
{
  echo "Commit $commit, $(date -u '+%Y-%m-%d %H:%M') UTC.$taken"
  echo
  echo "$cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $("$nginx_bin" -v 2>&1 | sed 's/.*: //'), wrk -t$wrk_threads -c$wrk_connections, ${run_seconds} s runs, medians of $repeats; stand-ins: nginx with $standin_workers workers each."
  echo
  echo "| figure | security layer | nginx / direct | ratio | target |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${results[@]}"
} >"$table"
cat "$table"
say "table written to $table; raw outputs in $logs"
