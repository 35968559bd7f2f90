-- wrk script: POSTs the file named by BENCH_BODY with BENCH_TYPE as its
-- content type to the URL given on the command line.
local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = os.getenv("BENCH_TYPE") or "application/json"
