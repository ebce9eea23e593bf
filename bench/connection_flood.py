#!/usr/bin/env python3
"""Holds many connections to harlume from one address and watches what that costs everyone else.

Usage: bench/connection_flood.py <harlume binary> [--soft N --hard N] [--silent N] [--half N]

Starts the program headless on a free loopback port (descriptor limits set with prlimit when
given), opens --silent connections that send nothing and --half connections that stop in the
middle of a request head, all from 127.0.0.1, then asks for a listing from 127.0.0.2 ten times,
and prints: the listings answered within two seconds, the connections the program holds, its
threads and its resident memory. The program is stopped by its pid at the end. Loopback only;
every wait is bounded.
"""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    return "?"


def held_sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def listing(port, timeout):
    """Seconds until a whole reply to GET /lanfile/list arrived from 127.0.0.2, or None."""
    start = time.monotonic()
    try:
        s = socket.socket()
        s.settimeout(timeout)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /lanfile/list?path= HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if data.startswith(b"HTTP/1.1 200"):
            return time.monotonic() - start
    except OSError:
        pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--soft", type=int)
    ap.add_argument("--hard", type=int)
    ap.add_argument("--silent", type=int, default=1500)
    ap.add_argument("--half", type=int, default=1500)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    scratch = tempfile.mkdtemp(prefix="harlume-flood.")
    share = os.path.join(scratch, "share")
    os.mkdir(share)
    for i in range(20):
        open(os.path.join(share, f"file{i}.txt"), "w").write("x" * i)
    cmd = [os.path.realpath(args.binary), "-headless", "-addr", "127.0.0.1:0", "-root", share]
    if args.soft or args.hard:
        cmd = ["prlimit", f"--nofile={args.soft or args.hard}:{args.hard or args.soft}", "--"] + cmd
    env = dict(os.environ, HOME=scratch, TMPDIR=scratch)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    held = []
    try:
        line = proc.stdout.readline().decode()
        port = int(line.strip().split("=")[1])
        pid = proc.pid
        base = (held_sockets(pid), proc_status(pid, "Threads"), proc_status(pid, "VmRSS"))
        served_before = sum(listing(port, 2) is not None for _ in range(3))

        # Interleaved, so that both kinds are among whatever the program keeps.
        kinds, silent, half = [], args.silent, args.half
        while silent or half:
            if silent:
                kinds.append(False)
                silent -= 1
            if half:
                kinds.append(True)
                half -= 1
        for half_head in kinds:
            s = socket.socket()
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", port))
                if half_head:
                    s.send(b"GET /lanfile/list?path= HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: sl")
            except OSError:
                pass
            held.append(s)
        time.sleep(2)  # let the accept loop and the threads settle before counting
        times = [listing(port, 2) for _ in range(10)]
        answered = [t for t in times if t is not None]
        print(f"binary: {args.binary}  limits: {args.soft}:{args.hard}  "
              f"flood: {args.silent} silent + {args.half} half heads from 127.0.0.1")
        print(f"  before flood: sockets {base[0]}, threads {base[1]}, VmRSS {base[2]} kB, "
              f"listings served {served_before}/3")
        print(f"  during flood: sockets {held_sockets(pid)}, threads {proc_status(pid, 'Threads')}, "
              f"VmRSS {proc_status(pid, 'VmRSS')} kB, listings from 127.0.0.2 served within 2 s: "
              f"{len(answered)}/10" + (f" (slowest {max(answered) * 1000:.0f} ms)" if answered else ""))
    finally:
        for s in held:
            s.close()
        proc.kill()
        proc.wait(timeout=10)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
