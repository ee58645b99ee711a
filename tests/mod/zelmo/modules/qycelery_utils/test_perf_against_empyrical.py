"""Where a measure is defined as empyrical-reloaded defines it, the values agree to 1e-9.
The others differ by definition, as each test says."""
import empyrical
import numpy as np
import pytest

from perf_support import pairs

N = 750
ANNUAL = 250


@pytest.fixture(params=[1, 2, 3])
def run(request, calc):
    rng = np.random.default_rng(request.param)
    returns = rng.normal(0.0005, 0.012, N)
    bench = 0.6 * returns + rng.normal(0.0002, 0.008, N)
    days = [str(30000000 + i) for i in range(N + 1)]
    values = [1e6]
    closes = [3000.0]
    for r, b in zip(returns, bench):
        values.append(values[-1] * (1 + r))
        closes.append(closes[-1] * (1 + b))
    calc.date_list = days
    calc.market_price_list = list(zip(days, closes))
    calc.market_price_dict = dict(calc.market_price_list)
    ratios = [(d, (c - p) / p) for d, p, c in zip(days[1:], closes, closes[1:])]
    calc.market_ratio_list = ratios
    calc.market_ratio_dict = dict(ratios)
    # One year is the run's own number of returns, as empyrical annualises.
    calc.calendarDays = N
    r = np.array([(b - a) / a for a, b in zip(values, values[1:])])
    b = np.array([x for _, x in ratios])
    return calc, pairs(values, days), r, b


def value(answer):
    ok, v = answer
    assert ok is True, v
    return v


def close(a, b):
    assert a == pytest.approx(b, rel=1e-9, abs=1e-15)


def test_annual_return(run):
    calc, values, r, b = run
    close(value(calc.calculateAnnualizedReturns(values)),
          empyrical.annual_return(r, annualization=ANNUAL * 1.0))
    close(value(calc.calculateBenchAnnuaReturns(values)),
          empyrical.annual_return(b, annualization=ANNUAL * 1.0))


def test_volatility(run):
    calc, values, r, b = run
    close(value(calc.calculateVolatility(values)), empyrical.annual_volatility(r, annualization=ANNUAL))
    close(value(calc.calculateBenchmarkVolatility(values)),
          empyrical.annual_volatility(b, annualization=ANNUAL))


def test_max_drawdown(run):
    calc, values, r, b = run
    close(value(calc.calculateMaxDrawdown(values)), -empyrical.max_drawdown(r))


def test_beta(run):
    calc, values, r, b = run
    close(value(calc.calculateBeta(values)), empyrical.beta(r, b))


def test_tracking_error(run):
    """The annual volatility of the daily excess returns, with the population deviation (n)
    where empyrical's volatility takes the sample deviation (n - 1)."""
    calc, values, r, b = run
    ours = value(calc.calculateTrackingError(values))
    theirs = empyrical.annual_volatility(r - b, annualization=ANNUAL)
    close(ours, theirs * np.sqrt((N - 1) / N))


def test_downside_risk(run):
    """empyrical's downside risk takes shortfalls below a required return; with the
    benchmark's daily ratios as that return the definitions meet."""
    calc, values, r, b = run
    close(value(calc.calculateDownsideRisk(values)),
          empyrical.downside_risk(r, required_return=b, annualization=ANNUAL))


def test_sharpe(run):
    """Sharpe here is (annual return - yearly risk-free rate) / annual volatility; empyrical
    takes the mean daily excess return. They meet through the parts above."""
    calc, values, r, b = run
    annual = empyrical.annual_return(r, annualization=ANNUAL * 1.0)
    vol = empyrical.annual_volatility(r, annualization=ANNUAL)
    close(value(calc.calculateSharpeRatio(values)), (annual - 0.0325) / vol)


def test_sortino(run):
    """Sortino here sets the annual excess return against the downside risk below the
    benchmark; empyrical against the mean daily return."""
    calc, values, r, b = run
    annual = empyrical.annual_return(r, annualization=ANNUAL * 1.0)
    down = empyrical.downside_risk(r, required_return=b, annualization=ANNUAL)
    close(value(calc.calculateSortino(values)), (annual - 0.0325) / down)


def test_alpha(run):
    """Alpha here is the CAPM excess of annual returns; empyrical annualises mean daily
    alpha. They share the beta."""
    calc, values, r, b = run
    beta = empyrical.beta(r, b)
    ra = empyrical.annual_return(r, annualization=ANNUAL * 1.0)
    rb = empyrical.annual_return(b, annualization=ANNUAL * 1.0)
    close(value(calc.calculateAlpha(values)), ra - (0.0325 + (rb - 0.0325) * beta))


def test_information_ratio(run):
    """The information ratio here annualises mean and population deviation of the daily
    excess returns; empyrical's excess Sharpe is the unannualised mean over the sample
    deviation."""
    calc, values, r, b = run
    excess_sharpe = empyrical.excess_sharpe(r, b)
    close(value(calc.calculateInformationRatio(values)),
          excess_sharpe * np.sqrt(N / (N - 1)) * np.sqrt(ANNUAL))


def test_calmar(run):
    calc, values, r, b = run
    close(value(calc.calculateCalmarRatio(values)),
          empyrical.calmar_ratio(r, annualization=ANNUAL * 1.0))



@pytest.mark.parametrize("n", [2, 9, 129, 1000, 5000, 8192, 8193, 20000])
def test_dispersions_equal_numpys_to_the_last_bit(calc, n):
    """Sums of squares and products, taken block by block without arrays (the GIL released
    from 4,096 values), add in numpy's order: 0.0, then each block of 8,192 values."""
    rng = np.random.default_rng(n)
    days = [str(30000000 + i) for i in range(n + 1)]
    closes = (3000.0 * np.cumprod(np.r_[1.0, 1 + rng.normal(0, 0.01, n)])).tolist()
    values = (1e6 * np.cumprod(np.r_[1.0, 1 + rng.normal(0, 0.012, n)])).tolist()
    calc.date_list = days
    calc.market_price_list = list(zip(days, closes))
    calc.market_price_dict = dict(calc.market_price_list)
    ratios = [(d, (c - p) * 1.0 / p) for d, p, c in zip(days[1:], closes, closes[1:])]
    calc.market_ratio_list = ratios
    calc.market_ratio_dict = dict(ratios)
    calc.calendarDays = n
    run = pairs(values, days)
    answers = (value(calc.calculateTrackingError(run)), value(calc.calculateInformationRatio(run)),
               value(calc.calculateBeta(run)), value(calc.calculateAverageYield(run)),
               value(calc.calculateStandard(run)))
    r = np.array([(b - a) * 1.0 / a for a, b in zip(values, values[1:])])
    b = np.array([x for _, x in ratios])
    e = r - b
    sd = np.std(e) * 15.811388300841896
    # Beta's covariance as a sum of products (numpy's cov goes through the BLAS instead).
    beta = np.sum((b - np.mean(b)) * (r - np.mean(r))) * (1.0 / (n - 1)) / np.var(b, ddof=1)
    assert answers == (sd, np.mean(e) * 250 / sd, beta, np.mean(r), np.std(e))
    assert answers[2] == pytest.approx(np.cov(b, r)[0][1] / np.var(b, ddof=1), rel=1e-9)
