"""Engine add-ons (mods) of a run (stand-in): the configured mods are loaded by name, started
with the environment and their section of the configuration, and torn down at the end in the
reverse order."""
import importlib

from zmquant.utils.logger import system_log

# Mods this engine knows by name: module and class.
KNOWN_MODS = {
    "analyser": ("corvane.mod.analyser.mod", "AnalyserMod"),
    "realtime": ("zmquant.mods.realtime", "RealtimeMod"),
    "stock_paper": ("zmquant.mods.stock_paper", "StockPaperMod"),
}


class ModHandler(object):
    def __init__(self):
        self._env = None
        self._mods = []

    def set_env(self, env):
        self._env = env

    def _load(self, name, mod_config):
        lib = getattr(mod_config, "lib", None)
        module_name, class_name = lib.split(":") if lib else KNOWN_MODS.get(name, (None, None))
        if module_name is None:
            return None
        try:
            module = importlib.import_module(module_name)
        except ImportError as e:
            system_log.warn("mod %s not available (%s): the run goes on without it" % (name, e))
            return None
        return getattr(module, class_name)()

    def start_up(self):
        for name, mod_config in vars(self._env.config.mod).items():
            if not getattr(mod_config, "enabled", False):
                continue
            mod = self._load(name, mod_config)
            if mod is None:
                continue
            mod.start_up(self._env, mod_config)
            self._env.mod_dict[name] = mod
            self._mods.append((name, mod))

    def tear_down(self, code, exception=None):
        """Tears the mods down, last started first; answers {mod name: what it returned}."""
        result = {}
        for name, mod in reversed(self._mods):
            result[name] = mod.tear_down(code, exception)
        self._mods = []
        return result
