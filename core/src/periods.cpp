/*
 * Converts between calendar dates and day counts in which 1970-01-01 is day 0, and builds lists of
 * calendar periods that end on a given date. periods_ending checks the year, then weeks, months or
 * years appends the n-1 whole earlier periods, oldest first, followed by the partial current
 * period, which runs from its start to the date itself. Each Period holds its first and last date
 * and the day count between them. Range failures throw before anything is appended.
 * format_datetime prints a date with a time of day.
 */
#include "cvc/periods.hpp"

#include <cstdio>
#include <stdexcept>

namespace cvc {

namespace {
// Valid years run from 1 through 9999 inclusive. No period built here may start before January 1
// of year 1.
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

[[noreturn]] void year_out_of_range(std::int64_t year) {
    throw std::domain_error("year " + std::to_string(year) + " is out of range");
}
} // namespace

// 1900 is not a leap year because it divides by 100 but not by 400; 2000 is.
bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects month in 1..12, because the table is indexed with month-1 unchecked.
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t days_from_civil(const CivilDate &d) {
    // Counts January and February as part of the previous year, so that each shifted year starts
    // in March and any leap day is its last day. For example, 2024-02-10 gives y=2023.
    const std::int64_t y = d.year - (d.month <= 2);
    // era is the 400-year cycle. Subtracting 399 from a negative y makes the division round down
    // rather than toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // March maps to 0 and February to 11: (3+9)%12=0 and (2+9)%12=11.
    const std::int64_t mp = (d.month + 9) % 12;
    // (153*mp+2)/5 counts the days before the month in the March-based year. April (mp=1) gives
    // 155/5=31.
    const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Tracing 1970-01-01: y=1969, era=4, yoe=369, mp=10, doy=306, doe=135080, and
    // 4*146097+135080=719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Removes the leap days before doe, so that dividing by 365 gives the year of the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Adds the year back for January and February, undoing the March-based shift.
    return {static_cast<int>(yoe + era * 400 + (month <= 2)), month, day};
}

int iso_weekday(const CivilDate &d) {
    // 1970-01-01 was a Thursday (4).
    const std::int64_t r = (days_from_civil(d) + 3) % 7;
    // A negative day count leaves a negative remainder, which is raised into 0..6. For example,
    // 1969-12-29 is day -3, so r=0 and the result is 1 (Monday).
    return static_cast<int>((r < 0 ? r + 7 : r) + 1);
}

namespace {

Period make_period(const CivilDate &first, const CivilDate &last) {
    // The count is last minus first, so a one-day period has 0 and a full week has 6.
    return {first, last, days_from_civil(last) - days_from_civil(first)};
}

void weeks(const CivilDate &d, std::int64_t n, std::vector<Period> &out) {
    static const std::int64_t kFirstDay = days_from_civil({kMinYear, 1, 1});
    const std::int64_t today = days_from_civil(d);
    // w is 1 for Monday through 7 for Sunday.
    const std::int64_t w = iso_weekday(d);
    // The oldest Monday asked for must not fall before the first day.
    if (n > 1 && (n - 1 > (today - kFirstDay) / 7 + 1 || today - w - 7 * (n - 1) + 1 < kFirstDay))
        throw std::overflow_error("date value out of range");
    // Reserves at least one slot, because the current period is appended even when n is 0 or
    // negative.
    out.reserve(static_cast<std::size_t>(n > 1 ? n : 1));
    for (std::int64_t k = n - 1; k >= 1; --k) {
        // today-w is the Sunday before the current week. For Wednesday 2024-01-10 (w=3) and k=1,
        // that is 2024-01-07, so the week runs from 2024-01-01 to 2024-01-07.
        const std::int64_t sunday = today - w - 7 * (k - 1);
        out.push_back(make_period(civil_from_days(sunday - 6), civil_from_days(sunday)));
    }
    out.push_back(make_period(civil_from_days(today - (w - 1)), d));
}

void months(const CivilDate &d, std::int64_t n, std::vector<Period> &out) {
    // Month index counted from year 0: 2024-03 gives 2024*12+2=24290.
    const std::int64_t current = std::int64_t(d.year) * 12 + (d.month - 1);
    // January of year 1 has index 12, so at most current-12 earlier months exist.
    if (n > 1 && n - 1 > current - std::int64_t(kMinYear) * 12) {
        const std::int64_t oldest = current - (n - 1);
        // Rounds the oldest index down for the message, so -1 reports year -1 rather than 0.
        year_out_of_range(oldest >= 0 ? oldest / 12 : -((-oldest + 11) / 12));
    }
    out.reserve(static_cast<std::size_t>(n > 1 ? n : 1));
    for (std::int64_t k = n - 1; k >= 1; --k) {
        const std::int64_t idx = current - k;
        // Turns the index back into a year and a 1-based month: 24289 gives 2024 and 2.
        const int year = static_cast<int>(idx / 12);
        const int month = static_cast<int>(idx % 12) + 1;
        out.push_back(make_period({year, month, 1}, {year, month, days_in_month(year, month)}));
    }
    out.push_back(make_period({d.year, d.month, 1}, d));
}

void years(const CivilDate &d, std::int64_t n, std::vector<Period> &out) {
    // At most d.year-1 earlier whole years fit above year 1.
    if (n > 1 && n - 1 > d.year - kMinYear)
        year_out_of_range(std::int64_t(d.year) - (n - 1));
    out.reserve(static_cast<std::size_t>(n > 1 ? n : 1));
    for (std::int64_t k = n - 1; k >= 1; --k) {
        const int year = static_cast<int>(d.year - k);
        out.push_back(make_period({year, 1, 1}, {year, 12, 31}));
    }
    out.push_back(make_period({d.year, 1, 1}, d));
}

} // namespace

std::vector<Period> periods_ending(const CivilDate &d, PeriodUnit unit, std::int64_t n) {
    if (d.year < kMinYear || d.year > kMaxYear)
        year_out_of_range(d.year);
    std::vector<Period> out;
    // An unlisted unit matches no case, and the result is empty.
    switch (unit) {
    case PeriodUnit::week:
        weeks(d, n, out);
        break;
    case PeriodUnit::month:
        months(d, n, out);
        break;
    case PeriodUnit::year:
        years(d, n, out);
        break;
    }
    return out;
}

std::string format_datetime(const CivilDate &d, int hour, int minute, int second) {
    char buf[48];
    // The year is printed unpadded; the other fields are padded to two digits.
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, hour,
                  minute, second);
    return buf;
}

} // namespace cvc
