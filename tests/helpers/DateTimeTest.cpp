#include "helpers/Hultu.h"
#include "helpers/zmutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tessaro {
namespace {

using namespace std::chrono;

// Runs a test in a fixed time zone and restores the previous one.
class TimeZone {
  public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

// An instant given as wall-clock time in UTC.
system_clock::time_point At(int y, unsigned m, unsigned d, int hour, int minute, int second = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute} + seconds{second};
}

TEST(Today, SwitchesToTheNewDayAtTheCutOver) {
    TimeZone utc("UTC");
    const year_month_day today = 2026y / December / 14d;
    const year_month_day yesterday = 2026y / December / 13d;
    const struct {
        system_clock::time_point now;
        const char* cutOver;
        year_month_day expected;
    } cases[] = {
        {At(2026, 12, 14, 7, 59, 59), "08:00", yesterday},
        {At(2026, 12, 14, 8, 0), "08:00", today},
        {At(2026, 12, 14, 23, 59), "08:00", today},
        {At(2026, 12, 14, 0, 0), "00:00", today},
        {At(2026, 12, 14, 0, 0), "00:01", yesterday},
        {At(2026, 12, 14, 12, 0), "24:00", yesterday},  // no time of day reaches 24:00
        {At(2026, 12, 14, 9, 0), "8:00", yesterday},    // compared as text: "09:00" < "8:00"
        {At(2027, 1, 1, 7, 0), "08:00", 2026y / December / 31d},
        {At(2028, 3, 1, 7, 0), "08:00", 2028y / February / 29d},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::Today(c.cutOver, c.now), c.expected) << c.cutOver;
        EXPECT_EQ(Zm::Today(c.cutOver, c.now), c.expected) << c.cutOver;
    }
}

TEST(Today, UsesTheLocalDate) {
    TimeZone beijing("CST-8");
    // 2026-12-13 23:30 UTC is already 07:30 on the 14th in Beijing.
    EXPECT_EQ(Hult::Today("07:00", At(2026, 12, 13, 23, 30)), 2026y / December / 14d);
    EXPECT_EQ(Hult::Today("08:00", At(2026, 12, 13, 23, 30)), 2026y / December / 13d);
}

TEST(Times, CountsLocalWallClockMilliseconds) {
    const auto now = At(2026, 12, 14, 4, 50, 51) + milliseconds{123};
    const long long unixMs = duration_cast<milliseconds>(now.time_since_epoch()).count();
    {
        TimeZone beijing("CST-8");
        EXPECT_EQ(Hult::Times(now), std::to_string(unixMs + 28'800'000));
    }
    {
        TimeZone utc("UTC");
        EXPECT_EQ(Hult::Times(now), std::to_string(unixMs));
    }
    {
        TimeZone newYork("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(Hult::Times(now), std::to_string(unixMs - 5 * 3'600'000));
    }
}

TEST(Times, ReadsTheClock) {
    TimeZone utc("UTC");
    // Only that the clock is read; a day's margin leaves room for any
    // adjustment of the system clock during the test.
    const auto unixMs = [] {
        return static_cast<double>(
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    };
    constexpr double kDayMs = 86'400'000;
    EXPECT_NEAR(std::stod(Hult::Times()), unixMs(), kDayMs);
    EXPECT_NEAR(std::stod(Zm::UnixTimes()), unixMs(), kDayMs);
}

}  // namespace
}  // namespace tessaro
