"""Compatibility shims of the platform (stand-in). pandas has no Panel any more: a "panel" is
one frame whose columns are (field, security) pairs for orient "minor", else (security,
field)."""
import pandas as pd


class pd_Panel(object):
    @staticmethod
    def from_dict(data, orient="items"):
        if not data:
            return pd.DataFrame()
        frame = pd.concat(data, axis=1)
        if orient == "minor":
            frame = frame.swaplevel(axis=1).sort_index(axis=1, level=0, sort_remaining=False)
        return frame
