"""Builds one envelope by hand, encodes it and decodes it again."""
from welkor.proto import opcode_wire, types_wire, wobj_wire

env = wobj_wire.Wobj(id=1, type="Dial", name="Dial_demo")
env.transformation["position"].CopyFrom(types_wire.Vec4(x=1, y=2, z=3))
env.dial.max_value = 100
env.dial.current_value = 42.5
env.panel_id.value = 7
env.opcode = opcode_wire.DEFAULT

data = env.SerializeToString()
print(f"envelope: {len(data)} bytes")
print(data.hex(" "))
back = wobj_wire.Wobj.FromString(data)
print(back)
print("content member:", back.WhichOneof("data"))
