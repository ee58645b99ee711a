"""Helpers of the trading kit (stand-in)."""


class NameDict(dict):
    """A dict whose keys also read as attributes; a missing key is an AttributeError."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None
