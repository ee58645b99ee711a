"""Generic text forms over an object's public properties (stand-in)."""


def properties(inst):
    """The public properties of `inst` (any `property` object of its class) by name."""
    result = {}
    for cls in reversed(type(inst).__mro__):
        for name, value in vars(cls).items():
            if not name.startswith("_") and isinstance(value, property):
                result[name] = getattr(inst, name)
    return result


def property_repr(inst):
    return "%s(%s)" % (
        type(inst).__name__,
        ", ".join("%s: %r" % (k, v) for k, v in properties(inst).items()),
    )
