// The performance calculator: its fields, the registry of measures with their display names
// and descriptions, and the class with every operation in its declared order.
#include "parts.hpp"

namespace py = pybind11;

namespace pm {
namespace {

// A registry entry: the key callers use, the display name that getMeasureNameDict returns, the
// description that getMeasureDescription returns, and the name of the class method that init binds
// into measure_function. Keys must be unique, since measure() returns the first match.
struct Measure {
    const char *key, *name, *description, *method;
};

// Registry order: the full set of measures and their default order.
const Measure registry[] = {
    {"standard", "标准差", "标准差", "calculateStandard"},
    {"win_rate", "胜率", "胜率", "calculateWinRate"},
    {"benchmark_win_rate", "相对基准胜率", "单日收益率大于单日基准收益率的天数/总天数",
     "calculateBenchmarkWinRate"},
    {"annual_yield", "年化收益率", "年化收益率", "calculateAnnualizedReturns"},
    {"max_drawdown", "历史最大回撤", "最大回撤", "calculateMaxDrawdown"},
    {"alpha", "阿尔法",
     "非系统性风险alpha,是投资者获得与市场波动无关的回报，一般用来度量投资者的投资技艺,alpha="
     "策略年化收益率-策略无风险收益-beta*(基准年化收益率-策略无风险收益)",
     "calculateAlpha"},
    {"win_loss_ratio", "盈亏比", "盈亏比", "calculateAssetWinLossRatio"},
    {"beta", "贝塔",
     "表示投资的系统性风险，反映了策略对大盘变化的敏感性,beta= "
     "策略每日收益与基准每日收益的协方差/基准每日收益的方差",
     "calculateBeta"},
    {"sharpe_ratio", "夏普比率",
     "夏普比率。表示每承受一单位总风险，会产生多少的超额报酬，可以同时对策略的收益与风险进行综合考"
     "虑.(策略年化收益率-策略无风险收益)/策略收益波动率",
     "calculateSharpeRatio"},
    {"information_ratio", "信息比率",
     "信息率，用以衡量每单位的非系统风险（主动风险）可得到的超额报酬（主动报酬），简言之，就是策略"
     "的选股能力, IR=(策略每日收益 − 基准每日收益)的年化均值 / (策略每日收益 − "
     "基准每日收益)的年化标准差",
     "calculateInformationRatio"},
    {"volatility", "策略收益波动率",
     "策略收益波动率=sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1))",
     "calculateVolatility"},
    {"benchmark_volatility", "基准收益波动率", "基准收益波动率", "calculateBenchmarkVolatility"},
    {"max_volatility", "区间波动率", "区间波动率，(最大总资产-最小总资产)/最小总资产",
     "calculateMaxVolatility"},
    {"trade_times", "交易次数", "交易次数", "calculateTradeTimes"},
    {"win_times", "盈利次数", "盈利次数", "calculateWinTimes"},
    {"loss_times", "亏损次数", "亏损次数", "calculateLossTimes"},
    {"average_loss_yield", "平均亏损率", "平均亏损率=总亏损率/亏损次数",
     "calculateAverageLossYield"},
    {"average_win_yield", "平均盈利率", "平均盈利率=总盈利率/盈利次数", "calculateAverageWinYield"},
    {"average_win_loss_ratio", "平均盈亏比", "平均盈亏比=平均盈利率/平均亏损率",
     "calculateAverageWinLossRatio"},
    {"top5Win_ratio", "前5%收益占比",
     "前5%收益占比, 收益>0且最高的前5%收益和占所有收益>0的收益比例",
     "calculateTopPercentIncomeRatio"},
    {"beta+", "贝塔+", "回测期间，大盘涨的日期，策略的beta值，表示大盘上行时策略与大盘的关系",
     "calculateDualBeta"},
    {"beta-", "贝塔-", "回测期间，大盘跌的日期，策略的beta值，表示大盘下行时策略与大盘的关系",
     "calculateDualBeta"},
    {"alpha+", "阿尔法+", "回测期间，大盘涨的日期，策略的alpha值", "calculateDualAlpha"},
    {"alpha-", "阿尔法-", "回测期间，大盘跌的日期，策略的alpha值", "calculateDualAlpha"},
    {"treynor_ratio", "特雷诺比率",
     "含有系统风险的考虑, T = [策略年化收益率 − 策略无风险收益] / beta", "calculateTreynorRatio"},
    {"kelly_score", "科里值",
     "一是赢的次数更多，二是每次赢都比输的时候多很多， 公式为: f = p – q/b 其中 p=胜率, q = 败率 = "
     "1–p, b = 平均获利 / 平均损失",
     "calculateKellyScore"},
    {"calmar_ratio", "卡马比率",
     "Calmar比率描述的是收益和最大回撤之间的关系。计算方式为年化收益率与历史最大回撤之间的比率",
     "calculateCalmarRatio"},
    {"benchmark_annual_yield", "沪深300基准年收益率", "沪深300基准年收益率",
     "calculateBenchAnnuaReturns"},
    {"benchmark_yield", "基准(hs300)收益率", "基准(hs300)收益率", "calculateBenchYield"},
    {"yield", "策略收益率", "策略收益率", "calculateYield"},
    {"tracking_error", "跟踪误差", "跟踪误差", "calculateTrackingError"},
    {"downside_risk", "策略收益下行波动率", "策略收益下行波动率", "calculateDownsideRisk"},
    {"sortino", "索提诺比率", "索提诺比率", "calculateSortino"},
    {"average_yield", "平均收益率", "平均收益率", "calculateAverageYield"},
    {"average_extra_yield", "平均超额收益率", "收益率相对于基准的超额收益率的均值",
     "calculateAverage_Extra_Yield"},
    {"exceed_annual_yield", "超额年化收益率", "超额年化收益率", "calcExceedAnnualYield"},
    {"stock_score", "股票评分标准",
     "股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤", "calculateStockScore"},
    {"futures_score", "期货评分标准", "期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤",
     "calculateFuturesScore"},
};

// clang-format off
const char *const function_order[] = {
    "standard", "alpha", "alpha+", "alpha-", "beta", "beta+", "beta-", "volatility",
    "benchmark_volatility", "max_volatility", "treynor_ratio", "kelly_score",
    "information_ratio", "sharpe_ratio", "annual_yield", "benchmark_yield", "yield",
    "win_rate", "benchmark_win_rate", "average_loss_yield", "average_win_yield",
    "average_win_loss_ratio", "win_times", "loss_times", "trade_times", "max_drawdown",
    "win_loss_ratio", "calmar_ratio", "top5Win_ratio", "benchmark_annual_yield",
    "tracking_error", "downside_risk", "sortino", "average_yield", "average_extra_yield",
    "exceed_annual_yield", "stock_score", "futures_score"};
// clang-format on

// clang-format off
const char *const name_order[] = {
    "standard", "yield", "annual_yield", "average_yield", "win_rate", "benchmark_win_rate",
    "average_loss_yield", "average_win_yield", "average_win_loss_ratio", "win_times",
    "loss_times", "trade_times", "max_drawdown", "win_loss_ratio", "volatility",
    "benchmark_volatility", "max_volatility", "beta", "beta+", "beta-", "alpha", "alpha+",
    "alpha-", "treynor_ratio", "kelly_score", "information_ratio", "sharpe_ratio",
    "calmar_ratio", "top5Win_ratio", "benchmark_annual_yield", "benchmark_yield", "sortino",
    "downside_risk", "tracking_error", "average_extra_yield", "exceed_annual_yield",
    "stock_score", "futures_score"};
// clang-format on

// clang-format off
const char *const description_order[] = {
    "standard", "yield", "annual_yield", "average_yield", "benchmark_yield",
    "benchmark_annual_yield", "win_rate", "benchmark_win_rate", "average_loss_yield",
    "average_win_yield", "average_win_loss_ratio", "win_times", "sortino", "downside_risk",
    "tracking_error", "loss_times", "trade_times", "max_drawdown", "win_loss_ratio",
    "volatility", "benchmark_volatility", "max_volatility", "beta", "beta+", "beta-",
    "alpha", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "information_ratio",
    "sharpe_ratio", "calmar_ratio", "top5Win_ratio", "average_extra_yield",
    "exceed_annual_yield", "stock_score", "futures_score"};
// clang-format on

const Measure &measure(const char *key) {
    // Linear search that compares key text, not pointers, so a key taken from any of the order
    // arrays matches the registry's own literal.
    for (const Measure &m : registry)
        if (std::string(m.key) == key)
            return m;
    // Reached only for a key missing from the registry. Every entry of function_order, name_order
    // and description_order must therefore appear in registry, or construction and the two dict
    // getters throw std::logic_error.
    throw std::logic_error(std::string("no measure ") + key);
}

// Builds a Python dict whose keys follow the given order array, not registry order, because Python
// dicts keep insertion order. pick chooses which text of each entry becomes the value. With
// name_order the result starts with standard, yield and annual_yield, each mapped to its display
// name.
template <typename Order, typename Pick> py::dict keyed(const Order &order, Pick pick) {
    py::dict out;
    for (const char *key : order)
        out[py::str(key)] = py::str(pick(measure(key)));
    return out;
}

// As the class's __init__, it sets the instance defaults and builds the measure tables on each
// construction.
py::object init(py::object self) {
    // Set before the two index-data initialisers are called, so the field already exists while
    // they run.
    set_field(self, CVT_STR("index_code_list"), py::list());
    call(self, CVT_STR("init_oneIndexData"));
    call(self, CVT_STR("init_allIndexData"));
    // Taken from the module-level names get_price and system_log, which CORVANE_MODULE sets at
    // import.
    set_field(self, CVT_STR("hq_api"), global(CVT_STR("get_price")));
    set_field(self, CVT_STR("logger"), global(CVT_STR("system_log")));
    set_field(self, CVT_STR("fq"), py::str("post"));
    set_field(self, CVT_STR("default_index"), py::str("000300.SH"));
    set_field(self, CVT_STR("calculate_no_index"), py::bool_(false));
    set_field(self, CVT_STR("calendarDays"), py::none());
    set_field(self, CVT_STR("risk_free_rate"), py::float_(0.0325));
    // measure_list follows registry order, the default order of the measures. getAllMeaureList
    // returns this field.
    py::list keys;
    for (const Measure &m : registry)
        keys.append(m.key);
    set_field(self, CVT_STR("measure_list"), keys);
    // Bound on this instance, so a subclass's own measure is the one dispatched.
    py::dict functions;
    // Built in function_order, so iterating measure_function visits measures in that order, not
    // registry order. Each method is looked up once, here, so a method replaced after construction
    // is not picked up, and a method name the class lacks raises AttributeError during
    // construction. beta+ and beta- share calculateDualBeta, and alpha+ and alpha- share
    // calculateDualAlpha, so two keys hold the same method.
    for (const char *key : function_order)
        functions[py::str(key)] = self.attr(measure(key).method);
    set_field(self, CVT_STR("measure_function"), functions);
    return py::none();
}

// Rebuilds the list on every call and overwrites percent_key_list, then returns the field as read
// back.
py::object getPercentKeyList(py::object self) {
    py::list keys;
    for (const char *k :
         {"win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"})
        keys.append(k);
    set_field(self, CVT_STR("percent_key_list"), keys);
    return field(self, CVT_STR("percent_key_list"));
}

// Rebuilds the dict from the registry on every call and stores it on the instance before returning
// it. Edits made to the stored dict are replaced at the next call.
py::object getMeasureNameDict(py::object self) {
    set_field(self, CVT_STR("measure_name_dict"),
              keyed(name_order, [](const Measure &m) { return m.name; }));
    return field(self, CVT_STR("measure_name_dict"));
}

// Uses description_order, which differs from name_order, so the name dict and the description dict
// list the same keys in different orders.
py::object getMeasureDescription(py::object self) {
    set_field(self, CVT_STR("measure_descp"),
              keyed(description_order, [](const Measure &m) { return m.description; }));
    return field(self, CVT_STR("measure_descp"));
}

// Returns the field set by init, so it reflects any later change to measure_list rather than the
// registry.
py::object getAllMeaureList(py::object self) { return field(self, CVT_STR("measure_list")); }

// A no-op: returns None and touches neither the instance nor any memo.
py::object clearMeasure(py::object) { return py::none(); }

// Builds the PerfMetrics class on module m in two steps. First, each cls.def attaches a C++
// function under a Python method name with its argument names and defaults. Then, once finish()
// has made the class object, register_own records the class's own operations, so calls between
// operations can use the C++ body while the method is not overridden.
void define(py::module_ &m) {
    const auto self = py::arg("self");
    const auto vl = py::arg("value_list");
    // One shared argument spec for the memo: each operation that takes it accepts measure_dict by
    // name or position, defaulting to None.
    const auto memo = py::arg("measure_dict") = py::none();
    // The only base is Python's object type, borrowed from PyBaseObject_Type.
    cvt::ClassBuilder cls(m, "PerfMetrics",
                          py::make_tuple(py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject *>(&PyBaseObject_Type))));
    cls.doc("各类指标计算类");
    cls.def("__init__", &init, self);
    cls.def("init_allIndexData", &init_allIndexData, self);
    cls.def("init_oneIndexData", &init_oneIndexData, self);
    cls.def("init_codeIndexData", &init_codeIndexData, self, py::arg("index_code"));
    cls.def("get_index_price", &get_index_price, self, py::arg("symbol"), py::arg("start_date"),
            py::arg("end_date"));
    cls.def("get_all_trade_days", &get_all_trade_days, self);
    cls.def("load", &load, self, py::arg("start_date_str"), py::arg("end_date_str"),
            py::arg("index_code") = py::none());
    cls.def("raw_load", &raw_load, self, py::arg("index_code") = py::none());
    // Defaults are a cache of 100000.0 and a commission rate of 0.001 on each side.
    cls.def("simulateBenchMark", &simulateBenchMark, self, py::arg("cache") = 100000.0,
            py::arg("buy_commission") = 0.001, py::arg("sell_commission") = 0.001);
    cls.def("getPercentKeyList", &getPercentKeyList, self);
    cls.def("getMeasureNameDict", &getMeasureNameDict, self);
    cls.def("getMeasureDescription", &getMeasureDescription, self);
    cls.def("getRiskFreeRate", &getRiskFreeRate, self, py::arg("start_date"), py::arg("end_date"));
    cls.def("getDeltaValueList", &getDeltaValueList, self, vl, memo);
    cls.def("getDeltaShouyiList", &getDeltaShouyiList, self, vl, memo);
    cls.def("getAllBenchMarkValueList", &getAllBenchMarkValueList, self);
    cls.def("getBenchMarkValueList", &getBenchMarkValueList, self);
    cls.def("getBenchMarkPriceList", &getBenchMarkPriceList, self);
    cls.def("getBenchMarkRatioList", &getBenchMarkRatioList, self);
    cls.def("checkAndPreIndexOk", &checkAndPreIndexOk, self, py::arg("index_code"));
    cls.def("getWhiteMeasureList", &getWhiteMeasureList, self, py::arg("white_list") = py::list(),
            py::arg("black_list") = py::list());
    cls.def("filterItemList", &filterItemList, self, vl, py::arg("white_dates"));
    cls.def("modValueList", &modValueList, self, vl);
    cls.def("batchMeasure", &batchMeasure, self, vl, py::arg("white_list") = py::list(),
            py::arg("black_list") = py::list(), memo);
    cls.def("getAllMeaureList", &getAllMeaureList, self);
    cls.def("getMeasureFunction", &getMeasureFunction, self, py::arg("measure"));
    cls.def("calculateWinTimes", &calculateWinTimes, self, vl, memo);
    cls.def("calculateLossTimes", &calculateLossTimes, self, vl, memo);
    cls.def("calculateTradeTimes", &calculateTradeTimes, self, vl, memo);
    cls.def("calculateMaxDrawdown", &calculateMaxDrawdown, self, vl, memo);
    cls.def("calculateAverageLossYield", &calculateAverageLossYield, self, vl, memo);
    cls.def("calculateAverageWinYield", &calculateAverageWinYield, self, vl, memo);
    cls.def("calculateAssetWinLossRatio", &calculateAssetWinLossRatio, self, vl, memo);
    cls.def("calculateAverageWinLossRatio", &calculateAverageWinLossRatio, self, vl, memo);
    cls.def("clearMeasure", &clearMeasure, self);
    cls.def("getValueListFromBackTestJson", &getValueListFromBackTestJson, self,
            py::arg("backtest_json"));
    cls.def("getShouyiList", &getShouyiList, self, vl, py::arg("ratio") = true, memo);
    cls.def("calculateCalmarRatio", &calculateCalmarRatio, self, vl, memo);
    cls.def("calculateKellyScore", &calculateKellyScore, self, vl, memo);
    cls.def("calculateTopPercentIncomeRatio", &calculateTopPercentIncomeRatio, self, vl,
            py::arg("percent") = 0.05, memo);
    cls.def("maxIncomeRatio", &maxIncomeRatio, self, py::arg("backtest_json"));
    cls.def("minIncomeRatio", &minIncomeRatio, self, py::arg("backtest_json"));
    cls.def("norm2standar", &norm2standar, self, py::arg("date_str"));
    cls.def("countCalendarDays", &countCalendarDays, self, py::arg("start_date"),
            py::arg("end_date"));
    cls.def("calculateYield", &calculateYield, self, vl, memo);
    cls.def("calculateAnnualizedReturns", &calculateAnnualizedReturns, self, vl, memo);
    cls.def("calculateBenchYield", &calculateBenchYield, self, vl, memo);
    cls.def("calculateBenchAnnuaReturns", &calculateBenchAnnuaReturns, self, vl, memo);
    cls.def("calculateStandard", &calculateStandard, self, vl, memo);
    cls.def("calculateWinRate", &calculateWinRate, self, vl, memo);
    cls.def("calculateBenchmarkWinRate", &calculateBenchmarkWinRate, self, vl, memo);
    cls.def("calculateInformationRatio", &calculateInformationRatio, self, vl, memo);
    cls.def("calculateTrackingError", &calculateTrackingError, self, vl, memo);
    cls.def("calculateDownsideRisk", &calculateDownsideRisk, self, vl, memo);
    cls.def("calculateSortino", &calculateSortino, self, vl, memo);
    cls.def("calculateBeta", &calculateBeta, self, vl, memo);
    cls.def("calculateDualBeta", &calculateDualBeta, self, vl, memo);
    cls.def("calculateDualAlpha", &calculateDualAlpha, self, vl, memo);
    // Named in Python's private-name mangling form for __calculateBetaMeta in a class called
    // PerfMetrics, so code in the class body that calls self.__calculateBetaMeta resolves to this
    // method.
    cls.def("_PerfMetrics__calculateBetaMeta", &calculateBetaMeta, self,
            py::arg("market_ratio_list"), py::arg("portfoilo_ratio_list"));
    // Takes an extra market_value_list before the memo, which is why calculateAlpha is later
    // registered without a direct body.
    cls.def("calculateAlpha", &calculateAlpha, self, vl, py::arg("market_value_list") = py::none(),
            memo);
    cls.def("calculateTreynorRatio", &calculateTreynorRatio, self, vl, memo);
    cls.def("calculateVolatility", &calculateVolatility, self, vl, memo);
    cls.def("calculateBenchmarkVolatility", &calculateBenchmarkVolatility, self, vl, memo);
    cls.def("calculateMaxVolatility", &calculateMaxVolatility, self, vl, memo);
    cls.def("calculateSharpeRatio", &calculateSharpeRatio, self, vl, memo);
    cls.def("calculateAverageYield", &calculateAverageYield, self, vl, memo);
    cls.def("calculateAverage_Extra_Yield", &calculateAverage_Extra_Yield, self, vl, memo);
    cls.def("calcExceedAnnualYield", &calcExceedAnnualYield, self, vl, memo);
    cls.def("calculateStockScore", &calculateStockScore, self, vl, memo);
    cls.def("calculateFuturesScore", &calculateFuturesScore, self, vl, memo);
    // register_own needs the finished class object, so every registration comes after finish().
    py::object made = cls.finish();
    // Operations whose C++ signature is not (self, value_list, measure_dict) are registered with
    // nullptr, so no direct body exists to call in their place.
    register_own(made, "__init__", nullptr);
    register_own(made, "init_allIndexData", nullptr);
    register_own(made, "init_oneIndexData", nullptr);
    register_own(made, "init_codeIndexData", nullptr);
    register_own(made, "get_index_price", nullptr);
    register_own(made, "get_all_trade_days", nullptr);
    register_own(made, "load", nullptr);
    register_own(made, "raw_load", nullptr);
    register_own(made, "simulateBenchMark", nullptr);
    register_own(made, "getPercentKeyList", nullptr);
    register_own(made, "getMeasureNameDict", nullptr);
    register_own(made, "getMeasureDescription", nullptr);
    // getRiskFreeRate and countCalendarDays take two date arguments, but they have the same
    // three-object C++ shape as Direct, so they are registered with direct bodies too.
    register_own(made, "getRiskFreeRate", &getRiskFreeRate);
    register_own(made, "getDeltaValueList", &getDeltaValueList);
    register_own(made, "getDeltaShouyiList", &getDeltaShouyiList);
    register_own(made, "getAllBenchMarkValueList", nullptr);
    register_own(made, "getBenchMarkValueList", nullptr);
    register_own(made, "getBenchMarkPriceList", nullptr);
    register_own(made, "getBenchMarkRatioList", nullptr);
    register_own(made, "checkAndPreIndexOk", nullptr);
    register_own(made, "getWhiteMeasureList", nullptr);
    register_own(made, "filterItemList", nullptr);
    register_own(made, "modValueList", nullptr);
    register_own(made, "batchMeasure", nullptr);
    register_own(made, "getAllMeaureList", nullptr);
    register_own(made, "getMeasureFunction", nullptr);
    register_own(made, "calculateWinTimes", &calculateWinTimes);
    register_own(made, "calculateLossTimes", &calculateLossTimes);
    register_own(made, "calculateTradeTimes", &calculateTradeTimes);
    register_own(made, "calculateMaxDrawdown", &calculateMaxDrawdown);
    register_own(made, "calculateAverageLossYield", &calculateAverageLossYield);
    register_own(made, "calculateAverageWinYield", &calculateAverageWinYield);
    register_own(made, "calculateAssetWinLossRatio", &calculateAssetWinLossRatio);
    register_own(made, "calculateAverageWinLossRatio", &calculateAverageWinLossRatio);
    register_own(made, "clearMeasure", nullptr);
    // The extra ratio parameter rules out a direct body here. ratio_series_body in series.cpp is
    // the direct form that callers pass for the ratio case.
    register_own(made, "getShouyiList", nullptr);
    register_own(made, "calculateCalmarRatio", &calculateCalmarRatio);
    register_own(made, "calculateKellyScore", &calculateKellyScore);
    // The extra percent parameter rules out a direct body.
    register_own(made, "calculateTopPercentIncomeRatio", nullptr);
    register_own(made, "maxIncomeRatio", nullptr);
    register_own(made, "minIncomeRatio", nullptr);
    register_own(made, "norm2standar", nullptr);
    register_own(made, "countCalendarDays", &countCalendarDays);
    register_own(made, "calculateYield", &calculateYield);
    register_own(made, "calculateAnnualizedReturns", &calculateAnnualizedReturns);
    register_own(made, "calculateBenchYield", &calculateBenchYield);
    register_own(made, "calculateBenchAnnuaReturns", &calculateBenchAnnuaReturns);
    register_own(made, "calculateStandard", &calculateStandard);
    register_own(made, "calculateWinRate", &calculateWinRate);
    register_own(made, "calculateBenchmarkWinRate", &calculateBenchmarkWinRate);
    register_own(made, "calculateInformationRatio", &calculateInformationRatio);
    register_own(made, "calculateTrackingError", &calculateTrackingError);
    register_own(made, "calculateDownsideRisk", &calculateDownsideRisk);
    register_own(made, "calculateSortino", &calculateSortino);
    register_own(made, "calculateBeta", &calculateBeta);
    register_own(made, "calculateDualBeta", &calculateDualBeta);
    register_own(made, "calculateDualAlpha", &calculateDualAlpha);
    // nullptr because of the extra market_value_list parameter.
    register_own(made, "calculateAlpha", nullptr);
    register_own(made, "calculateTreynorRatio", &calculateTreynorRatio);
    register_own(made, "calculateVolatility", &calculateVolatility);
    register_own(made, "calculateBenchmarkVolatility", &calculateBenchmarkVolatility);
    register_own(made, "calculateMaxVolatility", &calculateMaxVolatility);
    register_own(made, "calculateSharpeRatio", &calculateSharpeRatio);
    register_own(made, "calculateAverageYield", &calculateAverageYield);
    register_own(made, "calculateAverage_Extra_Yield", &calculateAverage_Extra_Yield);
    register_own(made, "calcExceedAnnualYield", &calcExceedAnnualYield);
    register_own(made, "calculateStockScore", &calculateStockScore);
    register_own(made, "calculateFuturesScore", &calculateFuturesScore);
}

} // namespace
} // namespace pm

// Module entry. bind_globals runs first. The Python imports are then stored as module attributes
// under fixed names such as get_price and system_log, which init reads when an instance is
// constructed. Only then is the class defined.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("traceback")) = py::module_::import("traceback");
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("math")) = py::module_::import("math");
    m.attr(CVT_STR("copy")) = py::module_::import("copy");
    // An import that fails here raises during module initialisation, before the class is defined.
    m.attr(CVT_STR("system_log")) =
        py::module_::import("zmquant.utils.logger").attr(CVT_STR("system_log"));
    m.attr(CVT_STR("getAllTradeDays")) =
        py::module_::import("corvane.mod.zelmo.modules.qycelery_utils.trade_calendar")
            .attr(CVT_STR("getAllTradeDays"));
    m.attr(CVT_STR("get_price")) =
        py::module_::import("corvane.mod.zelmo.research.research_data").attr(CVT_STR("get_price"));
    pm::define(m);
}
