"""The independent half of the schema check: decodes the C++ side's
encodings with Debian's python3-protobuf (its pure-Python implementation),
from modules generated from the same .proto files, and compares every field.

Usage: schema_check.py MODULE_DIR SAMPLES_IN ENCODINGS_OUT
Each input line: {"type": full name, "label": ..., "hex": encoding, "fields": rendering}.
Each output line: {"label": ..., "hex": Python's own encoding of what it decoded}.
Exit status 1 with one line per difference.
"""
import json
import os
import struct
import sys

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"
sys.path.insert(0, sys.argv[1])

from google.protobuf.descriptor import FieldDescriptor as FD  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402

import common_pb2  # noqa: E402,F401
import control_pb2  # noqa: E402
import rendezvous_pb2  # noqa: E402
import video_pb2  # noqa: E402

MODULES = [common_pb2, rendezvous_pb2, control_pb2, video_pb2]


def message_class(full_name):
    short = full_name.split(".")[-1]
    for mod in MODULES:
        if short in mod.DESCRIPTOR.message_types_by_name:
            return getattr(mod, short)
    raise KeyError(full_name)


def value(field, v):
    t = field.type
    if t == FD.TYPE_MESSAGE:
        return render(v)
    if t == FD.TYPE_BOOL:
        return bool(v)
    if t == FD.TYPE_FLOAT:
        return "f32:%08x" % struct.unpack("<I", struct.pack("<f", v))[0]
    if t == FD.TYPE_BYTES:
        return "hex:" + v.hex()
    if t == FD.TYPE_STRING:
        return v
    return str(int(v))


def render(msg):
    out = {}
    for field, v in msg.ListFields():
        if field.label == FD.LABEL_REPEATED:
            out[field.name] = [value(field, x) for x in v]
        else:
            out[field.name] = value(field, v)
    return out


def differences(path, want, got):
    if isinstance(want, dict) and isinstance(got, dict):
        for k in sorted(set(want) | set(got)):
            if k not in got:
                yield "%s.%s: missing in Python's decoding" % (path, k)
            elif k not in want:
                yield "%s.%s: only in Python's decoding: %r" % (path, k, got[k])
            else:
                yield from differences(path + "." + k, want[k], got[k])
    elif isinstance(want, list) and isinstance(got, list) and len(want) == len(got):
        for i, (w, g) in enumerate(zip(want, got)):
            yield from differences("%s[%d]" % (path, i), w, g)
    elif want != got:
        yield "%s: C++ %r, Python %r" % (path, want, got)


def main():
    if api_implementation.Type() != "python":
        print("pure-Python protobuf implementation not in use")
        return 1
    problems = []
    count = 0
    with open(sys.argv[2], encoding="utf-8") as samples, open(sys.argv[3], "w", encoding="utf-8") as out:
        for line in samples:
            s = json.loads(line)
            count += 1
            msg = message_class(s["type"])()
            data = bytes.fromhex(s["hex"])
            msg.ParseFromString(data)
            problems.extend("%s: %s" % (s["label"], d) for d in differences("", s["fields"], render(msg)))
            again = msg.SerializeToString()
            if again != data:
                problems.append("%s: Python encodes %s, C++ encoded %s" % (s["label"], again.hex(), data.hex()))
            out.write(json.dumps({"label": s["label"], "hex": again.hex()}) + "\n")
    for p in problems:
        print(p)
    if count == 0:
        print("no samples")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
