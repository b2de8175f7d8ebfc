#!/usr/bin/env python3
"""Runs clang-tidy's naming check (the rules in .clang-tidy) over the
translation units of configured builds; scripts/check-names.sh is the way
in, this file does the work.

  names.py check [--changed BASE] [--export-fixes DIR] [--times FILE] LINUX_DB [WINDOWS_DB]
  names.py apply [--only REGEX] [--map FILE] FIXES_DIR

check: the units of the Linux build that together read each source once
(every unit but those of a library that compiles others' sources again),
and units of the Windows build that together read every Windows-only
branch (each file that mentions _WIN32), each through clang-tidy, one per
core at a time. A unit is a unity batch: CMake's unity build compiles a
target's sources in batches of up to 16, so the library headers they share
are parsed once per batch. A Windows unit is cut down to the sources of
its batch that hold a branch (or read a header with one that no other
chosen source reads).
Left out: third_party_impl/ (Asio and Beast compiled once) and the forced
precompiled header (a g++ or clang build product; every source includes
what it uses). With --changed BASE only the units that include, directly or
through headers, a file that `git diff BASE` (or an untracked file)
touches. Prints each name that breaks the rules once, with its place; exits
1 if there is one (or if a unit does not parse).

apply: applies the fixes that `check --export-fixes DIR` exported (clang-tidy
renames the declaration and every use it saw), only those whose message
matches REGEX when given (for example "'(oldName|otherName)'" or
"constant"), through clang-apply-replacements; --map FILE gives other new
names than clang-tidy's own suggestions.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
CLANG_TIDY = os.environ.get("ZW_CLANG_TIDY", "clang-tidy-19")
QUOTED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
DIAGNOSTIC = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*?)(?: \[([^\]]*)\])?$")
WINDOWS_BRANCH = "_WIN32"
NAMING = re.compile(r"^invalid case style for (.+) '([^']+)'$")


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def for_clang_tidy(argv):
    """The compile command without the forced precompiled header (g++'s
    -include and clang's -Xclang -include-pch/-include spellings) and
    without warning options."""
    out = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "-include" and i + 1 < len(argv) and "cmake_pch" in argv[i + 1]:
            i += 2
            continue
        if (a == "-Xclang" and i + 3 < len(argv) and argv[i + 1] in ("-include", "-include-pch")
                and argv[i + 2] == "-Xclang" and "cmake_pch" in argv[i + 3]):
            i += 4
            continue
        # Warnings: the compiler's are of no use here, and clang does not
        # know some of g++'s.
        if a.startswith("-W") or a == "-Werror":
            i += 1
            continue
        out.append(a)
        i += 1
    return out


def search_dirs(argv, directory):
    dirs = []
    for i, a in enumerate(argv):
        for flag in ("-iquote", "-I", "-isystem"):
            if a == flag and i + 1 < len(argv):
                dirs.append(argv[i + 1])
            elif a.startswith(flag) and len(a) > len(flag):
                dirs.append(a[len(flag):])
    return [os.path.normpath(os.path.join(directory, d)) for d in dirs]


class Sources:
    """Reads the tree's files once: their quoted includes, and whether they
    hold a Windows-only branch."""

    def __init__(self):
        self.text = {}
        self.direct = {}

    def read(self, path):
        if path not in self.text:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    self.text[path] = f.read()
            except OSError:
                self.text[path] = ""
        return self.text[path]

    def includes(self, path, dirs):
        key = (path, dirs)
        if key not in self.direct:
            found = []
            for name in QUOTED_INCLUDE.findall(self.read(path)):
                for d in (os.path.dirname(path),) + dirs:
                    p = os.path.normpath(os.path.join(d, name))
                    if os.path.isfile(p):
                        found.append(os.path.realpath(p))
                        break
            self.direct[key] = found
        return self.direct[key]

    def closure(self, start, dirs):
        """Every file of the tree or the build folder that start reaches
        through quoted includes, whatever the conditions around them (so a
        Windows-only include counts on Linux too: a superset is safe)."""
        seen = set()
        todo = list(start)
        while todo:
            p = todo.pop()
            if p in seen:
                continue
            seen.add(p)
            todo.extend(self.includes(p, dirs))
        return seen


def units(db_path, platform, sources, extra_args):
    """The units of one compile database: (unity file, its sources, cleaned
    compile entry, every project file it reaches)."""
    with open(db_path) as f:
        db = json.load(f)
    out = []
    for entry in db:
        argv = arguments(entry)
        if "c++-header" in argv or entry["file"].endswith("cmake_pch.hxx.cxx"):
            continue
        unit = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        text = sources.read(unit)
        members = [os.path.realpath(p) for p in re.findall(r'^#include "(/[^"]+)"', text, re.M)]
        if not members:
            members = [unit]
        # Only the tree's own sources: not third_party_impl/, nor a library
        # the Windows build compiles from its sources (GoogleTest).
        if all(os.path.relpath(m, ROOT).startswith(("third_party_impl/", "..")) for m in members):
            continue
        argv = for_clang_tidy(argv)
        argv = argv[:1] + extra_args + argv[1:]
        dirs = tuple(search_dirs(argv, entry["directory"]))
        reach = sources.closure(members, dirs)
        out.append({
            "platform": platform,
            "file": unit,
            "members": members,
            "entry": {"directory": entry["directory"], "file": unit, "arguments": argv},
            "dirs": dirs,
            "reach": reach,
        })
    return out


def windows_args(db_path):
    """What clang needs to read the mingw build's commands as that build
    does: the target, and g++'s own C++ headers of the POSIX-threads
    variant (mingw's C headers come with the target's sysroot)."""
    with open(db_path) as f:
        db = json.load(f)
    compiler = arguments(db[0])[0]
    probe = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="", capture_output=True, text=True)
    dirs = []
    inside = False
    for line in probe.stderr.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            inside = False
        elif inside:
            dirs.append(os.path.normpath(line.strip()))
    cxx = [d for d in dirs if "/c++" in d]
    args = ["--target=x86_64-w64-mingw32", "-nostdinc++"]
    for d in cxx:
        args += ["-isystem", d]
    return args


def greedy_cover(candidates, wanted, reads):
    """Candidates that together read everything in wanted: each time the
    one that reads most of what is still wanted (a candidate that adds
    nothing is never taken)."""
    chosen = []
    rest = set(wanted)
    while rest:
        best = max(candidates, key=lambda c: len(reads(c) & rest))
        if not reads(best) & rest:
            break
        chosen.append(best)
        rest -= reads(best)
    return chosen


def windows_cover(candidates, sources, out_dir):
    """Units of the Windows build that together read every file holding a
    Windows-only branch, each cut down to the sources that need reading:
    every source with such a branch, then, for a header not yet read, the
    source that reads most of the rest. A unit keeps its compile command;
    one cut down is written to out_dir (inside the tree, so that clang-tidy
    finds the rules) and includes only its chosen sources."""
    branches = {p for u in candidates for p in u["reach"] if WINDOWS_BRANCH in sources.read(p)}
    sources_of = [(u, m, sources.closure([m], u["dirs"])) for u in candidates for m in u["members"]]
    chosen = [s for s in sources_of if s[1] in branches]
    rest = branches.difference(*(reach for _, _, reach in chosen))
    chosen += greedy_cover(sources_of, rest, lambda s: s[2])
    by_unit = {}
    for u, m, reach in chosen:
        _, picked, read = by_unit.setdefault(u["file"], (u, set(), set()))
        picked.add(m)
        read.update(reach)
    out = []
    os.makedirs(out_dir, exist_ok=True)
    for u, picked, reach in by_unit.values():
        if picked == set(u["members"]):
            out.append(u)
            continue
        members = [m for m in u["members"] if m in picked]
        name = os.path.relpath(u["file"], u["entry"]["directory"]).replace(os.sep, "_")
        path = os.path.join(out_dir, name)
        with open(path, "w") as f:
            f.write("".join('#include "%s"\n' % m for m in members))
        argv = [path if os.path.realpath(os.path.join(u["entry"]["directory"], a)) == u["file"] else a
                for a in u["entry"]["arguments"]]
        out.append(dict(u, file=path, members=members, reach=reach,
                        entry={"directory": u["entry"]["directory"], "file": path, "arguments": argv}))
    return out


def changed_files(base):
    diff = subprocess.run(["git", "-C", ROOT, "diff", "--name-only", base, "--"], capture_output=True, text=True,
                          check=True).stdout.split()
    new = subprocess.run(["git", "-C", ROOT, "ls-files", "--others", "--exclude-standard"], capture_output=True,
                         text=True, check=True).stdout.split()
    return {os.path.realpath(os.path.join(ROOT, p)) for p in diff + new}


def run_unit(unit, db_dir, fixes_dir, index):
    cmd = [CLANG_TIDY, "-p", db_dir, "--quiet"]
    if fixes_dir:
        cmd.append("--export-fixes=" + os.path.join(fixes_dir, "%s-%03d.yaml" % (unit["platform"], index)))
    cmd.append(unit["file"])
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    return unit, proc, time.monotonic() - start


def distinct(candidates):
    """The units that together read every source once: a unit whose sources
    are all read by others (the fuzz build compiles some sources a second
    time, in a library of its own) is left out."""
    return greedy_cover(candidates, {m for u in candidates for m in u["members"]}, lambda u: set(u["members"]))


def check(opts):
    sources = Sources()
    linux = distinct(units(opts.linux_db, "linux", sources, []))
    windows = []
    if opts.windows_db:
        windows = windows_cover(units(opts.windows_db, "windows", sources, windows_args(opts.windows_db)), sources,
                                os.path.join(os.path.dirname(os.path.abspath(opts.windows_db)), "names-units"))
    todo = linux + windows
    if opts.changed is not None:
        touched = changed_files(opts.changed)
        todo = [u for u in todo if u["reach"] & touched]
    times = {}
    if opts.times and os.path.exists(opts.times):
        with open(opts.times) as f:
            times = json.load(f)
    # The longest first, so that no core is left with one long unit at the end.
    todo.sort(key=lambda u: -times.get(u["file"], 1000 + len(u["reach"])))
    with tempfile.TemporaryDirectory() as tmp:
        dbs = {}
        for platform in ("linux", "windows"):
            d = os.path.join(tmp, platform)
            os.makedirs(d)
            with open(os.path.join(d, "compile_commands.json"), "w") as f:
                json.dump([u["entry"] for u in todo if u["platform"] == platform], f)
            dbs[platform] = d
        if opts.export_fixes:
            os.makedirs(opts.export_fixes, exist_ok=True)
        jobs = opts.jobs or os.cpu_count() or 1
        found = {}
        broken = []
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(run_unit, u, dbs[u["platform"]], opts.export_fixes, i)
                       for i, u in enumerate(todo)]
            for fut in concurrent.futures.as_completed(futures):
                unit, proc, took = fut.result()
                times[unit["file"]] = round(took, 1)
                problems = 0
                for line in proc.stdout.splitlines() + proc.stderr.splitlines():
                    m = DIAGNOSTIC.match(line)
                    if not m:
                        continue
                    path, line_no, col, severity, message, check_name = m.groups()
                    if check_name and "readability-identifier-naming" not in check_name and severity != "error":
                        continue
                    rel = os.path.relpath(os.path.realpath(path), ROOT)
                    found.setdefault((rel, int(line_no), int(col), message), set()).add(unit["platform"])
                    problems += 1
                if proc.returncode != 0 and problems == 0:
                    broken.append((unit, proc))
        took = time.monotonic() - start
    if opts.times:
        with open(opts.times, "w") as f:
            json.dump(times, f, indent=0, sort_keys=True)
    for unit, proc in broken:
        print("names: clang-tidy failed on %s:" % os.path.relpath(unit["file"], ROOT), file=sys.stderr)
        print((proc.stdout + proc.stderr)[-3000:], file=sys.stderr)
    for (rel, line_no, col, message), platforms in sorted(found.items()):
        where = " (Windows build)" if platforms == {"windows"} else ""
        print("%s:%d:%d: %s%s" % (rel, line_no, col, message, where), file=sys.stderr)
    counts = "%d units: %d Linux, %d Windows" % (len(todo), sum(u["platform"] == "linux" for u in todo),
                                               sum(u["platform"] == "windows" for u in todo))
    if found or broken:
        print("names: %d findings in %s (%d s); the rules: docs/architecture.md (\"Names\") and .clang-tidy"
              % (len(found), counts, took), file=sys.stderr)
        return 1
    print("names: every name follows the scheme (%s, %d s)" % (counts, took))
    return 0


def apply(opts):
    import yaml  # python3-yaml, which clang-tidy-19 depends on

    pattern = re.compile(opts.only) if opts.only else None
    # New names other than clang-tidy's own suggestion: lines of
    # "KIND 'OLD' NEW", as the check names kind and name.
    chosen = {}
    if opts.map:
        with open(opts.map) as f:
            for line in f:
                m = re.match(r"^\s*(.+?) '([^']+)'\s+(\S+)\s*$", line)
                if m and not line.lstrip().startswith("#"):
                    chosen[(m.group(1), m.group(2))] = m.group(3)
    kept = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, name in enumerate(sorted(os.listdir(opts.fixes))):
            with open(os.path.join(opts.fixes, name)) as f:
                doc = yaml.safe_load(f)
            if not doc or not doc.get("Diagnostics"):
                continue
            diags = [d for d in doc["Diagnostics"]
                     if pattern is None or pattern.search(d["DiagnosticMessage"]["Message"])]
            kept += len(diags)
            for d in diags:
                m = NAMING.match(d["DiagnosticMessage"]["Message"])
                if m and (m.group(1), m.group(2)) in chosen:
                    for r in d["DiagnosticMessage"].get("Replacements", []):
                        r["ReplacementText"] = chosen[(m.group(1), m.group(2))]
            doc["Diagnostics"] = diags
            with open(os.path.join(tmp, "%04d.yaml" % i), "w") as f:
                yaml.safe_dump(doc, f)
        print("names: applying the fixes of %d findings (each unit's copy of a finding counts)" % kept)
        subprocess.run(["clang-apply-replacements-19", tmp], check=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("check")
    c.add_argument("--changed", metavar="BASE")
    c.add_argument("--export-fixes", metavar="DIR")
    c.add_argument("--times", metavar="FILE", help="each unit's last time, to start the longest first")
    c.add_argument("--jobs", type=int)
    c.add_argument("linux_db")
    c.add_argument("windows_db", nargs="?")
    a = sub.add_parser("apply")
    a.add_argument("--only", metavar="REGEX")
    a.add_argument("--map", metavar="FILE", help="lines of KIND 'OLD' NEW: new names of one's own choosing")
    a.add_argument("fixes")
    opts = parser.parse_args()
    return check(opts) if opts.command == "check" else apply(opts)


if __name__ == "__main__":
    sys.exit(main())
