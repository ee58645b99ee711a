"""Argument checks of the strategy API (stand-in)."""
from zmquant.environment import Environment
from zmquant.utils.exception import ZMInvalidArgument, patch_user_exc


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        env = Environment.get_instance()
        known = isinstance(value, str) and env.data_proxy.instruments(value) is not None
        if not known:
            raise patch_user_exc(ZMInvalidArgument(
                "function {}: invalid {} argument, expect a valid instrument/order_book_id, "
                "got {!r}".format(func_name, self._arg_name, value)))
        return self


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
