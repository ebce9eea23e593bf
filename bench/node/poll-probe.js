"use strict";
// Paced poll prober: like a handful of open pages, each device posts its JSON poll every
// <interval> ms over a kept-alive connection and the latency of every answer is recorded.
// It runs until <stop-file> exists or <max-seconds> have passed, whichever comes first, then
// prints one line: "polls=<n> errors=<n> p50_ms=<x> p99_ms=<x> max_ms=<x> seconds=<x>".
//
// Usage: node poll-probe.js <port> <devices> <interval-ms> <stop-file> <max-seconds> [host]
const fs = require("fs");
const http = require("http");

const [port, devices, intervalMs, stopFile, maxSeconds] = [
  Number(process.argv[2]),
  Number(process.argv[3]),
  Number(process.argv[4]),
  process.argv[5],
  Number(process.argv[6]),
];
const host = process.argv[7] || "127.0.0.1";
if (!port || !devices || !intervalMs || !stopFile || !maxSeconds) {
  console.error("usage: node poll-probe.js <port> <devices> <interval-ms> <stop-file> <max-seconds> [host]");
  process.exit(2);
}

const agent = new http.Agent({ keepAlive: true, maxSockets: devices });
const latencies = [];
let errors = 0;
let stopping = false;
const started = process.hrtime.bigint();

function pollOnce(id) {
  return new Promise((resolve) => {
    const body = JSON.stringify({ id: "probe-" + id, name: "Probe " + id });
    const t0 = process.hrtime.bigint();
    const req = http.request(
      {
        host,
        port,
        agent,
        method: "POST",
        path: "/lanfile/poll",
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
        timeout: 10000,
      },
      (res) => {
        res.resume();
        res.on("end", () => {
          if (res.statusCode === 200) {
            latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
          } else {
            errors++;
          }
          resolve();
        });
      },
    );
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", () => {
      errors++;
      resolve();
    });
    req.end(body);
  });
}

async function device(id) {
  // Spread the devices over one interval so that they do not poll in lock step.
  await new Promise((r) => setTimeout(r, (intervalMs * id) / devices));
  while (!stopping) {
    const t0 = Date.now();
    await pollOnce(id);
    const rest = intervalMs - (Date.now() - t0);
    if (rest > 0) await new Promise((r) => setTimeout(r, rest));
  }
}

const watch = setInterval(() => {
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  if (fs.existsSync(stopFile) || elapsed >= maxSeconds) stopping = true;
}, 100);

function pct(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1);
  return sorted[Math.max(0, i)];
}

Promise.all(Array.from({ length: devices }, (_, i) => device(i))).then(() => {
  clearInterval(watch);
  agent.destroy();
  const sorted = latencies.slice().sort((a, b) => a - b);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const f = (x) => (Number.isNaN(x) ? "nan" : x.toFixed(2));
  console.log(
    `polls=${sorted.length} errors=${errors} p50_ms=${f(pct(sorted, 50))} ` +
      `p99_ms=${f(pct(sorted, 99))} max_ms=${f(sorted[sorted.length - 1] ?? NaN)} seconds=${seconds.toFixed(1)}`,
  );
});
