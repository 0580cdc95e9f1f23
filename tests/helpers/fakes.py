"""Recording stand-ins for the engine context, its scene objects and the model object.

Every call on them lands, in order, in one shared log of `Call`s; setters return the object, so
chains work as on the real objects. `update` and `delete` count as sends.
"""
from dataclasses import dataclass, field


@dataclass
class Call:
    obj: object
    name: str
    args: tuple
    kwargs: dict = field(default_factory=dict)


class FakeObject:
    """A scene object of the context (kind "Panel", "Text", "Image") or the model object."""

    def __init__(self, log, kind, label, made_with=()):
        self._log = log
        self.kind = kind
        self.label = label
        self.made_with = made_with

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self._log.append(Call(self, name, args, kwargs))
            return None if name in ("delete",) else self

        return method

    def __repr__(self):
        return f"<{self.kind} {self.label}>"

    # What was recorded on this object, as (name, args, kwargs) triples.
    def calls(self):
        return [(c.name, c.args, c.kwargs) for c in self._log if c.obj is self]


class FakeContext:
    """panel(), text(), image() and model() make recording objects; factory calls are logged too."""

    def __init__(self, log=None):
        self.log = [] if log is None else log
        self.count = 0

    def _make(self, kind, label, args, kwargs, factory):
        obj = FakeObject(self.log, kind, label, made_with=(args, kwargs))
        self.log.append(Call(self, factory, args, kwargs))
        return obj

    def panel(self, name, **kwargs):
        return self._make("Panel", name, (name,), kwargs, "panel")

    def text(self, *args):
        self.count += 1
        return self._make("Text", f"text{self.count}", args, {}, "text")

    def image(self, *args):
        self.count += 1
        return self._make("Image", f"image{self.count}", args, {}, "image")

    def model(self):
        return FakeObject(self.log, "Model", "model")

    # Views of the log.
    def factory_calls(self, name=None):
        return [c for c in self.log if c.obj is self and (name is None or c.name == name)]

    def sends(self):
        return [c for c in self.log if isinstance(c.obj, FakeObject) and c.name in ("update", "delete")]
