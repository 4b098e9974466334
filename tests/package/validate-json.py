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
    # The draft the schema names ($schema), 2020-12 where it names none.
    validator = jsonschema.validators.validator_for(schema, default=jsonschema.Draft202012Validator)
    jsonschema.validate(document, schema, cls=validator)
except (UnicodeDecodeError, ValueError, jsonschema.ValidationError) as fault:
    print(f"invalid: {str(fault).splitlines()[0]}")
    sys.exit(1)
