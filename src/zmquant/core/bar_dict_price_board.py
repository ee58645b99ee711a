"""Price board over the bars of the current step (stand-in base class)."""
from zmquant.environment import Environment


class BarDictPriceBoard(object):
    def __init__(self):
        self._env = Environment.get_instance()

    @property
    def _bar_dict(self):
        # The bar map of the current step, as the environment holds it now.
        return self._env.bar_dict
