#!/usr/bin/python3
"""Validates a JSON document on standard input against a JSON Schema file.

Usage: validate-json.py SCHEMA < DOCUMENT.  Exit status 0 when the document
is valid UTF-8 JSON that the schema accepts, 1 with the first fault."""
import json
import sys

import jsonschema

with open(sys.argv[1], encoding="utf-8") as schema_file:
    schema = json.load(schema_file)
raw = sys.stdin.buffer.read()
try:
    document = json.loads(raw.decode("utf-8"))
    jsonschema.validate(document, schema, cls=jsonschema.Draft202012Validator)
except (UnicodeDecodeError, ValueError, jsonschema.ValidationError) as fault:
    print(f"invalid: {str(fault).splitlines()[0]}")
    sys.exit(1)
