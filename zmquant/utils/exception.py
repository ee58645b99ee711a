"""Engine exception helpers (stand-in)."""


class ZMInvalidArgument(Exception):
    pass


def patch_user_exc(exc, force=False):
    """Marks `exc` as caused by the strategy's own input and returns it."""
    exc._zm_user_exc = True
    return exc


def is_user_exc(exc):
    return getattr(exc, "_zm_user_exc", False)
