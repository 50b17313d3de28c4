-- wrk script of scripts/serve-figures: every thread sends its share of a list of request paths
-- (one a line, in the file named by the first argument after --; the second is wrk's thread
-- count), in order, and stops once it has had an answer to each, leaving a file named by the
-- third argument and its id to say so. What is not a 200 with an
-- image counts as an error. done() prints one line of figures: answers, the seconds from the
-- first request to the last answer, errors, and latency percentiles in microseconds.
-- wrk itself runs for its whole --duration whatever its threads do (the caller ends it with
-- SIGINT once every thread is done), so the time is kept here.
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } mirl_timespec;
  int clock_gettime(int clock, mirl_timespec* t);
]]
local function now()
  local t = ffi.new("mirl_timespec")
  ffi.C.clock_gettime(1, t) -- CLOCK_MONOTONIC
  return tonumber(t.tv_sec) + tonumber(t.tv_nsec) * 1e-9
end

local threads = {}
local counter = 0

function setup(thread)
  thread:set("id", counter)
  table.insert(threads, thread)
  counter = counter + 1
end

function init(args)
  local all = {}
  for line in io.lines(args[1]) do
    table.insert(all, line)
  end
  local nthreads = tonumber(args[2])
  marker = args[3] .. id
  -- This thread's share: every nthreads-th path from its own id on.
  paths = {}
  for i = id + 1, #all, nthreads do
    table.insert(paths, all[i])
  end
  sent = 0
  answered = 0
  bad = 0
end

function request()
  if sent == 0 then
    first = now()
  end
  sent = sent + 1
  -- Past its share (while the last answers are on their way) a thread asks again for its
  -- first path; those answers are not counted.
  local path = paths[sent] or paths[1]
  return wrk.format("GET", path)
end

function response(status, headers, body)
  answered = answered + 1
  local kind = headers["Content-Type"] or headers["content-type"] or ""
  if status ~= 200 or not kind:find("^image/") or #body == 0 then
    bad = bad + 1
  end
  if answered == #paths then
    last = now()
    wrk.thread:stop()
    io.open(marker, "w"):close()
  end
end

function done(summary, latency, requests)
  local answers, errors, started, finished = 0, 0, math.huge, 0
  for _, thread in ipairs(threads) do
    answers = answers + math.min(thread:get("answered"), #thread:get("paths"))
    errors = errors + thread:get("bad")
    started = math.min(started, thread:get("first") or math.huge)
    finished = math.max(finished, thread:get("last") or math.huge)
  end
  local e = summary.errors
  io.write(string.format(
    "FIGURES answered=%d seconds=%.3f bad=%d connect=%d read=%d write=%d timeout=%d " ..
    "p50=%d p90=%d p99=%d max=%d\n",
    answers, finished - started, errors, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
