import pytest

from corvane.mod.stock.decider import commission, slippage, tax

BASES = [
    (commission.BaseCommission, "get_commission", ("trade",)),
    (slippage.BaseSlippage, "get_trade_price", ("order", 10.0)),
    (tax.BaseTax, "get_tax", ("trade",)),
]


@pytest.mark.parametrize("base, op, args", BASES)
def test_abstract_base_cannot_be_made(base, op, args):
    assert base.__abstractmethods__ == frozenset([op])
    assert base.__bases__ == (object,)
    with pytest.raises(TypeError, match="abstract"):
        base()


@pytest.mark.parametrize("base, op, args", BASES)
def test_base_operation_raises_not_implemented(base, op, args):
    # Reached only through a subclass that calls it explicitly.
    sub = type("Sub", (base,), {op: lambda self, *a: getattr(base, op)(self, *a)})
    with pytest.raises(NotImplementedError) as info:
        getattr(sub(), op)(*args)
    assert info.value.args == ()
    with pytest.raises(TypeError):
        getattr(sub(), op)(*args, "extra")


def test_a_subclass_without_the_operation_stays_abstract():
    with pytest.raises(TypeError):
        type("Half", (tax.BaseTax,), {})()


@pytest.mark.parametrize("module, base, models", [
    (commission, "BaseCommission", ["StockCommission", "FutureCommission", "OptionCommission"]),
    (slippage, "BaseSlippage", ["PriceSlippage", "PriceRatioSlippage", "FixedSlippage",
                                "StockPriceSlippage", "FuturePriceSlippage",
                                "OptionPriceSlippage"]),
    (tax, "BaseTax", ["StockTax", "FutureTax", "OptionTax"]),
])
def test_every_model_derives_directly_from_its_base(module, base, models):
    for name in models:
        cls = getattr(module, name)
        assert cls.__bases__ == (getattr(module, base),)
        assert cls.__module__ == module.__name__
        assert cls.__doc__ is None


@pytest.mark.parametrize("module, name, needed", [
    ("commission", "SIDE", "zmquant.const"),
    ("commission", "PerTrade", "corvane.mod.stock.model"),
    ("slippage", "patch_user_exc", "zmquant.utils.exception"),
    ("tax", "Environment", "zmquant.environment"),
])
def test_a_missing_import_fails_the_load_as_an_import_error(run_python, module, name, needed):
    proc = run_python("""
        import importlib, sys
        mod = importlib.import_module(%r)
        delattr(mod, %r)
        try:
            importlib.import_module("corvane.mod.stock.decider.%s")
        except ImportError as exc:
            print(type(exc).__name__, exc.name)
    """ % (needed, name, module))
    assert proc.stdout.split() == ["ImportError", needed]
