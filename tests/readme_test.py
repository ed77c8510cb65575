#!/usr/bin/env python3
"""Keeps README.md true: runs every shell block, compiles and runs every C
block and finds every CMake block in the consumer that the packaging test
builds.

What counts as what:
  - a shell block is every indented code block (four spaces, after a blank
    line that follows a paragraph, not a list item) and every fenced block
    marked sh, bash or shell;
  - a C block is every fenced block marked c: it is compiled as C99
    (-pedantic-errors, warnings as errors) against the headers and the
    pkg-config files of this build installed into a temporary prefix, linked
    with only -L and -rpath to it, and run on the sample appliance in the
    installed sandbox; it must exit 0;
  - a CMake block is every fenced block marked cmake: each of its lines is a
    line of examples/consumer/CMakeLists.txt.

How the shell blocks run: in README order, each in a fresh bash
(-euo pipefail) from the top of a scratch copy of the source tree, so that
what they build and install stays in the copy.  The copy's x86_64 and i386
build trees are configured beforehand without the tests
(VEXOUSB_BUILD_TESTS=OFF): the README's build commands then build the
libraries and programs only, and its ctest commands find no tests (this test
is one of them).  Before a line runs:
  - every path under /opt/, and under /tmp/ up to a " -- " (after which the
    sandbox runs a command with a /tmp of its own), is moved under the
    scratch directory, so an install to /opt/vexousb or a copy to /tmp/state
    happens there;
  - a line of the table SKIPPED below is not run; a script it names must
    exist and be executable, and a file it names with a leading ./ (a
    package that apt-get would install) must exist once its block has run.
The first shell block is scripts/demo, as a new user runs it first, and the
blocks after it use what it built: it has to end by naming where the
programs are, each of them there, and no later block builds the x86_64
programs again before the README's examples call them.

Blocks added to the README are picked up as they are; a new kind of line
that cannot run inside a test goes into SKIPPED, with its reason.

usage: readme_test.py SOURCE_DIR BUILD_DIR WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import textwrap

SKIPPED = [
    (r"scripts/test\b", "it runs this test"),
    (r"scripts/fuzz\b", "it needs the clang fuzz build and runs for minutes"),
    (r"sudo\b", "it changes the machine"),
    (r"\bi686-linux-gnu-gcc\b", "tests/deb_test.sh runs it, against the i386 packages in a private dpkg root"),
]
MOVED_PATH = re.compile(r"(?<![\w.~$/-])/(opt|tmp)/")
MOVED_PATH_IN_SANDBOX = re.compile(r"(?<![\w.~$/-])/(opt)/")


def in_list(lines, i):
    """Whether an indented line continues a list item rather than starting a
    code block: the last text line before it is an item or indented."""
    j = i - 1
    while j >= 0 and not lines[j].strip():
        j -= 1
    return j >= 0 and bool(re.match(r"\s+\S|([-*+]|\d+\.)\s", lines[j]))


def blocks(readme):
    """(kind, first line number, text) of every code block."""
    lines = readme.split("\n")
    out = []
    i = 0
    while i < len(lines):
        fence = re.match(r"^```\s*(\w*)", lines[i])
        if fence:
            kind = {"sh": "sh", "bash": "sh", "shell": "sh", "c": "c", "cmake": "cmake"}.get(fence.group(1).lower())
            start = i + 1
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            if kind:
                out.append((kind, start + 1, "\n".join(lines[start:i]) + "\n"))
            i += 1
            continue
        if lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()) and not in_list(lines, i):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            body = textwrap.dedent("\n".join(lines[start:i])).strip("\n")
            out.append(("sh", start + 1, body + "\n"))
            continue
        i += 1
    return out


def commands(text):
    """The block's command lines, with backslash continuations joined."""
    joined = re.sub(r"\\\n", " ", text)
    return [line for line in joined.split("\n") if line.strip()]


def rewrite(line, scratch):
    """The line as it runs here, or None with the reason it is not run."""
    command = line.strip()
    for pattern, why in SKIPPED:
        if re.match(pattern, command):
            return None, why
    head, sep, tail = line.partition(" -- ")
    return (MOVED_PATH.sub(scratch + r"/\1/", head) + sep
            + MOVED_PATH_IN_SANDBOX.sub(scratch + r"/\1/", tail)), None


DEMO_END = re.compile(r"^== the programs are in (\S+): (.+)$", re.M)


def check_demo(output, copy):
    """What is wrong with the demo's last words: they name where the
    programs are, and each is there."""
    found = DEMO_END.findall(output)
    if not found:
        return ["scripts/demo does not end by saying where the programs are:\n" + output]
    folder, names = found[-1]
    return [f"scripts/demo names {folder}/{name}, which it did not build"
            for name in (n.strip() for n in names.split(","))
            if not os.access(os.path.join(copy, folder, name), os.X_OK)]


def run(args, **kwargs):
    return subprocess.run(args, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)


def main():
    source, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    failures = []
    shutil.rmtree(work, ignore_errors=True)
    copy, scratch, prefix = (os.path.join(work, d) for d in ("src", "scratch", "prefix"))
    os.makedirs(os.path.join(scratch, "tmp"))
    shutil.copytree(source, copy, symlinks=True, ignore=shutil.ignore_patterns("build", ".git"))
    env = dict(os.environ, TMPDIR=os.path.join(scratch, "tmp"), JOBS=os.environ.get("JOBS", "2"))
    env.pop("LD_LIBRARY_PATH", None)
    for preset in ("x86_64", "i386"):
        r = run(["cmake", "--preset", preset, "-DVEXOUSB_BUILD_TESTS=OFF"], cwd=copy, env=env)
        if r.returncode:
            sys.exit(f"configuring the copy's {preset} tree failed:\n{r.stdout}")

    readme = open(os.path.join(source, "README.md")).read()
    found = blocks(readme)
    consumer = [l.strip() for l in open(os.path.join(source, "examples/consumer/CMakeLists.txt"))]
    install = None
    shell = [text for kind, _, text in found if kind == "sh"]
    if not shell or not shell[0].strip().startswith("scripts/demo"):
        failures.append("the README's first shell block is not scripts/demo")
    for kind, line_no, text in found:
        where = f"README.md:{line_no}"
        if kind == "sh":
            script = []
            named = []
            for line in commands(text):
                command, why = rewrite(line, scratch)
                if command is None:
                    program = line.split()[0]
                    if program.startswith("scripts/") and not os.access(os.path.join(copy, program), os.X_OK):
                        failures.append(f"{where}: {program} is not an executable script")
                    named += [w for w in line.split() if w.startswith("./")]
                    print(f"{where}: not run ({why}): {line.strip()}")
                    continue
                script.append(command)
            if not script:
                continue
            print(f"{where}: running {script[0].strip()}" + (" ..." if len(script) > 1 else ""))
            r = run(["bash", "-euo", "pipefail", "-c", "\n".join(script)], cwd=copy, env=env)
            if r.returncode:
                failures.append(f"{where}: the block failed (status {r.returncode}):\n"
                                + textwrap.indent("\n".join(script), "  $ ") + "\n" + r.stdout)
                continue
            for path in named:
                if not os.path.isfile(os.path.join(copy, path)):
                    failures.append(f"{where}: {path} is not there after the block ran")
            if any(line.strip().startswith("scripts/demo") for line in script):
                failures += [f"{where}: {f}" for f in check_demo(r.stdout, copy)]
            elif re.search(r"cmake --build --preset x86_64 .*--target", text):
                failures.append(f"{where}: builds x86_64 programs that the demo should have built")
        elif kind == "c":
            if install is None:
                install = run(["cmake", "--install", build, "--prefix", prefix])
                if install.returncode:
                    sys.exit(f"installing {build} failed:\n{install.stdout}")
            pc = next(os.path.join(d, f) for d, _, fs in os.walk(prefix) for f in fs if f == "vexousb.pc")
            libdir = os.path.dirname(os.path.dirname(pc))
            path = os.path.join(work, f"snippet_{line_no}")
            open(path + ".c", "w").write(text)
            flags = run(["pkg-config", "--cflags", "--libs", "vexousb"],
                        env=dict(env, PKG_CONFIG_LIBDIR=os.path.join(libdir, "pkgconfig"))).stdout.split()
            cflags = os.environ.get("VEXOUSB_C_FLAGS", "").split()
            r = run(["cc", *cflags, "-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror", path + ".c",
                     "-o", path, *flags, "-Wl,-rpath," + libdir])
            if r.returncode:
                failures.append(f"{where}: the C block does not compile as C99:\n{r.stdout}")
                continue
            r = run([os.path.join(prefix, "bin/vexousb-sandbox"), os.path.join(source, "examples/appliance"),
                     "--", path], env=env)
            print(f"{where}: C block compiled and run: {r.stdout.strip()}")
            if r.returncode:
                failures.append(f"{where}: the C block exited with {r.returncode}:\n{r.stdout}")
        else:
            for line in text.split("\n"):
                if line.strip() and line.strip() not in consumer:
                    failures.append(f"{where}: [{line.strip()}] is not in examples/consumer/CMakeLists.txt")

    kinds = {k for k, _, _ in found}
    for k in ("sh", "c"):
        if k not in kinds:
            failures.append(f"README.md has no {k} block")
    if failures:
        print("\n".join(["FAIL:"] + failures))
        sys.exit(1)
    print(f"{len(found)} README blocks hold")


if __name__ == "__main__":
    main()
