// The calculator's operations, one C++ function each; module.cpp puts them on the class.
#pragma once
#include "common.hpp"

namespace pm {

py::object calculateWinTimes(py::object self, py::object value_list, py::object memo);
py::object calculateLossTimes(py::object self, py::object value_list, py::object memo);
py::object calculateTradeTimes(py::object self, py::object value_list, py::object memo);
py::object calculateMaxDrawdown(py::object self, py::object value_list, py::object memo);
py::object calculateAverageLossYield(py::object self, py::object value_list, py::object memo);
py::object calculateAverageWinYield(py::object self, py::object value_list, py::object memo);
py::object calculateAssetWinLossRatio(py::object self, py::object value_list, py::object memo);
py::object calculateAverageWinLossRatio(py::object self, py::object value_list, py::object memo);
py::object calculateCalmarRatio(py::object self, py::object value_list, py::object memo);
py::object calculateKellyScore(py::object self, py::object value_list, py::object memo);
py::object calculateTopPercentIncomeRatio(py::object self, py::object value_list,
                                          py::object percent, py::object memo);
py::object maxIncomeRatio(py::object, py::object backtest_json);
py::object minIncomeRatio(py::object, py::object backtest_json);
py::object norm2standar(py::object, py::object date_str);
py::object calculateYield(py::object self, py::object value_list, py::object memo);
py::object calculateAnnualizedReturns(py::object self, py::object value_list, py::object memo);
py::object calculateBenchYield(py::object self, py::object, py::object memo);
py::object calculateBenchAnnuaReturns(py::object self, py::object, py::object memo);
py::object calculateAverageYield(py::object self, py::object value_list, py::object memo);
py::object calculateAverage_Extra_Yield(py::object self, py::object value_list, py::object memo);
py::object calcExceedAnnualYield(py::object self, py::object value_list, py::object memo);
py::object calculateStandard(py::object self, py::object value_list, py::object memo);
py::object calculateWinRate(py::object self, py::object value_list, py::object memo);
py::object calculateBenchmarkWinRate(py::object self, py::object value_list, py::object memo);
py::object calculateVolatility(py::object self, py::object value_list, py::object memo);
py::object calculateBenchmarkVolatility(py::object self, py::object, py::object memo);
py::object calculateMaxVolatility(py::object self, py::object value_list, py::object memo);
py::object calculateDownsideRisk(py::object self, py::object value_list, py::object memo);
py::object calculateSortino(py::object self, py::object value_list, py::object memo);
py::object calculateSharpeRatio(py::object self, py::object value_list, py::object memo);
py::object calculateInformationRatio(py::object self, py::object value_list, py::object memo);
py::object calculateTrackingError(py::object self, py::object value_list, py::object memo);
py::object calculateBetaMeta(py::object, py::object market_ratio_list,
                             py::object portfoilo_ratio_list);
py::object calculateBeta(py::object self, py::object value_list, py::object memo);
py::object calculateDualBeta(py::object self, py::object value_list, py::object memo);
py::object calculateAlpha(py::object self, py::object value_list, py::object market_value_list,
                          py::object memo);
py::object calculateDualAlpha(py::object self, py::object value_list, py::object memo);
py::object calculateTreynorRatio(py::object self, py::object value_list, py::object memo);
py::object calculateStockScore(py::object self, py::object value_list, py::object memo);
py::object calculateFuturesScore(py::object self, py::object value_list, py::object memo);
py::object getShouyiList(py::object self, py::object value_list, py::object ratio, py::object memo);
// getShouyiList in its ratio form.
py::object ratio_series_body(py::object self, py::object value_list, py::object memo);
py::object getDeltaShouyiList(py::object self, py::object value_list, py::object memo);
py::object getDeltaValueList(py::object self, py::object value_list, py::object memo);

// Calls between the calculator's operations. Each goes through the instance, so a subclass's
// or an instance's own definition is the one run; when `self.name` is still the class's own
// operation, its C++ body is called directly (same arguments, same answer).
using Direct = py::object (*)(py::object self, py::object value_list, py::object memo);
// How the memo is handed to an operation called through Python.
enum class Pass { keyword, position, none };
// Registers the class's operations once the class is made; `direct` for those taking
// (value_list, measure_dict).
void register_own(py::handle cls, const char *name, Direct direct);
// True when `self.name` is the class's own operation bound to `self`.
bool own(py::handle self, py::handle name);
// True when `bound` is one of the class's own operations bound to `self`.
bool own_bound(py::handle self, py::handle bound);
// The direct body of a bound operation of `self` taking (value_list, measure_dict), or null.
Direct own_measure(py::handle self, py::handle bound);
py::object inner(py::handle self, py::handle name, Direct direct, py::handle value_list,
                 py::handle memo, Pass pass);

// State, loading and the benchmark (state.cpp); batches (batch.cpp).
py::object init_allIndexData(py::object self);
py::object init_oneIndexData(py::object self);
py::object init_codeIndexData(py::object self, py::object index_code);
py::object get_index_price(py::object self, py::object symbol, py::object start_date,
                           py::object end_date);
py::object get_all_trade_days(py::object);
py::object load(py::object self, py::object start_date_str, py::object end_date_str,
                py::object index_code);
py::object raw_load(py::object self, py::object index_code);
py::object getRiskFreeRate(py::object self, py::object, py::object);
py::object getAllBenchMarkValueList(py::object self);
py::object getBenchMarkValueList(py::object self);
py::object getBenchMarkPriceList(py::object self);
py::object getBenchMarkRatioList(py::object self);
py::object checkAndPreIndexOk(py::object self, py::object index_code);
py::object countCalendarDays(py::object self, py::object start_date, py::object end_date);
py::object simulateBenchMark(py::object self, py::object cache, py::object buy_commission,
                             py::object sell_commission);
py::object getValueListFromBackTestJson(py::object, py::object backtest_json);
py::object getWhiteMeasureList(py::object self, py::object white_list, py::object black_list);
py::object getMeasureFunction(py::object self, py::object key);
py::object filterItemList(py::object, py::object value_list, py::object white_dates);
py::object modValueList(py::object self, py::object value_list);
py::object batchMeasure(py::object self, py::object value_list, py::object white_list,
                        py::object black_list, py::object measure_dict);

} // namespace pm
