"""Build-time generator: one .proto file -> one C++ source for its `_wire` module.

protoc writes the file's FileDescriptorProto; json_name is dropped so the bytes equal
what protoc's Python generator embeds. The C++ source only embeds those bytes and hands
them to the shared builder in welkor/core/wire/schema.hpp (Python C API only, no binding library).
"""
import argparse
import os
import sys
import tempfile

from google.protobuf import descriptor_pb2
from grpc_tools import protoc


def well_known_include():
    import grpc_tools
    return os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")


def descriptor_bytes(proto, include):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.bin")
        rc = protoc.main(["protoc", f"-I{include}", f"-I{well_known_include()}",
                          f"--descriptor_set_out={out}", proto])
        if rc != 0:
            sys.exit(f"protoc failed on {proto}")
        with open(out, "rb") as f:
            fset = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    (fdp,) = fset.file

    def strip(msg):
        for field in msg.field:
            field.ClearField("json_name")
        for nested in msg.nested_type:
            strip(nested)

    for msg in fdp.message_type:
        strip(msg)
    return fdp.SerializeToString()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--include", required=True, help="import root of the .proto files")
    ap.add_argument("--proto", required=True, help="path relative to the import root")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    data = descriptor_bytes(args.proto, args.include)
    stem = os.path.splitext(os.path.basename(args.proto))[0]
    body = ",".join(str(b) for b in data)
    src = (
        f"// Generated from {args.proto}; do not edit.\n"
        '#include "welkor/core/wire/schema.hpp"\n'
        f"static const unsigned char kFile[] = {{{body}}};\n"
        f"WELKOR_SCHEMA_MODULE({stem}_wire, kFile)\n"
    )
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write(src)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
