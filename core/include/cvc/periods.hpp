// Calendar arithmetic on the proleptic Gregorian calendar (years 1 to 9999), and the
// week / month / year periods that end at a given day.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvc {

struct CivilDate {
    int year;
    int month; // 1..12
    int day;   // 1..31
};

bool is_leap_year(int year);
int days_in_month(int year, int month);
// Days since 1970-01-01.
std::int64_t days_from_civil(const CivilDate &d);
CivilDate civil_from_days(std::int64_t days);
// Monday 1 .. Sunday 7.
int iso_weekday(const CivilDate &d);

enum class PeriodUnit { week, month, year };

struct Period {
    CivilDate first;  // from 00:00:00
    CivilDate last;   // to 23:59:59
    std::int64_t days; // last - first, in whole days
};

// The `n` periods (at least one) ending with the one that holds `d`, oldest first; the
// current period ends at `d`. A period that would begin before year 1 throws
// std::overflow_error for weeks and std::domain_error for months and years.
std::vector<Period> periods_ending(const CivilDate &d, PeriodUnit unit, std::int64_t n);

// "%Y-%m-%d %H:%M:%S" as the C library writes it (the year is not padded).
std::string format_datetime(const CivilDate &d, int hour, int minute, int second);

} // namespace cvc
