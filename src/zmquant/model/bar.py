"""The engine's bar map (stand-in): the system's own, over the engine's data proxy."""
from corvane.mod.stock.bar import BarMap  # noqa: F401
