#!/usr/bin/env python3
"""Writes app/ferrovane.order: the functions of the command that run when it
starts, prints its version or help, and receives a small file (plain, by a
key, and end-to-end encrypted, by a link), one symbol a line.

Why: the kernel maps a program's code 64 KiB around each page it first
runs, so code that runs, scattered over the whole program, made almost all
of it resident (2.7 MB for a 1 KiB receive, of which 0.7 MB ran; see
docs/benchmarks.md, cli_bench). lld places the listed functions first
(app/CMakeLists.txt), so that what runs shares a few windows. A name the
code no longer has is passed over; a function missing from the list only
lands among the rest, so a stale list costs memory, never behaviour. Run it
again when cli_bench shows the receive's memory growing.

How: each build's command runs under valgrind's callgrind against the
first build's local key server (ferro-keyserver), each instruction it runs
is mapped to the function holding it, and the functions are written in the
order of their addresses in the first build, then those only the others
ran. A build of another shape inlines differently and names other copies
of the same code: give both the release preset's build (the benchmarks')
and one configured as scripts/test's release check (the packages', whole
folders a unity batch).

    bench/cli_bench_order.py [--build build/release]... [--out app/ferrovane.order]
"""

import argparse
import bisect
import os
import re
import subprocess
import sys
import tempfile
import threading

HEADER = """\
# The command's functions that run for --version, --help and a small
# receive (plain and encrypted), in the order lld places them first: what
# runs shares a few pages (docs/benchmarks.md, cli_bench). Written by
# bench/cli_bench_order.py from the release preset's build and a release
# check's (unity) build; a stale name is passed over. Do not edit by hand.
"""


def start_key_server(build, data):
    server = subprocess.Popen([os.path.join(build, "testing/keyserver/ferro-keyserver"), "--data", data],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    prefix = "ferro-keyserver listening on "
    if not line.startswith(prefix):
        server.kill()
        sys.exit("cli_bench_order: the key server did not start")
    # Its log of requests, read so that a full pipe never stops it.
    threading.Thread(target=server.stdout.read, daemon=True).start()
    return server, line[len(prefix):].strip()


def said(output, word):
    for line in output.splitlines():
        if line.startswith(word + ": "):
            return line[len(word) + 2:].strip()
    sys.exit("cli_bench_order: the send printed no " + word)


def instruction_addresses(profile, binary):
    """The addresses (in the file's own numbering) of the instructions of
    `binary` that a callgrind profile written with --dump-instr=yes saw run."""
    names, current, last, found = {}, None, 0, set()
    for line in open(profile):
        named = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if named:
            if named.group(3):
                names[named.group(2)] = os.path.realpath(named.group(3))
            if named.group(1) == "ob":
                current = names.get(named.group(2))
            continue
        if not line or line[0] not in "0123456789+-*":
            continue
        position = line.split()[0]
        if position.startswith("0x"):
            last = int(position, 16)
        elif position[0] == "+":
            last += int(position[1:])
        elif position[0] == "-":
            last -= int(position[1:])
        elif position != "*":
            continue
        if current == binary:
            found.add(last)
    return found


def functions_at(binary, addresses):
    symbols = []
    listing = subprocess.run(["nm", "-n", "-S", binary], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTwW":
            symbols.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
    starts = [s[0] for s in symbols]
    ran = set()
    for address in addresses:
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0 and address < symbols[i][0] + symbols[i][1]:
            ran.add(i)
    return [symbols[i][2] for i in sorted(ran)]


def functions_run(binary, server_build, scratch):
    """The functions of `binary` that ran, in the order of their addresses."""
    server, api = start_key_server(server_build, os.path.join(scratch, "data"))
    try:
        sample = os.path.join(scratch, "sample.bin")
        with open(sample, "wb") as f:
            f.write(os.urandom(1024))
        sender = ["--home", os.path.join(scratch, "sender"), "--server", api, "--park"]
        plain = subprocess.run([binary, "send", *sender, "--plain", sample], capture_output=True, text=True, check=True)
        sealed = subprocess.run([binary, "send", *sender, sample], capture_output=True, text=True, check=True)
        home = ["--home", os.path.join(scratch, "receiver"), "--server", api, "-y"]
        runs = [["--version"], ["--help"],
                # The first receive makes the device; the second is a
                # receive as cli_bench measures it, with the home kept.
                ["receive", *home, "-o", os.path.join(scratch, "first"), said(plain.stdout, "key")],
                ["receive", *home, "-o", os.path.join(scratch, "again"), said(plain.stdout, "key")],
                ["receive", *home, "-o", os.path.join(scratch, "sealed"), said(sealed.stdout, "link")]]
        addresses = set()
        for n, run in enumerate(runs):
            profile = os.path.join(scratch, "callgrind.%d" % n)
            subprocess.run(["valgrind", "--quiet", "--tool=callgrind", "--dump-instr=yes",
                            "--callgrind-out-file=" + profile, binary, *run],
                           stdout=subprocess.DEVNULL, check=True)
            addresses |= instruction_addresses(profile, binary)
    finally:
        server.kill()
        server.wait()
    return functions_at(binary, addresses)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a build folder (default build/release); may be repeated")
    parser.add_argument("--out", default=os.path.join(here, "app/ferrovane.order"))
    args = parser.parse_args()
    builds = args.build or [os.path.join(here, "build/release")]
    functions = []
    for build in builds:
        binary = os.path.realpath(os.path.join(build, "app/ferrovane"))
        scratch = tempfile.mkdtemp(prefix="cli-bench-order-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        try:
            ran = functions_run(binary, builds[0], scratch)
        finally:
            subprocess.run(["rm", "-rf", scratch], check=False)
        listed = set(functions)
        functions += [name for name in ran if name not in listed]
    with open(args.out, "w") as out:
        out.write(HEADER)
        for name in functions:
            out.write(name + "\n")
    print("cli_bench_order: %d functions into %s" % (len(functions), args.out))


if __name__ == "__main__":
    main()
