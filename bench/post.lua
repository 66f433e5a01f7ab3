-- wrk script: every request is the same POST. bench/run.sh passes the path, the Host header and
-- the file holding the body in the environment.
wrk.method = "POST"
wrk.path = os.getenv("BENCH_PATH")
wrk.headers["Host"] = os.getenv("BENCH_HOST")
wrk.headers["Content-Type"] = "application/json"
local file = assert(io.open(os.getenv("BENCH_BODY_FILE"), "rb"))
wrk.body = file:read("*a")
file:close()
