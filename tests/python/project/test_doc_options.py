"""Every option the documents name exists, and so does every option an
error message names. The options come from the parsers themselves: the
`--help` of each `python -m mspcmon` sub-command and of `mspcfit-service`,
and the `add_argument` calls of the Python scripts (scripts/, bench/,
services/demo/); an option added to a parser passes once it is documented.

The documents' commands are read from their code blocks and inline code: a
command of `python -m mspcmon SUB`, `mspcfit-service SUB` or a script is
checked against that command's options; inline code that is an option alone
(`--merge-gap`) or starts with a sub-command of mspcmon (`fit --out
model.json`) against every option of our commands; other programs' commands
(`cmake --build`, `pip install --no-build-isolation`) are not ours to check."""
import argparse
import ast
import contextlib
import io
import os
import re
import subprocess

import pytest

from repo_paths import REPO

DOCUMENTS = [REPO / "README.md"] + sorted((REPO / "docs").glob("*.md"))
PYTHON_SOURCES = sorted((REPO / "monitor" / "mspcmon").rglob("*.py")) + sorted(
    (REPO / "scripts").glob("*.py")) + sorted((REPO / "bench").glob("*.py")) + sorted(
    (REPO / "services" / "demo").glob("*.py"))
CPP_FOLDERS = ("services", "module", "model", "history", "cleaning", "json", "siblings")
OPTION = re.compile(r"(?<![\w-])--[a-z0-9][a-z0-9-]*")
SCRIPT = re.compile(r"(?:^|/)((?:scripts|bench|services/demo)/[\w-]+\.py)$")
MSPCMON = re.compile(r"(?:^|\s)\S*python[\d.]*(?:\.exe)?\s+-m\s+mspcmon\s+([\w-]+)")
SERVICE = re.compile(r"(?:^|\s)\S*mspcfit-service(?:\.exe)?\s+([\w-]+)")
SPAN = re.compile(r"`([^`]+)`")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)


def options_of(text):
    return set(OPTION.findall(text))


# -- the parsers ------------------------------------------------------------


def mspcmon_options():
    """{sub-command: the options its --help lists}."""
    from mspcmon import cli

    parser = cli.build_parser()
    names = [name for action in parser._actions if isinstance(action, argparse._SubParsersAction)
             for name in action.choices]
    found = {}
    for name in names:
        out = io.StringIO()
        with contextlib.redirect_stdout(out), pytest.raises(SystemExit):
            cli.main([name, "--help"])
        found[name] = options_of(out.getvalue())
    return found


def service_binary():
    path = os.environ.get("MSPCFIT_SERVICE_BIN") or str(
        REPO / "build" / "dev" / "services" / "mspcfit-service")
    return path if os.path.isfile(path) else None


def service_options():
    """{sub-command: the options of its usage lines in `mspcfit-service --help`}."""
    binary = service_binary()
    if binary is None:
        pytest.skip("mspcfit-service is not built (MSPCFIT_SERVICE_BIN)")
    text = subprocess.run([binary, "--help"], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True).stdout
    found, command = {}, None
    for line in text.splitlines():
        named = SERVICE.search(line)
        if named:
            command = named.group(1)
        if command:
            found.setdefault(command, set()).update(options_of(line))
    assert found, text
    return found


def script_options(path):
    """The options of the add_argument calls in one Python file, --help too
    when it has any."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = set()
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr == "add_argument"):
            for argument in node.args:
                text = _constant_text(argument)
                if text is not None and text.startswith("--"):
                    found.add(text)
    return found | {"--help"} if found else found


def _constant_text(node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if hasattr(ast, "Str") and isinstance(node, getattr(ast, "Str")):  # Python 3.6, 3.7
        return node.s
    return None


@pytest.fixture(scope="module")
def known():
    """{("mspcmon", SUB) | ("service", SUB) | ("script", path): options}."""
    found = {("mspcmon", name): options for name, options in mspcmon_options().items()}
    found.update({("service", name): options for name, options in service_options().items()})
    for path in PYTHON_SOURCES:
        if path.parent.name != "mspcmon" and "mspcmon" not in path.parts:
            found[("script", path.relative_to(REPO).as_posix())] = script_options(path)
    return found


def every_option(known):
    return set().union(*known.values())


# -- the documents' commands ------------------------------------------------


def commands_of(text):
    """(command text, is inline code) of a document: its inline code spans,
    and the lines of its code blocks (indented or fenced, Python left out)
    with their continuation lines joined."""
    found = []
    for fence in FENCE.finditer(text):
        if fence.group(1) != "python":
            found.extend((command, False) for command in _joined(fence.group(2).splitlines()))
    unfenced = FENCE.sub("", text)
    block = []
    for line in unfenced.splitlines():
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line[4:])
            continue
        found.extend((command, False) for command in _joined(block))
        block = []
    found.extend((command, False) for command in _joined(block))
    prose = "\n".join(line for line in unfenced.splitlines() if not line.startswith("    "))
    found.extend((" ".join(span.split()), True) for span in SPAN.findall(prose))
    return found


def _joined(lines):
    """The commands of a code block: a line ending in a backslash, or
    followed by lines that start with an option or an optional part
    ("[--level 95|99]"), is one command with them."""
    commands = []
    for line in lines:
        stripped = line.strip()
        if commands and (commands[-1].endswith("\\") or stripped.startswith(("[", "--"))):
            commands[-1] = commands[-1].rstrip("\\").rstrip() + " " + stripped
        elif stripped:
            commands.append(stripped)
    return commands


def whose(command, inline, subcommands):
    """The key of `known` whose options `command` must use: ("mspcmon", SUB),
    ("service", SUB), ("script", path), ("any", None) for our options named
    alone, or None for another program's command."""
    command = command.split(" #")[0]
    named = MSPCMON.search(command)
    if named:
        return ("mspcmon", named.group(1))
    named = SERVICE.search(command)
    if named:
        return ("service", named.group(1))
    words = command.split()
    for word in words:
        script = SCRIPT.search(word)
        if script:
            return ("script", script.group(1))
    if not words:
        return None
    if inline and (words[0].startswith("--") or (words[0] in subcommands and len(words) > 1)):
        return ("any", None)
    return None


def documented_commands(known):
    subcommands = {name for kind, name in known if kind == "mspcmon"}
    found = []
    for document in DOCUMENTS:
        for command, inline in commands_of(document.read_text(encoding="utf-8")):
            key = whose(command, inline, subcommands)
            if key is not None and options_of(command):
                found.append((document.name, command, key))
    return found


def test_the_documents_commands_are_found(known):
    keys = {key for _, _, key in documented_commands(known)}
    for key in [("mspcmon", "score"), ("mspcmon", "watch"), ("service", "serve"),
                ("script", "bench/run_monitor_bench.py"), ("any", None)]:
        assert key in keys, key


def test_every_documented_option_is_in_its_commands_help(known):
    everything = every_option(known)
    wrong = []
    for document, command, key in documented_commands(known):
        if key != ("any", None) and key not in known:
            wrong.append("%s: `%s`: no such command of ours (%s %s)" % ((document, command) + key))
            continue
        allowed = everything if key == ("any", None) else known[key]
        owner = "any command of ours" if key == ("any", None) else " ".join(key)
        for option in sorted(options_of(command) - allowed):
            wrong.append("%s: `%s`: %s is not an option of %s" % (document, command, option,
                                                                  owner))
    assert not wrong, "\n".join(wrong)


# -- the sources' messages --------------------------------------------------


# The calls whose texts a user reads as a message: an exception raised, a
# command line's error, an exit, a warning, a log line, a write to stderr.
MESSAGE_CALLS = {"error", "exit", "warn", "warning", "exception", "critical", "SystemExit",
                 "CommandError", "fail"}


def python_messages(path):
    """(line, text) of the string literals of a Python file's messages (see
    MESSAGE_CALLS, and every raise) that name an option."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Raise) or (isinstance(node, ast.Call) and (
                _called(node) in MESSAGE_CALLS or _writes_to_stderr(node))):
            for inner in ast.walk(node):
                text = _constant_text(inner)
                if text is not None and OPTION.search(text):
                    found.append((inner.lineno, text))
    return sorted(set(found))


def _called(call):
    func = call.func
    return func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)


def _writes_to_stderr(call):
    """sys.stderr.write(...) or print(..., file=sys.stderr)."""
    def is_stderr(node):
        return isinstance(node, ast.Attribute) and node.attr == "stderr"
    if isinstance(call.func, ast.Attribute) and call.func.attr == "write":
        return is_stderr(call.func.value)
        return True
    return _called(call) == "print" and any(
        keyword.arg == "file" and is_stderr(keyword.value) for keyword in call.keywords)


def cpp_messages():
    """(file, line, literal) of the C++ string literals that name an option."""
    literal = re.compile(r'"(?:[^"\\\n]|\\.)*"')
    found = []
    for folder in CPP_FOLDERS:
        for path in sorted((REPO / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h", ".hpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                for text in literal.findall(line):
                    if OPTION.search(text):
                        found.append((path.relative_to(REPO).as_posix(), number, text))
    return found


# A message may name another program's option when it says what to run.
FOREIGN = re.compile(r"\b(?:pip|cmake|ctest|pytest|mypy|chromium|git)\b[^;()\n]*$")


def foreign(text, option):
    before = text[:text.find(option)]
    return FOREIGN.search(before) is not None


def test_every_option_a_message_names_exists(known):
    everything = every_option(known)
    wrong = []
    for path in PYTHON_SOURCES:
        for line, text in python_messages(path):
            for option in options_of(text):
                if option not in everything and not foreign(text, option):
                    wrong.append("%s:%d: %s names %s" % (path.relative_to(REPO), line, text,
                                                         option))
    for name, line, text in cpp_messages():
        for option in options_of(text):
            if option not in everything and not foreign(text, option):
                wrong.append("%s:%d: %s names %s" % (name, line, text, option))
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("command, inline, expected", [
    (".venv/bin/python -m mspcmon score --document FILE --csv FILE", False, ("mspcmon", "score")),
    ("mspcfit-service serve --store FILE [--listen 127.0.0.1:9000]", False, ("service", "serve")),
    (".venv/bin/python bench/tep_figures.py -k 9 --index Q", False,
     ("script", "bench/tep_figures.py")),
    ("--merge-gap", True, ("any", None)),
    ("fit --out model.json", True, ("any", None)),
    ("cmake --build build/bench -j8", False, None),
    ("pip install --no-build-isolation .", True, None),
], ids=["mspcmon", "service", "script", "an option alone", "a sub-command", "cmake", "pip"])
def test_a_command_is_checked_against_its_own_options(command, inline, expected):
    assert whose(command, inline, {"fit", "score"}) == expected


def test_continuation_lines_join_their_command():
    text = ("    python -m mspcmon score --document FILE \\\n"
            "                            --interval MS [--out DIR]\n"
            "        [--level 95|99]\n"
            "    python -m mspcmon fit --csv FILE\n")
    assert commands_of(text) == [
        ("python -m mspcmon score --document FILE --interval MS [--out DIR] [--level 95|99]",
         False), ("python -m mspcmon fit --csv FILE", False)]
