"""The engine's extension interfaces (stand-in)."""


class AbstractMod(object):
    """An engine add-on: `start_up` when the run starts, `tear_down` when it ends."""

    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, code, exception=None):
        pass
