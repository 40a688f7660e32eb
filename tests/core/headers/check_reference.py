#!/usr/bin/python3
"""Fails when a public header declares a vexo_ function that the generated reference does
not document.

The declarations come from the headers themselves (comments stripped), the documentation from
Doxygen's XML output of a run with the project's own Doxyfile. So a comment that Doxygen does
not attach to the function (a plain /* */ comment, a block separated from the declaration)
counts as no documentation. A function is documented when the reference gives it a
description, a description for each of its parameters and, unless it returns void, a
description of its return value. Doxygen's own warnings fail the check as well.

With --expect-undocumented the check tests itself on a fixture: it passes only when exactly
the named functions are reported.
"""

import argparse
import pathlib
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# One statement (the text between two semicolons) that declares a function named vexo_...:
# words, spaces and stars (the export macro, the return type), the name, the parameter list.
# A typedef of a function pointer has a parenthesis before its name and does not match.
DECLARATION = re.compile(r"^[\w\s*]*?\b(vexo_\w+)\s*\((.*)\)\s*$", re.S)


def strip_comments_and_directives(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r"^\s*#.*$", " ", text, flags=re.M)


def declared_functions(headers_dir):
    """{name: header file name} of every vexo_ function the headers declare, with or without
    the export macro."""
    declared = {}
    for header in sorted(pathlib.Path(headers_dir).glob("*.h")):
        for statement in strip_comments_and_directives(header.read_text()).split(";"):
            match = DECLARATION.match(statement.strip())
            if match:
                declared[match.group(1)] = header.name
    return declared


def text_of(element):
    return "" if element is None else "".join(element.itertext()).strip()


def documented_functions(xml_dir):
    """{name: list of problems} for every function the XML output holds; [] when complete."""
    found = {}
    for path in sorted(pathlib.Path(xml_dir).glob("*.xml")):
        if path.name in ("index.xml", "Doxyfile.xml"):
            continue
        for member in ET.parse(path).getroot().iter("memberdef"):
            if member.get("kind") != "function":
                continue
            name = text_of(member.find("name"))
            problems = []
            if not (text_of(member.find("briefdescription")) or text_of(member.find("detaileddescription"))):
                problems.append("no description")
            described = {}
            for item in member.iter("parameteritem"):
                description = text_of(item.find("parameterdescription"))
                for param_name in item.iter("parametername"):
                    described[text_of(param_name)] = description
            for param in member.findall("param"):
                param_name = text_of(param.find("declname"))
                if param_name and not described.get(param_name):
                    problems.append(f"parameter {param_name} undocumented")
            returns = text_of(member.find("type"))
            has_return_doc = any(
                s.get("kind") == "return" and text_of(s) for s in member.iter("simplesect"))
            if returns != "void" and not has_return_doc:
                problems.append("return value undocumented")
            # A name met in several compounds (its file and its group) counts as documented
            # when any of them documents it completely.
            if name not in found or not problems:
                found[name] = problems
    return found


def run_doxygen(doxygen, doxyfile, work, input_dir):
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    warnings = work / "warnings.txt"
    overrides = [
        f"@INCLUDE = {doxyfile}",
        f"OUTPUT_DIRECTORY = {work}",
        # HTML stays on as in the docs target: Doxygen 1.9.4 generating XML alone reports the
        # parameters of every grouped function as undocumented.
        "GENERATE_XML = YES",
        "XML_OUTPUT = xml",
        "WARN_AS_ERROR = NO",
        f"WARN_LOGFILE = {warnings}",
        "QUIET = YES",
    ]
    if input_dir is not None:
        overrides += [f"INPUT = {input_dir}", "USE_MDFILE_AS_MAINPAGE ="]
    config = work / "Doxyfile.check"
    config.write_text("\n".join(overrides) + "\n")
    subprocess.run([doxygen, str(config)], check=True)
    return work / "xml", [line for line in warnings.read_text().splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--doxygen", required=True)
    parser.add_argument("--doxyfile", required=True, help="the project's configured Doxyfile")
    parser.add_argument("--headers", required=True, help="the folder of the headers to check")
    parser.add_argument("--input", help="Doxygen's input instead of the Doxyfile's (a fixture)")
    parser.add_argument("--expect-undocumented", nargs="*", metavar="NAME",
                        help="pass only when exactly these functions are reported")
    args = parser.parse_args()

    declared = declared_functions(args.headers)
    if not declared:
        print(f"no vexo_ function declared in {args.headers}")
        return 1
    with tempfile.TemporaryDirectory(prefix="vexo-reference-") as work:
        xml_dir, warnings = run_doxygen(args.doxygen, args.doxyfile, work, args.input)
        documented = documented_functions(xml_dir)

    reported = {}
    for name, header in sorted(declared.items()):
        problems = documented.get(name, ["not in the reference"])
        if problems:
            reported[name] = f"{header}: {name}: {', '.join(problems)}"

    if args.expect_undocumented is not None:
        expected = set(args.expect_undocumented)
        for line in reported.values():
            print(f"reported as expected: {line}" if line.split(": ")[1] in expected else f"UNEXPECTED: {line}")
        missed = sorted(expected - set(reported))
        for name in missed:
            print(f"NOT REPORTED: {name}")
        return 0 if set(reported) == expected else 1

    for line in reported.values():
        print(line)
    for line in warnings:
        print(f"doxygen: {line}")
    if reported or warnings:
        print(f"{len(reported)} of {len(declared)} declared functions not fully documented, "
              f"{len(warnings)} Doxygen warnings")
        return 1
    print(f"all {len(declared)} declared vexo_ functions are documented in the reference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
