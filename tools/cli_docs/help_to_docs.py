#!/usr/bin/env python3
"""help_to_docs.py KESTRUNE VERSION OUTDIR

Writes OUTDIR/kestrune.1 (the man page) and OUTDIR/kestrune.bash (bash
completion) from the program's own help: `kestrune --help` and
`kestrune CMD --help` for every command that help lists, so that both stay in
step with the options as they are, new commands included.

The help is CLI11's layout: a description line, "Usage: ...", then sections
("Positionals:", "Options:", "Subcommands:") of items indented by two spaces,
a term and its text after two or more spaces (longer texts continue on lines
indented further).  Any other unindented line starts free text (such as the
table of effect kinds), which the man page keeps as it is.
"""
import os
import re
import subprocess
import sys

ITEM_SECTIONS = ("Positionals:", "Options:", "Subcommands:")


def run_help(program, words):
    env = dict(os.environ)
    # A sanitizer build's program is run here too; its leak report is no help text.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    out = subprocess.run([program] + words + ["--help"], check=True, capture_output=True, text=True, env=env)
    return out.stdout


def parse_help(text, program):
    """{'description', 'usage', 'sections': [(title, items or lines)]}."""
    lines = text.rstrip("\n").split("\n")
    doc = {"description": "", "usage": "", "sections": []}
    current = None
    for line in lines:
        if not line.strip():
            if current and current[0] not in ITEM_SECTIONS:
                current[1].append("")
            continue
        if line.startswith("Usage: "):
            usage = line[len("Usage: "):]
            # The program as it was called (a build path) becomes its name.
            doc["usage"] = re.sub(r"^\S+", "kestrune", usage, count=1)
            current = None
            continue
        if not line.startswith(" "):
            if not doc["usage"] and not doc["description"]:
                doc["description"] = line.strip()
                continue
            current = (line.strip(), [])
            doc["sections"].append(current)
            continue
        if current is None:
            continue
        if current[0] in ITEM_SECTIONS:
            m = re.match(r"^  (\S.*?)(?:\s{2,}(\S.*))?$", line)
            if m and not line.startswith("   "):
                current[1].append([m.group(1).strip(), (m.group(2) or "").strip()])
            elif current[1]:
                # A text too long for its line, or a term too long for its column.
                prev = current[1][-1]
                prev[1] = (prev[1] + " " + line.strip()).strip()
        else:
            current[1].append(line)
    for title, body in doc["sections"]:
        while body and body[-1] == "":
            body.pop()
    return doc


def items(doc, title):
    for t, body in doc["sections"]:
        if t == title:
            return body
    return []


def command_names(doc):
    return [term.split()[0] for term, _ in items(doc, "Subcommands:")]


def option_words(doc):
    """The option spellings of a help's Options section: -o, --output, ..."""
    words = []
    for term, _ in items(doc, "Options:"):
        for spelling in term.split()[0].split(","):
            if spelling.startswith("-"):
                words.append(spelling)
    return words


def roff(text):
    text = text.replace("\\", "\\e")
    text = text.replace("-", "\\-")
    if text.startswith(".") or text.startswith("'"):
        text = "\\&" + text
    return text


def roff_sections(out, doc, top_level):
    """The help's sections: headings of their own on the top level, bold
    paragraph titles inside a command's subsection."""
    for title, body in doc["sections"]:
        if title == "Subcommands:":
            continue
        name = title.rstrip(":")
        if top_level:
            out.append(".SH " + roff(name.upper() if title in ITEM_SECTIONS else name))
        else:
            out.append(".PP")
            out.append(".B " + roff(name))
        if title in ITEM_SECTIONS:
            for term, text in body:
                out.append(".TP")
                out.append("\\fB" + roff(term) + "\\fR")
                out.append(roff(text))
        else:
            out.append(".nf")
            out.extend(roff(line) for line in body)
            out.append(".fi")


def man_page(top, commands, version):
    out = ['.TH KESTRUNE 1 "" "kestrune %s" "User Commands"' % version,
           ".SH NAME",
           "kestrune \\- " + roff(re.sub(r"^kestrune:\s*", "", top["description"])),
           ".SH SYNOPSIS"]
    out.append("\\fB" + roff(top["usage"]) + "\\fR")
    for name, doc in commands:
        out.append(".br")
        out.append("\\fB" + roff(doc["usage"]) + "\\fR")
    out.append(".SH DESCRIPTION")
    out.append(roff(re.sub(r"^kestrune:\s*", "", top["description"])))
    out.append(".PP")
    out.append("Every command prints its own help with \\fBkestrune\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR; this page is made from that help.")
    roff_sections(out, top, True)
    out.append(".SH COMMANDS")
    for name, doc in commands:
        out.append(".SS " + roff(name))
        out.append(roff(doc["description"]))
        out.append(".PP")
        out.append("\\fB" + roff(doc["usage"]) + "\\fR")
        roff_sections(out, doc, False)
    return "\n".join(out) + "\n"


def completion(top, commands):
    cases = []
    for name, doc in commands:
        cases.append("    %s) words=%s ;;" % (name, shell_quote(" ".join(option_words(doc)))))
    return """# bash completion for kestrune, made from its own --help.
_kestrune() {
    local cur=${COMP_WORDS[COMP_CWORD]} command="" i words
    local commands=%(commands)s
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " $commands " in *" ${COMP_WORDS[i]} "*) command=${COMP_WORDS[i]}; break ;; esac
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W %(top_options)s -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return 0
    fi
    [[ $cur == -* ]] || return 0  # files and values: the shell's default completion
    case $command in
%(cases)s
    *) words="" ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -o default -F _kestrune kestrune
""" % {"commands": shell_quote(" ".join(name for name, _ in commands)),
       "top_options": shell_quote(" ".join(option_words(top))),
       "cases": "\n".join(cases)}


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, version, outdir = sys.argv[1:]
    top = parse_help(run_help(program, []), program)
    commands = [(name, parse_help(run_help(program, [name]), program)) for name in command_names(top)]
    if not commands:
        sys.exit("help_to_docs: %s --help lists no commands" % program)
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "kestrune.1"), "w") as f:
        f.write(man_page(top, commands, version))
    with open(os.path.join(outdir, "kestrune.bash"), "w") as f:
        f.write(completion(top, commands))


if __name__ == "__main__":
    main()
