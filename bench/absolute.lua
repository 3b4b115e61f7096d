-- wrk sends each request the way a browser speaks to its proxy: the absolute URI, one request per
-- connection. BENCH_SITE is host:port of the web site, BENCH_PATH the file on it.
local site = os.getenv("BENCH_SITE")
local path = os.getenv("BENCH_PATH") or "/1k.html"

request = function()
  return wrk.format("GET", "http://" .. site .. path, {
    ["Host"] = site,
    ["Connection"] = "close",
    ["Proxy-Connection"] = "close",
  })
end
