// The program under test and what surrounds it on loopback, for the browser tests and the protocol
// tests alike: a Harlume server on an OS-chosen port, a link between it and the browsers that can
// break, scratch folders, and a fake folder dialog. No browser here (see engines.mjs).
import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PATIENCE } from "./page.mjs";

/** Stops a child process of ours by its id: SIGTERM, then SIGKILL if it is still there after `grace` ms. */
export async function stopProcess(child, grace = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), grace);
  await exited;
  clearTimeout(timer);
}

/**
 * The port that a server started with `-addr 127.0.0.1:0` names on its first line of output
 * ("HARLUME_PORT=<n>"). Fails, with what the server wrote on its error output, when the server
 * exits first or names no port within 30 s.
 */
export function readPortLine(child) {
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  return new Promise((resolve, reject) => {
    let out = "";
    let found = false;
    const timer = setTimeout(() => reject(new Error(`no port line within 30 s; stderr: ${stderr}`)), 30000);
    // The rest of the output is read and dropped, so that the server never blocks on a full pipe.
    child.stdout.on("data", (d) => {
      if (found) return;
      out += d;
      const m = /^HARLUME_PORT=(\d+)\n/.exec(out);
      if (!m) return;
      found = true;
      clearTimeout(timer);
      resolve(Number(m[1]));
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before its port line; stderr: ${stderr}`));
    });
  });
}

const scratchRoots = [];
/** A new empty folder, removed by cleanUp(). */
export function scratch(prefix = "harlume-browser-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  scratchRoots.push(dir);
  return dir;
}
function cleanupScratch() {
  while (scratchRoots.length) rmSync(scratchRoots.pop(), { recursive: true, force: true });
}

/** Writes a tree: { "a.txt": "text" | Buffer, "sub": { ... } }. */
export function writeTree(dir, tree) {
  mkdirSync(dir, { recursive: true });
  for (const [name, value] of Object.entries(tree)) {
    const path = join(dir, name);
    if (typeof value === "string" || Buffer.isBuffer(value)) writeFileSync(path, value);
    else writeTree(path, value);
  }
}

/**
 * A fake `zenity` for the folder dialog. Whatever `answer(path)` last set is printed as the
 * chosen folder; `cancel()` makes it exit 1 as the dialog's Cancel button does.
 */
export function fakeZenity() {
  const bin = scratch("harlume-zenity-");
  const answerFile = join(bin, "answer");
  const script = join(bin, "zenity");
  writeFileSync(script, `#!/bin/sh\n[ -f '${answerFile}' ] || exit 1\ncat '${answerFile}'\necho\nexit 0\n`);
  chmodSync(script, 0o755);
  return {
    bin,
    answer(path) {
      writeFileSync(answerFile, path);
    },
    cancel() {
      rmSync(answerFile, { force: true });
    },
  };
}

const servers = new Set();

/**
 * Starts the server in $HARLUME_BINARY headless on 127.0.0.1 with an OS-chosen port and scratch
 * HOME and TMPDIR. Resolves once it has printed its port line.
 */
export async function startServer({ root, pathPrepend } = {}) {
  const binary = process.env.HARLUME_BINARY;
  if (!binary) throw new Error("HARLUME_BINARY is not set (run the tests through tests/browser/run.mjs)");
  const home = scratch("harlume-home-");
  const tmp = scratch("harlume-tmp-");
  const args = ["-headless", "-addr", "127.0.0.1:0"];
  if (root) args.push("-root", root);
  const env = { ...process.env, HOME: home, TMPDIR: tmp };
  if (pathPrepend) env.PATH = `${pathPrepend}:${process.env.PATH}`;
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const port = await readPortLine(child);

  const server = {
    port,
    home,
    origin: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/`,
    async stop() {
      servers.delete(server);
      await stopProcess(child);
    },
  };
  servers.add(server);
  return server;
}

/**
 * A link on loopback between browsers and `server`, as a Wi-Fi link would be: pages opened at
 * `link.url` reach the server through it. Uploads through it go at `bytesPerSecond` (0: at full
 * speed). `down()` breaks it as a dropped network does: every connection through it is cut at once,
 * mid-body or not, and new ones are closed after their first bytes, until `up()`. The request lines
 * of the requests it closed so go to `link.refused`.
 *
 * `downAfter(n)` and `stallAfter(n)` act once `n` more bytes of requests have gone through, on the
 * link's side of the transfer: a test that waited to see the page's progress first could find the
 * transfer already over on a busy machine. `downAfter` then breaks the link; `stallAfter` stops
 * forwarding the connection that carried byte `n`, as a link that went quiet mid-request, while
 * new connections work. Both resolve when that has happened, and fail when it has not within
 * PATIENCE ms.
 */
export async function startLink(server, { bytesPerSecond = 0 } = {}) {
  const sockets = new Set();
  let isDown = false;
  let passed = 0; // bytes of requests forwarded so far
  // When the bytes forwarded so far are due at `bytesPerSecond` (ms on the monotonic clock). A timer
  // that fired late is made up for by the bytes after it, so a busy machine keeps the rate.
  let due = 0;
  let trigger = null; // { at, act, done }: what happens once `passed` reaches `at`
  const relay = createServer((client) => {
    if (isDown) {
      client.on("error", () => {});
      client.once("data", (data) => {
        link.refused.push(data.toString("latin1").split("\r\n")[0]);
        client.destroy();
      });
      return;
    }
    const upstream = connect(server.port, "127.0.0.1");
    const pair = [client, upstream];
    const drop = () =>
      pair.forEach((s) => {
        s.destroy();
        sockets.delete(s);
      });
    pair.forEach((s) => {
      sockets.add(s);
      s.on("error", drop);
      s.on("close", drop);
    });
    upstream.pipe(client);
    let stalled = false;
    client.on("data", (data) => {
      if (stalled) return;
      const room = trigger ? trigger.at - passed : Infinity;
      passed += data.length;
      if (room <= data.length) {
        // What fits goes on; then the trigger acts, and this connection carries nothing more.
        const { act, done } = trigger;
        trigger = null;
        if (room > 0) upstream.write(data.subarray(0, room));
        stalled = true;
        client.pause();
        act();
        done();
        return;
      }
      const more = upstream.write(data);
      if (bytesPerSecond) {
        const now = performance.now();
        due = Math.max(due, now - 100) + (data.length * 1000) / bytesPerSecond;
        if (due > now) {
          client.pause();
          setTimeout(() => stalled || client.resume(), due - now);
        }
      } else if (!more) {
        client.pause();
        upstream.once("drain", () => stalled || client.resume());
      }
    });
    client.on("end", () => upstream.end());
  });
  await new Promise((resolve, reject) => {
    relay.once("error", reject);
    relay.listen(0, "127.0.0.1", resolve);
  });
  const { port } = relay.address();
  const after = (bytes, act) =>
    new Promise((resolve, reject) => {
      const start = passed;
      const timer = setTimeout(() => {
        trigger = null;
        reject(new Error(`only ${passed - start} of ${bytes} bytes went through the link within ${PATIENCE} ms`));
      }, PATIENCE);
      const done = () => {
        clearTimeout(timer);
        resolve();
      };
      trigger = { at: start + bytes, act, done };
    });
  const link = {
    port,
    refused: [],
    origin: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/`,
    down() {
      isDown = true;
      for (const s of sockets) s.destroy();
      sockets.clear();
    },
    up() {
      isDown = false;
    },
    downAfter(bytes) {
      return after(bytes, () => link.down());
    },
    stallAfter(bytes) {
      return after(bytes, () => {});
    },
    async stop() {
      servers.delete(link);
      link.down();
      await new Promise((resolve) => relay.close(resolve));
    },
  };
  servers.add(link);
  return link;
}

/** Stops every server and link started since the last call, and removes the scratch folders. */
export async function cleanUp() {
  await Promise.all([...servers].map((s) => s.stop()));
  cleanupScratch();
}
