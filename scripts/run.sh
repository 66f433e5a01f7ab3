#!/usr/bin/env bash
# Sets up, builds and runs the whole road on this machine: the reference internal auth API on
# 127.0.0.1:1113 and the model stand-in on 127.0.0.1:11434 (each only when nothing listens on
# its port already), then the security layer with examples/config.json. Ctrl-C stops all of it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target security-layer auth-api model-standin ask

state=build/run
mkdir -p "$state"
key="$state/auth.key"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

# Waits until something listens on port $2, or gives up once process $1 has ended.
ready() {
  for _ in $(seq 100); do
    listening "$2" && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  echo "$3 did not start; see its messages above." >&2
  exit 1
}

if listening 1113; then
  echo "An internal auth API already listens on 127.0.0.1:1113; using it."
  # ask must encipher with that API's keys, not with a file of ours.
  key="<that auth API's key file>"
else
  build/auth-api --key-file "$key" --create-key &
  pids+=($!)
  ready $! 1113 "The internal auth API"
fi
if listening 11434; then
  echo "A model service already listens on 127.0.0.1:11434; using it instead of the stand-in."
else
  build/model-standin &
  pids+=($!)
  ready $! 11434 "The model stand-in"
fi

build/security-layer --config examples/config.json &
layer=$!
pids+=("$layer")
ready "$layer" 8081 "The security layer"
cat <<MSG

The security layer is running (configuration: examples/config.json):
  page server    http://localhost:8000/
  API server     http://localhost:8081/generate and /chat (host "localhost")
  auth server    port 8082
  router server  http://localhost:8080/
Try, in another terminal:
  build/ask --key-file $key --url http://localhost:8081 "Hello, who are you?"
  build/ask --chat --key-file $key --url http://localhost:8081 "Remember the word apple."
Press Ctrl-C to stop everything.
MSG
wait "$layer"
