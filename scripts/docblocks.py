#!/usr/bin/env python3
"""Named blocks of a document that a command writes: the tables and figures
that README.md and docs/ quote from a run, between two markers

    <!-- begin: NAME (made by: COMMAND) -->

    ...what COMMAND printed...

    <!-- end: NAME -->

so that a run writes them again rather than a hand copying them, and a test
can tell when a fresh run's output differs from what the document says (and
which command writes it again).

    python scripts/docblocks.py README.md demo-periods < table.txt    # write
    python scripts/docblocks.py --check README.md demo-periods < table.txt
    python scripts/docblocks.py --list README.md docs/*.md

The block's text is read from standard input as it stands (`--code` indents
it as a code block). The generators (scripts/demo_monitor.py --doc,
bench/tep_figures.py --doc) write their blocks through this module.
"""
import argparse
import collections
import difflib
import os
import pathlib
import re
import sys

BEGIN = re.compile(r"^<!-- begin: (?P<name>[\w.-]+) \(made by: (?P<command>[^\n]*)\) -->\n", re.M)
END = "<!-- end: %s -->"

Block = collections.namedtuple("Block", "name command start stop content")


def blocks(text):
    """Every block of `text`, in order; a begin marker without its end
    marker is refused with its name."""
    found = []
    for begin in BEGIN.finditer(text):
        name = begin.group("name")
        end = text.find("\n" + END % name, begin.end() - 1)
        if end < 0:
            raise ValueError("block %r has no end marker %r" % (name, END % name))
        content = text[begin.end():end + 1]
        found.append(Block(name, begin.group("command"), begin.end(), end + 1,
                           content.strip("\n")))
    return found


def find(text, name):
    """The block `name` of `text`; ValueError when there is none."""
    for block in blocks(text):
        if block.name == name:
            return block
    raise ValueError("no block %r (a line '<!-- begin: %s (made by: COMMAND) -->')" % (name, name))


def stored_form(content):
    """The text between the markers: the content between two blank lines."""
    return "\n" + content.strip("\n") + "\n\n"


def replace(text, name, content):
    """`text` with the block `name` holding `content`."""
    block = find(text, name)
    return text[:block.start] + stored_form(content) + text[block.stop:]


def as_code(content):
    """`content` as an indented Markdown code block (blank lines kept blank)."""
    return "\n".join(("    " + line).rstrip() for line in content.strip("\n").splitlines())


def quoted_range(values, form="%.2f"):
    """Figures of several runs as a document quotes them: "low to high" in
    `form`, or the one figure when they all read the same."""
    low, high = form % min(values), form % max(values)
    return low if low == high else "%s to %s" % (low, high)


def load_average():
    """The machine's load average over the last minute; None where the
    system does not tell it (Windows)."""
    return os.getloadavg()[0] if hasattr(os, "getloadavg") else None


def machine_note(loads):
    """", at a load average of L on the machine's N cores" of the load
    averages taken during the runs (None where unknown), or ""."""
    known = [load for load in loads if load is not None]
    if not known:
        return ""
    return ", at a load average of %.0f on the machine's %d cores" % (
        sum(known) / len(known), os.cpu_count())


def read(path):
    return pathlib.Path(path).read_text(encoding="utf-8")


def write(path, name, content):
    """Writes `content` into the block `name` of the file; True when it changed."""
    text = read(path)
    changed = replace(text, name, content)
    if changed == text:
        return False
    pathlib.Path(path).write_text(changed, encoding="utf-8")
    return True


def difference(path, name, content):
    """None when the block `name` of the file holds `content`, else a message:
    the diff from the document's text to the fresh one and the command that
    writes it again."""
    block = find(read(path), name)
    fresh = content.strip("\n")
    if block.content == fresh:
        return None
    diff = difflib.unified_diff(block.content.splitlines(), fresh.splitlines(),
                                "%s: %s" % (path, name), "a fresh run", lineterm="")
    return ("%s: the block %r differs from a fresh run's output; write it again with\n    %s\n%s"
            % (path, name, block.command, "\n".join(diff)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true",
                        help="list the blocks of the documents and their commands")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when the block differs from standard input")
    parser.add_argument("--code", action="store_true",
                        help="indent standard input as a code block")
    parser.add_argument("document", type=pathlib.Path)
    parser.add_argument("name", nargs="*")
    args = parser.parse_args(argv)
    try:
        if args.list:
            for path in [args.document] + [pathlib.Path(n) for n in args.name]:
                for block in blocks(read(path)):
                    print("%s %s: %s" % (path, block.name, block.command))
            return 0
        if len(args.name) != 1:
            parser.error("give one block name, got %d" % len(args.name))
        content = sys.stdin.read()
        if args.code:
            content = as_code(content)
        if args.check:
            message = difference(args.document, args.name[0], content)
            if message:
                sys.stderr.write(message + "\n")
                return 1
            return 0
        write(args.document, args.name[0], content)
        return 0
    except (OSError, ValueError) as error:
        sys.stderr.write("docblocks: %s\n" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
