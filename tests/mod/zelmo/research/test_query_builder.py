import datetime
import decimal

import pytest

from corvane.mod.zelmo.research.normal_query import query_builder as qb
from corvane.mod.zelmo.research.normal_query.query_builder import StrModel, StrModelAttr, StrQuery

TABLES = [
    "bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast",
    "operating", "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq",
    "growth_sq", "asharevalue", "ashareoperate", "asharedebt", "ashareprofit",
]
v = qb.valuation


def test_tables_and_star_import():
    assert qb.__all__ == TABLES
    for name in TABLES:
        table = getattr(qb, name)
        assert type(table) is StrModel and table.name == name and str(table) == name
    ns = {}
    exec("from corvane.mod.zelmo.research.normal_query.query_builder import *", ns)
    assert set(ns) - {"__builtins__"} == set(TABLES)


@pytest.mark.parametrize(
    "expr, text",
    [
        (lambda: str(v.c1), "valuation.c1"),
        (lambda: v.c1 == 1, "valuation.c1==1"),
        (lambda: v.c1 != 2.5, "valuation.c1!=2.5"),
        (lambda: v.c1 < 1e-05, "valuation.c1<1e-05"),
        (lambda: v.c1 > 0, "valuation.c1>0"),
        (lambda: v.c1 <= 1 + 2j, "valuation.c1<=(1+2j)"),
        (lambda: v.c1 >= decimal.Decimal("1.50"), "valuation.c1>=1.50"),
        (lambda: 10 < v.c1, "valuation.c1>10"),  # reflected
        (lambda: 1 < v.c1 < 5, "valuation.c1<5"),  # chained: the last condition
        (lambda: v.c1 == v.c2, "valuation.c1=='valuation.c2'"),
        (lambda: v.c1 == None, "valuation.c1==None"),  # noqa: E711
        (lambda: v.c1 == True, "valuation.c1==True"),  # noqa: E712
        (lambda: v.c1.is_(None), "valuation.c1.is_(None)"),
        (lambda: v.c1.in_([1, 2]), "valuation.c1.in_([1, 2])"),
        (lambda: v.c1.in_(("a", "b")), "valuation.c1.in_(['a', 'b'])"),
        (lambda: v.c1.in_({"k": 1}), "valuation.c1.in_(['k'])"),
        (lambda: v.c1.in_(b"ab"), "valuation.c1.in_([97, 98])"),
        (lambda: v.c1.in_(range(0)), "valuation.c1.in_([])"),
        (lambda: v.c1.in_(x for x in [1]), "valuation.c1.in_([1])"),
        (lambda: v.c1.any_([[1, [2, "a"]]]), "valuation.c1.any_([[1, [2, 'a']]])"),
        (lambda: v.c1.all_(["it's"]), "valuation.c1.all_([\"it's\"])"),
        (lambda: v.c1.label("x"), "valuation.c1.label('x')"),
        (lambda: v.c1 == datetime.date(2020, 1, 2), "valuation.c1=='2020-01-02'"),
        (lambda: v.c1.asc(), "valuation.c1.asc()"),
        (lambda: v.c1.desc(), "valuation.c1.desc()"),
    ],
)
def test_column_texts(expr, text):
    assert expr() == text


@pytest.mark.parametrize(
    "value, text",
    [
        # a text value can never end its literal
        ("it's", r"valuation.c1=='it\'s'"),
        ("a\\", r"valuation.c1=='a\\'"),
        ("x' or 1 or '", r"valuation.c1=='x\' or 1 or \''"),
    ],
)
def test_text_values_are_escaped(value, text):
    assert (v.c1 == value) == text


def test_encode():
    col = StrModelAttr("t", "k")
    assert col._encode("a") == "'a'" and col._encode("a", 0) == "a"
    assert col._encode(None) is None and col._encode(3) == 3
    assert col._encode((1, "a"), top=1) == [1, "a"]
    assert col._encode(datetime.date(2020, 1, 2), 0) == "2020-01-02"


def test_name_is_a_field_and_columns_are_unhashable():
    assert v.name == "valuation"
    assert str(StrModelAttr("valuation", "name")) == "valuation.name"
    with pytest.raises(TypeError):
        hash(v.c1)


def test_table_without_name_has_no_columns():
    with pytest.raises(AttributeError):
        StrModel.__new__(StrModel).c1


def test_query_text():
    q = (
        StrQuery(v.c1, v.c2)
        .filter(v.c1 > 0)
        .filter(v.c2.in_([1, 2]))
        .order_by(v.c1.desc(), v.c2.asc())
        .offset(40)
        .limit(20)
    )
    assert str(q) == (
        "query(valuation.c1, valuation.c2).filter(valuation.c1>0, valuation.c2.in_([1, 2]))"
        ".order_by(valuation.c1.desc(),valuation.c2.asc()).limit(20).offset(40)"
    )
    assert str(q) == str(q)  # rendering changes nothing


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: StrQuery(), "query().filter()"),
        (lambda: StrQuery(v, "x").order_by(), "query(valuation, x).filter().order_by()"),
        (lambda: StrQuery().limit(0), "query().filter().limit(0)"),
        (lambda: StrQuery().offset(5), "query().filter().offset(5)"),
        (lambda: StrQuery().limit(5).limit(None), "query().filter()"),
        (lambda: StrQuery().limit((7,)), "query().filter().limit(7)"),
        (lambda: StrQuery().order_by("a").offset(limit=3), "query().filter().order_by(a).offset(3)"),
    ],
)
def test_query_shapes(build, text):
    assert str(build()) == text


@pytest.mark.parametrize(
    "build, error",
    [
        (lambda: StrQuery().filter(v.c1), TypeError),
        (lambda: StrQuery().order_by(v.c1), TypeError),
        (lambda: StrQuery().limit(()), TypeError),
        (lambda: StrQuery().limit((1, 2)), TypeError),
    ],
)
def test_render_failures(build, error):
    with pytest.raises(error):
        str(build())


def test_fields_of_a_query():
    q = StrQuery(v.c1, "x")
    assert q.fields[1] == "x" and q.filters == [] and (q._order, q._limit, q._offset) == (None, None, None)
    assert q.filter("a", "b") is q and q.filters == ["a", "b"]
    assert q.order_by("o") is q and q._order == ("o",)
