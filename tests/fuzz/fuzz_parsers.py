#!/usr/bin/env python3
"""Bounded mutation fuzzer for the parsers alone: the SAX reader and DOM load of platform_xml,
the print-ticket merge and capabilities of platform_printticket, and the package reader, run
in batches by the parse_harness program (tests/fuzz/parse_harness.cpp, built with the tree).
Mode zipdiff (not in the default modes) holds the package reader's ZIP layer to libzip on
mutated packages: an archive that libzip refuses and the ZIP layer reads is a finding.

Run (from the repository root, after building parse_harness, preferably with sanitizers):

  python3 tests/fuzz/fuzz_parsers.py --bin build-fuzz/bin --seconds 300 --jobs 12 --out /tmp/parsefuzz

A batch that crashes, hangs, hits the memory limit or shows a sanitizer report is split up
until the one input is found; it is kept in OUT/findings/. Stops by itself. Not a CTest test.
"""

import argparse
import concurrent.futures
import io
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_xpspipe as fx  # noqa: E402


def xml_seeds(packages):
    """XML parts of the seed packages, by kind."""
    out = {"page": [], "other": []}
    for data in packages:
        try:
            z = zipfile.ZipFile(io.BytesIO(data))
            for n in z.namelist():
                if n.lower().endswith(fx.XML_EXT) or n.endswith("].xml"):
                    b = z.read(n)
                    if len(b) < (2 << 20):
                        out["page" if n.lower().endswith(".fpage") else "other"].append(b)
        except Exception:
            pass
    return out


def run_batch(harness, mode, files, timeout, mem_mb, env):
    """(kind, detail, stdout) for a batch; kind None when it ran through."""
    p = subprocess.Popen([harness, mode] + files, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, env=env, preexec_fn=os.setsid)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return "timeout", "", out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    out = out.decode("utf-8", "replace")
    if "Sanitizer" in err or "runtime error:" in err:
        m = re.search(r"(SUMMARY: .*)", err)
        return "sanitizer", (m.group(1) if m else err[:300]) + "\n" + err[-4000:], out
    if "hard rss limit" in err:
        return "memory", err[-500:], out
    if p.returncode != 0:
        return "exit-%d" % p.returncode, err[-2000:], out
    # A merged ticket that does not merge again is a fault of the merge.
    for line in out.split("\n"):  # one line a file; a message may hold other line breaks
        if " 0x8000FFFF " in line:
            return ("libzip-differs" if mode == "zipdiff" else "remerge"), line, out
        parts = line.split(" ", 2)
        if len(parts) >= 2 and parts[1] not in ("0x00000000", "0x00000001") and (len(parts) < 3 or not parts[2].strip()):
            return "no-error-text", line, out
    return None, "", out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(fx.ROOT, "build-fuzz", "bin"))
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--batch", type=int, default=40)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--mem-mb", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--modes", default="sax,dom,ptmerge,ptcaps,package")
    ap.add_argument("--out", default="/tmp/parsefuzz")
    a = ap.parse_args()

    harness = os.path.join(a.bin, "parse_harness")
    os.makedirs(a.out, exist_ok=True)
    seeddir = os.path.join(a.out, "seeds")
    os.makedirs(seeddir, exist_ok=True)
    packages = []
    for s in fx.make_seeds(seeddir):
        with open(s, "rb") as f:
            packages.append(f.read())
    xmls = xml_seeds(packages)
    tickets = fx.load_tickets()
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:hard_rss_limit_mb=%d:allocator_may_return_null=0" % a.mem_mb
    env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    modes = a.modes.split(",")
    stop_at = time.time() + a.seconds
    master = random.Random(a.seed)
    lock = threading.Lock()
    stats = {"inputs": 0, "batches": 0, "findings": 0}
    findings = os.path.join(a.out, "findings")
    os.makedirs(findings, exist_ok=True)
    print("seed %d, modes %s, %d jobs, %.0f s" % (a.seed, a.modes, a.jobs, a.seconds), flush=True)

    def make_input(rng, mode):
        if mode in ("ptmerge", "ptcaps"):
            return fx.mutate_ticket(rng, tickets)[0]
        if mode in ("package", "zipdiff"):
            data = rng.choice(packages)
            if rng.random() < 0.3:
                return fx.mutate_bytes(rng, data)[0]
            return fx.mutate_package(rng, data)[0]
        pool = xmls["page"] if rng.random() < 0.5 and xmls["page"] else xmls["other"] + [t for t in tickets]
        return fx.mutate_xml(rng, rng.choice(pool), "x", [])[0]

    def worker(wid):
        rng = random.Random(master.randrange(1 << 30) + wid)
        folder = os.path.join(a.out, "w%d" % wid)
        os.makedirs(folder, exist_ok=True)
        while time.time() < stop_at:
            mode = rng.choice(modes)
            files = []
            for i in range(a.batch if mode not in ("package", "zipdiff") else max(4, a.batch // 5)):
                path = os.path.join(folder, "%d.bin" % i)
                with open(path, "wb") as f:
                    f.write(make_input(rng, mode))
                files.append(path)
            kind, detail, _ = run_batch(harness, mode, files, a.timeout, a.mem_mb, env)
            with lock:
                stats["batches"] += 1
                stats["inputs"] += len(files)
            if kind is None:
                continue
            # Split until one input shows it on its own.
            culprit = None
            named = detail.split(" ", 1)[0] if kind in ("remerge", "libzip-differs", "no-error-text") else None
            if named in files:
                culprit = named
            else:
                for f in files:
                    k, d, _ = run_batch(harness, mode, [f], a.timeout, a.mem_mb, env)
                    if k is not None:
                        culprit, kind, detail = f, k, d
                        break
            with lock:
                stats["findings"] += 1
                n = stats["findings"]
            d = os.path.join(findings, "%s-%s-%d" % (mode, kind, n))
            os.makedirs(d, exist_ok=True)
            if culprit:
                with open(culprit, "rb") as src, open(os.path.join(d, "input.bin"), "wb") as dst:
                    dst.write(src.read())
            with open(os.path.join(d, "info.txt"), "w") as f:
                f.write("mode: %s\nkind: %s\nalone: %s\n%s\n" % (mode, kind, bool(culprit), detail))
            print("FINDING %s %s: %s" % (mode, kind, detail.splitlines()[0][:200] if detail else ""), flush=True)

    t0 = time.time()
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        list(ex.map(worker, range(a.jobs)))
    print("%d inputs in %d batches in %.0f s, %d findings" % (stats["inputs"], stats["batches"], time.time() - t0, stats["findings"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
