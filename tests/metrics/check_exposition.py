#!/usr/bin/python3
"""Reads a scrape with prometheus_client's text parser and checks what the
parser lets through: every histogram has a +Inf bucket equal to its _count,
buckets never fall, and every sample carries the line label.
Exit status 0 and the family names, or 1 and the fault."""
import sys
from collections import defaultdict

from prometheus_client.parser import text_string_to_metric_families


def main():
    families = list(text_string_to_metric_families(open(sys.argv[1]).read()))
    for family in families:
        series = defaultdict(dict)
        for sample in family.samples:
            if "line" not in sample.labels:
                sys.exit(f"{sample.name}: no line label")
            if family.type != "histogram":
                continue
            labels = {k: v for k, v in sample.labels.items() if k != "le"}
            key = tuple(sorted(labels.items()))
            if sample.name.endswith("_bucket"):
                series[key].setdefault("buckets", []).append(
                    (float(sample.labels["le"]), sample.value))
            elif sample.name.endswith("_count"):
                series[key]["count"] = sample.value
        for key, s in series.items():
            buckets = sorted(s.get("buckets", []))
            if not buckets or buckets[-1][0] != float("inf"):
                sys.exit(f"{family.name}{dict(key)}: no +Inf bucket")
            if buckets[-1][1] != s.get("count"):
                sys.exit(f"{family.name}{dict(key)}: +Inf is not _count")
            if any(a[1] > b[1] for a, b in zip(buckets, buckets[1:])):
                sys.exit(f"{family.name}{dict(key)}: buckets fall")
    print(" ".join(f"{f.name}:{f.type}" for f in families))


main()
