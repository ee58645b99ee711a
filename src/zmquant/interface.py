"""The engine's mod contract (stand-in)."""
import abc


class AbstractMod(metaclass=abc.ABCMeta):
    """An engine add-on: started with the environment and its configuration section, torn
    down with the run's exit code."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    @abc.abstractmethod
    def tear_down(self, code, exception=None):
        raise NotImplementedError
