import datetime
import re

import pytest
from sqlalchemy import Column, Integer, String, bindparam, literal_column
from sqlalchemy.exc import RemovedIn20Warning
from sqlalchemy.orm import Session, declarative_base

from corvane.mod.zelmo.utils.normalize import dt_replace_compile

# The labelled statement comes from Query.with_labels, which SQLAlchemy 1.4 marks for 2.0.
pytestmark = pytest.mark.filterwarnings("ignore", category=RemovedIn20Warning)

Base = declarative_base()


class Quote(Base):
    __tablename__ = "quote"
    id = Column(Integer, primary_key=True)
    trade_date = Column(String(8))
    code = Column(String(16))


SELECT = (
    "SELECT quote.id AS quote_id, quote.trade_date AS quote_trade_date, "
    "quote.code AS quote_code \nFROM quote"
)


@pytest.fixture
def query():
    return Session().query(Quote)


def where(sql):
    assert sql.startswith(SELECT + " \nWHERE ")
    return sql[len(SELECT + " \nWHERE "):]


def test_doc():
    assert dt_replace_compile.__doc__ == (
        "编译sqlachemy语句,替换其中的date为适配格式\n"
        "    query: sqlalchemy query对象\n"
        "    field: 需要检查date的字段, tuple对象('date')\n"
        "    str_mat: 替换的date格式\n"
        "    "
    )


def test_query_without_values(query):
    assert dt_replace_compile(query, "trade_date") == SELECT
    # A doubled percent sign of the compiled text becomes a single one.
    modulo = Session().query(Quote.id % literal_column("2"))
    assert dt_replace_compile(modulo, ()) == "SELECT quote.id % 2 AS anon_1 \nFROM quote"


@pytest.mark.parametrize(
    "fields, kwargs, expected",
    [
        ("trade_date", {}, "quote.trade_date >= '2021-01-04' AND quote.code = '20210104'"),
        ("trade_date", {"str_mat": "%Y%m%d"},
         "quote.trade_date >= '20210104' AND quote.code = '20210104'"),
        (("trade_date", "code"), {}, "quote.trade_date >= '2021-01-04' AND quote.code = '2021-01-04'"),
        ("", {"str_mat": "%d/%m/%Y"}, "quote.trade_date >= '04/01/2021' AND quote.code = '04/01/2021'"),
        ("code", {}, "quote.trade_date >= '20210104' AND quote.code = '2021-01-04'"),
    ],
)
def test_dates_rewritten_by_parameter_name(query, fields, kwargs, expected):
    q = query.filter(Quote.trade_date >= "20210104", Quote.code == "20210104")
    assert where(dt_replace_compile(query=q, fields=fields, **kwargs)) == expected


def test_non_string_values_stay_plain(query):
    q = query.filter(
        Quote.id == 7,
        Quote.trade_date == bindparam("trade_date_x", 20210104),
        Quote.code == bindparam("code_x", None),
    )
    assert where(dt_replace_compile(q, "trade_date")) == (
        "quote.id = 7 AND quote.trade_date = 20210104 AND quote.code = NULL"
    )


@pytest.mark.parametrize(
    "value, literal",
    [
        (datetime.date(2021, 1, 4), "'2021-01-04'"),
        (datetime.datetime(2021, 1, 4, 9, 30), "'2021-01-04 09:30:00'"),
        (datetime.time(9, 30), "'09:30:00'"),
    ],
)
def test_date_objects_are_quoted(query, value, literal):
    # a bare 2021-01-04 would be arithmetic to MySQL
    q = query.filter(Quote.trade_date == bindparam("trade_date_x", value))
    assert where(dt_replace_compile(q, "trade_date")) == "quote.trade_date = " + literal


def test_fields_only_checked_against_string_values(query):
    assert where(dt_replace_compile(query.filter(Quote.id == 1), 42)) == "quote.id = 1"
    with pytest.raises(TypeError):
        dt_replace_compile(query.filter(Quote.code == "a"), 42)


def test_unparseable_date_raises(query):
    with pytest.raises(ValueError):
        dt_replace_compile(query.filter(Quote.code == "000001.SZ"), "")


def test_not_a_query():
    with pytest.raises(AttributeError):
        dt_replace_compile(object(), "trade_date")


def read_mysql_literal(text):
    """Reads the single-quoted MySQL literal at the start of `text` the way the server does
    by default; returns its value and the rest of the text."""
    assert text[0] == "'"
    value, i = [], 1
    while True:
        c = text[i]
        if c == "\\":
            value.append(text[i + 1])
            i += 2
        elif c == "'" and text[i + 1 : i + 2] == "'":
            value.append("'")
            i += 2
        elif c == "'":
            return "".join(value), text[i + 1 :]
        else:
            value.append(c)
            i += 1


@pytest.mark.parametrize(
    "value",
    [
        "O'Brien",
        "x' OR '1'='1",
        "a\\' OR 1=1 -- ",
        "ends with \\",
        "\\\\'",
        "100% sure",
    ],
)
def test_string_values_cannot_end_their_literal(query, value):
    sql = where(dt_replace_compile(query.filter(Quote.code == value, Quote.id == 3), "trade_date"))
    prefix = "quote.code = "
    assert sql.startswith(prefix)
    literal, rest = read_mysql_literal(sql[len(prefix):])
    assert literal == value
    assert rest == " AND quote.id = 3"


def test_quoted_value_text(query):
    sql = dt_replace_compile(query.filter(Quote.code == "O'Brien\\"), "trade_date")
    assert re.search(r"quote\.code = 'O''Brien\\\\'$", sql)
