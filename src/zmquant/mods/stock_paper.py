"""Paper trading of stocks (stand-in): an environment that a run did not set up itself (a
paper account reader's, say) gets the run's data, accounts, portfolio and simulation broker."""
from zmquant.interface import AbstractMod


class StockPaperMod(AbstractMod):
    def start_up(self, env, mod_config):
        if env.broker is None:
            from zmquant.main import set_up_trading

            set_up_trading(env)

    def tear_down(self, code, exception=None):
        return None
