#!/usr/bin/python3
"""Checks of deploy/Containerfile without building the image.

runtime-packages CONTAINERFILE BINARY: the runtime stage installs what the
built agent loads. Each library ldd resolves for BINARY is mapped to its
Debian package (dpkg -S); the package of every library the binary names
itself (NEEDED) must be in the runtime stage's apt-get install list, every
other one must come with those through their dependencies (read from this
machine's dpkg database). Listed library packages the binary does not load
are reported, not failed.

build-context CONTAINERFILE REPO: what the build stage copies from the
repository (less the top-level names in REPO/.dockerignore) is enough for its
cmake command to configure.

Exit 77 (skipped) when a tool or the binary is missing."""
import os
import re
import shutil
import subprocess
import sys

MODE, CONTAINERFILE, ARG = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])


def instructions(path):
    """(stage name, instruction word, argument text) with continuations joined."""
    text = re.sub(r"\\\n", " ", open(path).read())
    stage = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        word = word.upper()
        if word == "FROM":
            m = re.search(r"\bAS\s+(\S+)", rest, re.I)
            stage = m.group(1) if m else rest.split()[0]
        yield stage, word, rest


def stage_of(path, name):
    return [(word, rest) for stage, word, rest in instructions(path) if stage == name]


def installed_by(stage_name):
    packages = []
    for stage, word, rest in instructions(CONTAINERFILE):
        if stage != stage_name or word != "RUN":
            continue
        for command in re.split(r"&&|;|\|\|", rest):
            words = command.split()
            if "apt-get" in words and "install" in words:
                packages += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
    return packages


def packages_of(paths):
    """path -> Debian package, asked of dpkg once (usrmerge: /lib is /usr/lib)."""
    candidates = {c: p for p in paths for c in (p, re.sub(r"^/lib", "/usr/lib", p), re.sub(r"^/usr/lib", "/lib", p))}
    run = subprocess.run(["dpkg", "-S", *candidates], capture_output=True, text=True)
    found = {}
    for line in run.stdout.splitlines():
        owners, _, path = line.partition(": /")
        if "/" + path in candidates:
            found.setdefault(candidates["/" + path], owners.split(",")[0].split(":")[0].strip())
    return found


def closure(packages):
    """The packages and everything they depend on, as installed here."""
    run = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Depends}, ${Pre-Depends}\n"],
                         capture_output=True, text=True, check=True)
    depends = {}
    for line in run.stdout.splitlines():
        name, _, deps = line.partition("\t")
        depends.setdefault(name, []).extend(
            d.strip().split(" ")[0].split(":")[0] for d in re.split(r"[,|]", deps) if d.strip())
    seen, todo = set(), list(packages)
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo += depends.get(p, [])
    return seen


def runtime_packages():
    if not all(shutil.which(t) for t in ("dpkg", "dpkg-query", "ldd", "readelf")):
        print("SKIP: dpkg, ldd or readelf is missing")
        sys.exit(77)
    try:
        open(ARG).close()
    except OSError:
        print(f"SKIP: {ARG} is not built")
        sys.exit(77)

    listed = installed_by("runtime")
    if not listed:
        print(f"FAIL: no apt-get install in the stage named runtime of {CONTAINERFILE}")
        sys.exit(1)

    dynamic = subprocess.run(["readelf", "-d", ARG], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
    loads = {}  # soname -> resolved path
    for line in subprocess.run(["ldd", ARG], capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line) or re.match(r"\s*(/\S+) \(", line)
        if m:
            loads[m.group(1)] = m.group(m.lastindex)

    failures, used = [], set()
    available = closure(listed)
    owner = packages_of(loads.values())
    for soname, path in sorted(loads.items()):
        package = owner.get(path)
        used.add(package)
        direct = soname in needed
        if package is None:
            failures.append(f"{soname} ({path}) belongs to no Debian package")
        elif direct and package not in listed:
            failures.append(f"{soname} is linked by the agent; its package {package} is not in the runtime list")
        elif package not in available:
            failures.append(f"{soname} comes from {package}, which no listed package brings")
        print(f"{'needed' if direct else 'loaded'} {soname:32} {package}")
    for soname in sorted(needed - set(loads)):
        failures.append(f"{soname} is NEEDED but ldd did not resolve it")

    unused = [p for p in listed if p.startswith("lib") and p not in used]
    if unused:
        print("note: listed but not loaded by this build:", " ".join(unused))
    for f in failures:
        print("FAIL:", f)
    print(f"runtime packages: {len(loads)} libraries, {len(listed)} listed, {len(failures)} failure(s)")
    return 1 if failures else 0


def build_context():
    import fnmatch
    import tempfile
    try:
        patterns = [l.strip() for l in open(os.path.join(ARG, ".dockerignore")) if l.strip() and not l.startswith("#")]
    except OSError:
        patterns = []

    def ignored(names):
        return [n for n in names if any(fnmatch.fnmatch(n, p) for p in patterns)]

    if not shutil.which("cmake"):
        print("SKIP: cmake is missing")
        return 77
    steps = stage_of(CONTAINERFILE, "build")
    with tempfile.TemporaryDirectory() as tmp:
        workdir = os.path.join(tmp, "context")
        cmake = None
        for word, rest in steps:
            args = rest.split()
            if word == "WORKDIR":
                workdir = os.path.join(tmp, "context", rest.strip().lstrip("/"))
            elif word == "COPY" and not any(a.startswith("--from") for a in args):
                *sources, dest = args
                for source in sources:
                    origin = os.path.normpath(os.path.join(ARG, source))
                    target = os.path.normpath(os.path.join(workdir, dest))
                    if os.path.isdir(origin):
                        shutil.copytree(origin, target, dirs_exist_ok=True,
                                        ignore=lambda d, names: ignored(names) if d == ARG else [])
                    elif os.path.isfile(origin):
                        os.makedirs(target if dest.endswith("/") else os.path.dirname(target), exist_ok=True)
                        shutil.copy(origin, target)
                    else:
                        print(f"FAIL: the build stage copies {source}, which the repository lacks")
                        return 1
            elif word == "RUN":
                cmake = next((c.strip() for c in rest.split("&&") if c.strip().startswith("cmake -S")), cmake)
        if not cmake:
            print("FAIL: the build stage runs no cmake -S")
            return 1
        command = cmake.replace("/build", os.path.join(tmp, "build")).split()
        run = subprocess.run(command, cwd=workdir, capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout[-3000:], run.stderr[-3000:])
            print(f"FAIL: {cmake} does not configure from what the build stage copies")
            return 1
    print(f"build context: {cmake} configures")
    return 0


sys.exit({"runtime-packages": runtime_packages, "build-context": build_context}[MODE]())
