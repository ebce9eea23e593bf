-- wrk script: every wrk thread posts the presence poll of its own device, like one open page
-- per thread (without the page's 2 s pause between polls).
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("device", "bench-wrk-" .. threads)
end

function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"id":"' .. device .. '","name":"Bench ' .. device .. '"}'
end
