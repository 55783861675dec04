#!/usr/bin/python3
"""Parses Prometheus text from stdin with prometheus_client's parser and prints every sample
as one JSON line: [name, labels, value]. Exits 1 when the text does not parse."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

text = sys.stdin.buffer.read().decode("utf-8")
try:
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            print(json.dumps([sample.name, sample.labels, sample.value, family.type], ensure_ascii=False))
except Exception as e:  # the parser raises ValueError and others for bad text
    print("does not parse: %s" % e, file=sys.stderr)
    sys.exit(1)
