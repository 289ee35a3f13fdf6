#!/usr/bin/python3
"""The consumer-count decoder held against Python's prometheus_client parser (the Debian package).

    oracle_test.py DECODE_COUNTS DATA_DIR

The fixtures, and bodies generated from a fixed seed with every feature of the format (escapes,
labels in any order, blanks, trailing commas, timestamps, float spellings, NaN and infinities, other
families, comments), must read the same through both: the kept samples in order, their counts, the node,
and whether a type problem is reported. Mutated bodies (bytes inserted, dropped or replaced) check the
decoder is never the laxer one: a body the library refuses, the decoder refuses too; a body the decoder
takes, the library reads the same. The library is laxer in places (a last line without its line feed,
unknown escapes, extra tokens, any float spelling Python takes); there only the decoder refuses.
"""

import math
import os
import random
import subprocess
import sys
import tempfile

from prometheus_client.parser import text_string_to_metric_families

CONSUMERS = "rabbitmq_detailed_queue_consumers"
IDENTITY = "rabbitmq_identity_info"
GENERATED = 400
MUTATED = 3000
UNJUDGED = "unjudged"


def lower_ascii(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def count_of(value):
    if math.isfinite(value) and value >= 0 and value == int(value) and value < 2**63:
        return int(value)
    return None


def library_reading(body, name_filter):
    """What the library reads, as the decoder would report it; None when the library refuses the body,
    UNJUDGED when it cannot take the bytes at all (not UTF-8 throughout, where the decoder takes any
    bytes in a comment or HELP text)."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return UNJUDGED
    try:
        families = list(text_string_to_metric_families(text))
    except Exception:  # the library signals a bad body with whatever its parsing raises
        return None
    queues, node, type_problem = [], None, False
    for family in families:
        for sample in family.samples:
            labels = sample.labels
            if sample.name == CONSUMERS:
                if "vhost" not in labels or "queue" not in labels:
                    type_problem = True
                elif lower_ascii(name_filter) in lower_ascii(labels["queue"]):
                    count = count_of(sample.value)
                    type_problem |= count is None
                    queues.append((labels["vhost"], labels["queue"], count))
            elif sample.name == IDENTITY:
                if "rabbitmq_node" not in labels:
                    type_problem = True
                elif node is None:
                    node = labels["rabbitmq_node"]
                elif node != labels["rabbitmq_node"]:
                    type_problem = True
    return queues, node, type_problem


def decoder_reading(tool, body, name_filter):
    """What the decoder reads; None when it refuses the body, with its message."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(body)
        f.flush()
        out = subprocess.run([tool, f.name, name_filter], check=True, capture_output=True, timeout=30).stdout
    lines = out.decode("utf-8").splitlines()
    if lines[0].startswith("error "):
        return None, lines[0]
    unhex = lambda h: bytes.fromhex(h[1:]).decode("utf-8")
    node = None if lines[1] == "node -" else unhex(lines[1].split(" ", 1)[1])
    queues = []
    for line in lines[2:]:
        _, vhost, queue, count = line.split(" ")
        queues.append((unhex(vhost), unhex(queue), None if count == "?" else int(count)))
    return (queues, node, lines[0].startswith("type ")), lines[0]


# ---- generated bodies

LABEL_TEXT = ["a", "Z", "0", " ", "\t", '"', "\\", "\n", "{", "}", ",", "=", "#", "é", "中", "😀", "shared", "SHARED"]
ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n"}


def label_value(rng):
    return "".join(rng.choice(LABEL_TEXT) for _ in range(rng.randrange(0, 6)))


def escaped(text):
    return "".join(ESCAPES.get(c, c) for c in text)


def blanks(rng, least=0):
    return "".join(rng.choice(" \t") for _ in range(rng.randrange(least, least + 2)))


def value_text(rng):
    n = rng.randrange(0, 6)
    return rng.choice([str(n), f"{n}.0", f"{n}e0", f"{n * 10}e-1", f"+{n}", f"0{n}.", "NaN", "+Inf", "-Inf",
                       "-1", "0.5", "2.5e1", "-0", "1e-3"])


def sample_line(rng, name, labels):
    items = list(labels.items())
    rng.shuffle(items)
    text = name + blanks(rng)
    if items or rng.random() < 0.3:
        parts = [f'{blanks(rng)}{k}{blanks(rng)}={blanks(rng)}"{escaped(v)}"{blanks(rng)}' for k, v in items]
        text += "{" + ",".join(parts) + ("," if parts and rng.random() < 0.3 else "") + blanks(rng) + "}"
        text += blanks(rng)
    else:
        text += blanks(rng, 1)
    text += value_text(rng)
    if rng.random() < 0.3:
        text += blanks(rng, 1) + str(rng.randrange(-10, 1700000000000))
    return blanks(rng) + text + blanks(rng) + "\n"


def generated_body(rng):
    lines = []
    for _ in range(rng.randrange(0, 14)):
        kind = rng.randrange(10)
        if kind < 4:
            labels = {"vhost": label_value(rng), "queue": label_value(rng)}
            if rng.random() < 0.1:
                del labels[rng.choice(["vhost", "queue"])]
            if rng.random() < 0.3:
                labels["other"] = label_value(rng)
            lines.append(sample_line(rng, CONSUMERS, labels))
        elif kind == 4:
            labels = {"rabbitmq_node": rng.choice(["rabbit@a", "rabbit@b", label_value(rng)]), "rabbitmq_cluster": "c"}
            if rng.random() < 0.1:
                del labels["rabbitmq_node"]
            lines.append(sample_line(rng, IDENTITY, labels))
        elif kind == 5:
            name = rng.choice([CONSUMERS + "_total", CONSUMERS + "x", "rabbitmq_identity", "other:metric", "_x"])
            lines.append(sample_line(rng, name, {"queue": label_value(rng), "le": "+Inf"}))
        elif kind == 6:
            name = rng.choice([CONSUMERS, IDENTITY, "other"])
            lines.append(f"# TYPE {name} {rng.choice(['gauge', 'untyped'])}\n")
        elif kind == 7:
            name = rng.choice([CONSUMERS, IDENTITY, "other"])
            lines.append(f"# HELP {name} {escaped(label_value(rng)).replace(chr(34), 'q')}\n")
        elif kind == 8:
            lines.append("#" + rng.choice(["", " ", " a comment", " {x} 1"]) + "\n")
        else:
            lines.append(blanks(rng) + "\n")
    return "".join(lines).encode("utf-8")


MUTATION_BYTES = b' \t\n"\\{},=#.e+-0123456789xAZ_:'


def mutated(rng, body):
    data = bytearray(body)
    for _ in range(rng.randrange(1, 4)):
        at = rng.randrange(len(data) + 1)
        what = rng.randrange(3)
        if what == 0 or not data:
            data[at:at] = bytes([rng.choice(MUTATION_BYTES)])
        elif what == 1 and at < len(data):
            del data[at]
        elif at < len(data):
            data[at] = rng.choice(MUTATION_BYTES)
    return bytes(data)


def main():
    tool, data_dir = sys.argv[1], sys.argv[2]
    failures = []

    # both: the two must read it; agree: both read it or both refuse it; else the decoder may be stricter.
    def compare(what, body, name_filter, verdicts):
        ours, line = decoder_reading(tool, body, name_filter)
        theirs = library_reading(body, name_filter)
        if theirs is UNJUDGED and verdicts == "stricter":
            return ours is not None
        if (verdicts == "both" and (ours is None or theirs is None)) or (
                verdicts == "agree" and (ours is None) != (theirs is None)):
            failures.append(f"{what}: decoder: {line}; library read it: {theirs is not None}")
        elif theirs is None and ours is not None:
            failures.append(f"{what}: the library refuses it, the decoder reads {ours}")
        elif ours is not None and ours != theirs:
            failures.append(f"{what}: decoder {ours}\n    library {theirs}")
        return ours is not None

    fixtures = sorted(f for f in os.listdir(data_dir) if f.endswith(".prom"))
    for name in fixtures:
        with open(os.path.join(data_dir, name), "rb") as f:
            body = f.read()
        for name_filter in ["", "ecallmgr_fs_conferences_shared", "ROOM"]:
            compare(f"{name} filtered by {name_filter!r}", body, name_filter, "agree")

    rng = random.Random(20270105)
    bodies = [generated_body(rng) for _ in range(GENERATED)]
    for i, body in enumerate(bodies):
        compare(f"generated body {i} {body!r}", body, rng.choice(["", "shared", "a"]), "both")
    taken = 0
    for i in range(MUTATED):
        body = mutated(rng, rng.choice(bodies))
        taken += compare(f"mutated body {i} {body!r}", body, "", "stricter")

    for failure in failures[:20]:
        print("FAIL", failure)
    print(f"oracle: {len(fixtures)} fixtures, {GENERATED} generated bodies, {MUTATED} mutated ones "
          f"({taken} read by the decoder): {len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
