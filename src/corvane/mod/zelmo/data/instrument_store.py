"""The instrument list of the local store (stand-in). "instruments.pk" is a pickle of a list
of dicts of plain values (text, numbers, None, bools); it is read with an unpickler that
refuses every class and function, so the file can never run code. Dates are "YYYY-MM-DD"
texts in the file and timestamps on the instrument objects."""
import io
import os
import pickle

import pandas as pd

DATE_FIELDS = ("listed_date", "de_listed_date", "maturity_date", "expiry_date")


class _PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("refusing %s.%s in an instrument file" % (module, name))


def load_records(path):
    with open(path, "rb") as f:
        records = _PlainUnpickler(io.BytesIO(f.read())).load()
    if not isinstance(records, list) or not all(isinstance(r, dict) for r in records):
        raise pickle.UnpicklingError("an instrument file holds a list of dicts")
    return records


def dump_records(path, records):
    """Writes `records` (dicts of plain values) through a temporary file and a rename."""
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "wb") as f:
        pickle.dump(list(records), f, protocol=4)
    os.replace(tmp, path)


class InstrumentStore(object):
    """The constructor touches no disk."""

    def __init__(self, path, name="stock", instrument_cls=None):
        self._path = path
        self._name = name
        self._cls = instrument_cls
        self._instruments = None

    def get_all_instruments(self):
        if self._instruments is None:
            cls = self._cls
            if cls is None:
                from corvane.mod.stock.model import Instrument as cls
            out = []
            for rec in load_records(self._path):
                rec = dict(rec)
                for f in DATE_FIELDS:
                    if isinstance(rec.get(f), str):
                        rec[f] = pd.Timestamp(rec[f])
                out.append(cls(rec))
            self._instruments = out
        return self._instruments
