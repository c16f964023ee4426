"""The cloud's semantic understanding, as a small table of keyword rules.

    sim/cloud/cloud.py SENTENCE...   prints the semantic result of each sentence,
                                     one JSON line each

The rules are in cloud_rules.json beside this file: the first rule one of whose
keywords the sentence contains gives the result; a sentence that matches no
rule gets the service type "unknown", as the real cloud answers a request it
has no service for.
"""

import copy
import json
import sys
from pathlib import Path

RULES = Path(__file__).resolve().parent / "cloud_rules.json"
UNKNOWN_SERVICE = "unknown"


def load_rules(path=RULES):
    with open(path, encoding="utf-8") as rules:
        return json.load(rules)["rules"]


def understand(sentence, rules):
    """The semantic result of the sentence, as a dict for the cloud's JSON."""
    text = sentence.strip()
    matched = {"serviceType": UNKNOWN_SERVICE}
    for rule in rules:
        if any(keyword in text for keyword in rule["keywords"]):
            matched = copy.deepcopy(rule["result"])
            break
    # The query after the service type, where the cloud puts it.
    return {"serviceType": matched.pop("serviceType"), "query": text, **matched}


def semantic_json(result):
    """On one line, as a scenario line carries it."""
    return json.dumps(result, ensure_ascii=False, separators=(",", ":"))


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: cloud.py SENTENCE...")
    rules = load_rules()
    for sentence in sys.argv[1:]:
        print(semantic_json(understand(sentence, rules)))
