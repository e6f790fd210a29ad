"""Writes the ```c and ```cpp blocks of the given Markdown files out as
programs, so that the build compiles every code snippet of the README and
the guide and a test runs them against an emulated device.

    extract.py OUT_DIR ROOT FILE.md...

A block that defines main() is a whole program; any other block is the body
of a main() that returns 0 at its end, after the headers a reader would
include (ddms/ddms.hpp or ddms/ddms_c.h, the legacy ddms.h, and the
standard ones the snippets use). An HTML comment on the line before a block
says more:

    <!-- snippet: compile-only -->   built, not run (it names a device that
                                     exists only on the reader's machine)
    <!-- snippet: leaves PATH -->    run, and it must leave PATH in the
                                     folder it ran in (what it is for)

OUT_DIR gets NAME.c / NAME.cpp (NAME from the file and the block's number,
written only when changed) and snippets.txt, one "NAME LANG MODE LEAVES
SOURCE:LINE" per block, MODE "run" or "compile", LEAVES a path or "-".
"""
import os
import re
import sys

PRELUDE = {
    "c": "#include <ddms/ddms_c.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n",
    "cpp": "#include <ddms.h>\n#include <ddms/ddms.hpp>\n#include <cstdio>\n#include <iostream>\n#include <string>\n",
}
FENCE = re.compile(r"^```(c|cpp)\s*$")
MARK = re.compile(r"^<!--\s*snippet:\s*(compile-only|leaves \S+|\S+)\s*-->\s*$")


def blocks(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        mark = MARK.match(lines[i - 1]) if i > 0 else None
        start = i + 1
        end = start
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        yield m.group(1), "\n".join(lines[start:end]), start, mark.group(1) if mark else None
        i = end + 1


def program(lang, body, rel, line):
    """The block as a program; #line makes a compiler's message name the
    Markdown file and the line there."""
    where = f'#line {line} "{rel}"\n'
    if re.search(r"\bint\s+main\s*\(", body):
        return PRELUDE[lang] + where + body + "\n"
    opening = "int main(void) {\n" if lang == "c" else "int main() {\n"
    return PRELUDE[lang] + opening + where + body + "\n  return 0;\n}\n"


def main():
    out, root, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    manifest = []
    for path in files:
        rel = os.path.relpath(path, root)
        stem = re.sub(r"[^A-Za-z0-9]+", "_", os.path.splitext(rel)[0]).strip("_").lower()
        for n, (lang, body, line, mark) in enumerate(blocks(path), 1):
            if mark not in (None, "compile-only") and not mark.startswith("leaves "):
                sys.exit(f"{rel}:{line - 1}: unknown snippet mark '{mark}'")
            leaves = mark[len("leaves "):] if mark and mark.startswith("leaves ") else "-"
            name = f"{stem}_{n}"
            text = program(lang, body, rel, line + 1)
            target = os.path.join(out, f"{name}.{lang}")
            if not os.path.exists(target) or open(target, encoding="utf-8").read() != text:
                with open(target, "w", encoding="utf-8") as f:
                    f.write(text)
            mode = "compile" if mark == "compile-only" else "run"
            manifest.append(f"{name} {lang} {mode} {leaves} {rel}:{line}")
    text = "\n".join(manifest) + "\n"
    target = os.path.join(out, "snippets.txt")
    if not os.path.exists(target) or open(target).read() != text:
        with open(target, "w") as f:
            f.write(text)


main()
