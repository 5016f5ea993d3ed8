#!/usr/bin/env python3
"""The man page and the bash completion against the tool: every command and
option that `pak --help` lists is in the page and the completion, and the
page names no option that the tool does not have.

usage: check_docs.py PAK MAN_SOURCE BASH_COMPLETION
"""
import re
import subprocess
import sys


def run(pak, *args):
    return subprocess.run([pak, *args], capture_output=True, text=True, check=True).stdout


def help_commands(pak):
    text = run(pak, "--help")
    section = text.split("Subcommands:", 1)[1].split("\n\n", 1)[0]
    commands = {}
    for line in section.splitlines():
        match = re.match(r"  (\S+?)(?:, (\S+))?\s{2,}", line)
        if match:
            commands[match.group(1)] = match.group(2)
    return commands


def help_options(pak, command):
    """The command's options as groups of aliases, -h/--help left out."""
    text = run(pak, command, "--help")
    section = text.split("Options:", 1)[1]
    groups = []
    for line in section.splitlines():
        match = re.match(r"  (-[-\w,]+)", line)
        if match:
            aliases = frozenset(match.group(1).split(","))
            if aliases != {"-h", "--help"}:
                groups.append(aliases)
    return groups


def bold_options(text):
    """Options named in bold (*-o, --output*) in a piece of scdoc source."""
    found = set()
    for segment in re.findall(r"\*([^*\n]+)\*", text):
        found.update(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", segment))
    return found


def man_sections(source):
    """Bold options per "## command" section of COMMANDS, and of COMMON OPTIONS."""
    commands = source.split("\n# COMMANDS\n", 1)[1].split("\n# ", 1)[0]
    sections = {}
    for part in commands.split("\n## ")[1:]:
        name, body = part.split("\n", 1)
        sections[name.strip()] = bold_options(body)
    common = bold_options(source.split("\n# COMMON OPTIONS\n", 1)[1].split("\n# ", 1)[0])
    return sections, common


def completion_options(script):
    options = {}
    body = script.split("_pak_options() {", 1)[1].split("\n}\n", 1)[0]
    for match in re.finditer(r"^\s+([\w |]+)\)\s*(.*?);;", body, re.S | re.M):
        words = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", match.group(2)))
        for name in match.group(1).split("|"):
            options[name.strip()] = words
    return options


def main():
    pak, man_path, bash_path = sys.argv[1:4]
    source = open(man_path, encoding="utf-8").read()
    script = open(bash_path, encoding="utf-8").read()
    sections, common = man_sections(source)
    completions = completion_options(script)
    problems = []
    commands = help_commands(pak)
    if set(commands) != set(sections):
        problems.append(f"commands: pak --help {sorted(commands)}, man page {sorted(sections)}")
    version = run(pak, "--version").strip()
    if f'"{version}"' not in source.splitlines()[0].replace("@PROJECT_VERSION@", version.split()[-1]):
        problems.append(f"the man page's title line does not carry {version}")
    for command, alias in commands.items():
        groups = help_options(pak, command)
        named = sections.get(command, set())
        for group in groups:
            if not group & named:
                problems.append(f"{command}: {'/'.join(sorted(group))} is not in its man page section")
        known = set().union(*groups) if groups else set()
        for option in named - known:
            problems.append(f"{command}: the man page names {option}, which pak {command} --help does not have")
        wanted = known | {"-h", "--help"}
        for name in filter(None, [command, alias]):
            if completions.get(name) != wanted:
                problems.append(f"bash completion of {name}: {sorted(completions.get(name, set()) ^ wanted)} differ")
    everywhere = set()
    for command in commands:
        everywhere |= set().union(*help_options(pak, command))
    for option in common - everywhere - {"-h", "--help"}:
        problems.append(f"COMMON OPTIONS names {option}, which no command has")
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
