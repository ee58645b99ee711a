"""Engine exception helpers (stand-in)."""


class ZMInvalidArgument(Exception):
    pass


def patch_user_exc(exc, force=False):
    """Marks `exc` as caused by the strategy's own input and returns it."""
    exc._zm_user_exc = True
    return exc


def is_user_exc(exc):
    return getattr(exc, "_zm_user_exc", False)


class ZMUserError(Exception):
    """An error of the strategy itself (its code, its symbols, its orders): the run stops
    with this message, which names the strategy line where the engine knows it."""


def decorate_api_exc(func):
    """The strategy API's error handling: an error raised inside an API function reaches the
    strategy marked as its own (so the run reports it as a strategy error)."""
    import functools

    @functools.wraps(func)
    def api(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as e:
            patch_user_exc(e)
            raise

    return api
