#!/usr/bin/env python3
"""Every JSON document the tests had the tool print, checked against the
installed schema of its kind.

    json_schema_test.py SCHEMA_DIR DOCUMENT_DIR

The test harness keeps, for each command line with --json, the line in
NAME.cmd and the standard output in NAME.out (tests/support/harness.h).  The
command of the line (the word after the tool's name that is a command)
chooses the schema; a document of the error schema is right for any
command.  watch prints JSON Lines: each line is a document.  Exits 1 when a
document does not parse or does not fit its schema, or none was kept.
"""

import json
import pathlib
import re
import sys

import jsonschema

SCHEMAS = {
    "list": "list", "tree": "list", "info": "info", "busno": "info", "id": "id", "enum": "enum",
    "lookup": "lookup", "cardreader": "cardreader", "diff": "diff", "watch": "watch",
}


def bundled(schema, shared):
    """The schema with the shared definitions in it and its references to
    them made local, so that no reference leaves the one document (which
    every jsonschema version resolves alike)."""
    text = json.dumps(schema).replace('"defs.schema.json#/', '"#/')
    bundle = json.loads(text)
    bundle.setdefault("$defs", {}).update(shared)
    return bundle


def load_validators(schema_dir):
    shared = json.loads((schema_dir / "defs.schema.json").read_text())["$defs"]
    validators = {}
    for path in sorted(schema_dir.glob("*.schema.json")):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        name = path.name[: -len(".schema.json")]
        if name != "defs":
            validators[name] = jsonschema.Draft202012Validator(bundled(schema, shared))
    return validators


def command_of(line):
    """The tool's command on a shell line: the first command word after
    the tool's own name ("vexousb", not "vexousb-sandbox")."""
    found = re.search(r"(?:^|[\s/])vexousb\s+(.*)", line, re.S)
    if not found:
        return None
    for word in found.group(1).split():
        if word in SCHEMAS:
            return word
    return None


def problems_of(text, command, validators):
    documents = [l for l in text.splitlines() if l.strip()] if command == "watch" else [text]
    problems = []
    for document in documents:
        try:
            doc = json.loads(document)
        except ValueError as error:
            problems.append("not JSON: %s" % error)
            continue
        if validators["error"].is_valid(doc):
            continue
        if command is None:
            problems.append("no command on the line, and not an error document")
            continue
        errors = sorted(validators[SCHEMAS[command]].iter_errors(doc), key=lambda e: list(e.absolute_path))
        for error in errors[:5]:
            where = "/".join(str(p) for p in error.absolute_path)
            problems.append("%s schema at /%s: %s" % (SCHEMAS[command], where, error.message[:300]))
    return problems


def main():
    schema_dir, document_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    validators = load_validators(schema_dir)
    checked = failed = 0
    for cmd in sorted(document_dir.glob("*.cmd")):
        out = cmd.with_suffix(".out")
        text = out.read_bytes().decode("utf-8", errors="strict") if out.exists() else ""
        if not text.strip():
            continue  # nothing printed: no document (a write that failed, a watch with no line)
        line = cmd.read_text(errors="replace")
        problems = problems_of(text, command_of(line), validators)
        checked += 1
        if problems:
            failed += 1
            print("%s: %s" % (cmd.stem, line.strip()[:300]))
            for p in problems:
                print("    " + p)
    print("%d documents checked, %d do not fit their schema" % (checked, failed))
    return 1 if failed or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
