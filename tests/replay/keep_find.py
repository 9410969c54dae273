#!/usr/bin/env python3
"""Keeps a fuzzer's find as a replay case under tests/replay/.

Usage:
  keep_find.py FIND NAME [--mode MODE] [--ok] [--says TEXT]... [--into DIR]

FIND is one of:
  a finding folder of fuzz_xpspipe.py (in.xps, maybe ticket.xml): becomes xpspipe/NAME.xps,
    with NAME.ticket.xml and its args line when the find had a ticket;
  a finding folder of fuzz_parsers.py (input.bin, info.txt naming the mode);
  a libFuzzer artifact (crash-..., oom-..., timeout-...): give --mode; an artifact of
    pipeline_fuzz (--mode pipeline) becomes xpspipe/NAME.xps (and NAME.ticket.xml), packed by
    the pipeline_fuzz of --bin.
NAME.expect says "outcome: refused" (or ok with --ok) and one stderr line per --says; write
the words of the error that name the fault once it is fixed. Nothing is overwritten.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = {"sax": ".xml", "dom": ".xml", "ptmerge": ".xml", "ptcaps": ".xml", "package": ".xps"}
LARGE = 64 << 10


def read(path):
    with open(path, "rb") as f:
        return f.read()


def ticket_args(name):
    return ["--ticket", "tests/replay/xpspipe/%s.ticket.xml" % name]


def plan_pipeline(find, name, bindir):
    """An artifact of pipeline_fuzz as the package (and ticket) it ran."""
    with tempfile.TemporaryDirectory() as tmp:
        package, ticket = os.path.join(tmp, "in.xps"), os.path.join(tmp, "ticket.xml")
        subprocess.run([os.path.join(bindir, "pipeline_fuzz"), "--pack", find, package, ticket], check=True)
        files = {name + ".xps": read(package)}
        if not os.path.isfile(ticket):
            return "xpspipe", files, []
        files[name + ".ticket.xml"] = read(ticket)
        return "xpspipe", files, ticket_args(name)


def plan(find, name, mode, bindir):
    """The files to write, as (folder, {file name: bytes}, args)."""
    if mode == "pipeline":
        return plan_pipeline(find, name, bindir)
    if os.path.isfile(os.path.join(find, "in.xps")):
        files = {name + ".xps": read(os.path.join(find, "in.xps"))}
        args = []
        ticket = os.path.join(find, "ticket.xml")
        if os.path.isfile(ticket):
            files[name + ".ticket.xml"] = read(ticket)
            args = ticket_args(name)
        return "xpspipe", files, args
    if os.path.isfile(os.path.join(find, "input.bin")):
        info = read(os.path.join(find, "info.txt")).decode("utf-8", "replace")
        m = re.search(r"^mode: (\w+)$", info, re.M)
        mode = mode or (m.group(1) if m else None)
        find = os.path.join(find, "input.bin")
    if not os.path.isfile(find):
        sys.exit("keep_find: %s is neither a finding folder nor a file" % find)
    if mode not in MODES:
        sys.exit("keep_find: say which parser with --mode (%s)" % ", ".join(MODES))
    return mode, {name + MODES[mode]: read(find)}, []


def main():
    ap = argparse.ArgumentParser(description="Keeps a fuzzer's find as a replay case.")
    ap.add_argument("find")
    ap.add_argument("name")
    ap.add_argument("--mode", choices=sorted(MODES) + ["pipeline"])
    ap.add_argument("--bin", default="build/bin", help="the folder of pipeline_fuzz (--mode pipeline)")
    ap.add_argument("--ok", action="store_true", help="the input must be taken, not refused")
    ap.add_argument("--says", action="append", default=[], help="a text the error must contain")
    ap.add_argument("--into", default=HERE, help="the replay folder (default: this script's)")
    a = ap.parse_args()
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_-]*", a.name):
        sys.exit("keep_find: NAME takes letters, digits, '-' and '_'")
    folder, files, args = plan(a.find, a.name, a.mode, a.bin)
    expect = "outcome: %s\n" % ("ok" if a.ok else "refused") + "".join("stderr: %s\n" % s for s in a.says)
    if args:
        expect += "args: %s\n" % " ".join(args)
    files[a.name + ".expect"] = expect.encode("utf-8")
    target = os.path.join(a.into, folder)
    for f in files:
        if os.path.exists(os.path.join(target, f)):
            sys.exit("keep_find: %s/%s exists already" % (target, f))
    os.makedirs(target, exist_ok=True)
    for f, data in files.items():
        with open(os.path.join(target, f), "wb") as out:
            out.write(data)
        print("wrote %s/%s" % (target, f))
        if len(data) > LARGE:
            print("keep_find: %s is %d bytes; shrink it, or build it in make_replay.py" % (f, len(data)))


if __name__ == "__main__":
    main()
