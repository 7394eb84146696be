// Clocks, the tick extension, calendar minutes and duration texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "runtime/thread.h"

namespace {

// Reads CLOCK_MONOTONIC directly and converts it to seconds as a double, the reference the runtime
// clocks are compared with.
double RawMonotonic() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(ClockTest, BothClocksFollowTheMonotonicClock) {
    double previous = Clock_Seconds();
    for (int i = 0; i < 2000; ++i) {
        // Each reading is bracketed by raw readings taken before and after it.
        const double before = RawMonotonic();
        const double precise = Clock_Precise();
        const double middle = RawMonotonic();
        const double seconds = Clock_Seconds();
        const double after = RawMonotonic();
        EXPECT_GE(precise, before);
        EXPECT_LE(precise, middle);
        // Whole milliseconds, truncated, never behind the previous reading.
        EXPECT_NEAR(seconds * 1000.0, std::round(seconds * 1000.0), 1e-3);
        // Truncation to milliseconds can leave seconds up to 1 ms behind middle, so the lower
        // bound is middle floored to the millisecond, less 1e-9 for floating rounding.
        EXPECT_GE(seconds, std::floor(middle * 1000.0) / 1000.0 - 1e-9);
        EXPECT_LE(seconds, after);
        EXPECT_GE(seconds, previous);
        previous = seconds;
    }
}

// Extending turns 32-bit readings into 64-bit ones: a drop of 65536 or more counts as one wrap
// adding 2^32, a smaller drop returns the previous result. From 70000, the reading 4464 drops by
// 65536, giving 2 * 2^32 + 4464.
TEST(ClockTest, ExtendTickAddsWrapsOnlyForLargeDrops) {
    struct Step {
        uint32_t reading;
        uint64_t expected;
    };
    constexpr uint64_t kWrap = 1ull << 32;
    const Step steps[] = {
        {1000, 1000},
        {0xFFFFFF00u, 0xFFFFFF00u},
        {0xFFFFFF00u - 65535u, 0xFFFFFF00u},  // a drop of 65535 keeps the previous reading
        {5, kWrap + 5},                       // the tick wrapped
        {3, kWrap + 5},
        {70000, kWrap + 70000},
        {70000 - 65536, 2 * kWrap + 4464},    // a drop of 65536 counts as a wrap
        {4465, 2 * kWrap + 4465},
    };
    // One state carries through all steps, so the expected values depend on the order of the
    // readings.
    ClockWrapState state{0, 0};
    for (const Step& step : steps)
        EXPECT_EQ(step.expected, Clock_ExtendTick(&state, step.reading)) << step.reading;
}

// --- Calendar minutes ---------------------------------------------------------------------

struct Date {
    // Fields follow the argument order of Time_ToMinutes; month is 0-based and year counts from
    // 1900, as in struct tm.
    int minute, hour, month, day, year;
};

TEST(CalendarTest, AnchorDates) {
    struct Case {
        Date date;
        int minutes;
    };
    // Day 1 is 1 January 1970, so that date gives 1440. 29 February 1972 is 365 + 365 + 59 = 789
    // days later, day 790; 1 March is day 791, and 791 * 1440 = 1139040.
    const Case cases[] = {
        {{0, 0, 0, 1, 70}, 1440},                       // day 1 is 1 January 1970
        {{0, 0, 1, 29, 72}, 790 * 1440},                // 29 February 1972
        {{0, 0, 2, 1, 72}, 1139040},                    // 1 March 1972 counts that day
        {{59, 23, 11, 31, 72}, 1096 * 1440 + 1439},     // last minute of a leap year
        {{0, 0, 0, 1, 73}, 1097 * 1440},
        {{0, 0, 0, 1, 70 + 256}, 1440},                 // inputs are 8-bit
        {{0, 0, 0 + 512, 1, 70}, 1440},
    };
    for (const Case& c : cases) {
        int minutes = -1;
        EXPECT_EQ(1, Time_ToMinutes(c.date.minute, c.date.hour, c.date.month, c.date.day, c.date.year,
                                    &minutes));
        EXPECT_EQ(c.minutes, minutes) << c.date.day << "/" << c.date.month << "/" << c.date.year;
    }
    // Remainder 1460 of the four-year cycle is 31 December of the leap year.
    int h, mi, mo, d, y;
    // 1096 days are 1970 to 1972 inclusive (365 + 365 + 366), so this is 23:59 on day 1096.
    ASSERT_EQ(1, Time_FromMinutes(1096 * 1440 + 1439, &h, &mi, &mo, &d, &y));
    EXPECT_EQ(31, d);
    EXPECT_EQ(11, mo);
    EXPECT_EQ(72, y);
    EXPECT_EQ(23, h);
    EXPECT_EQ(59, mi);
}

TEST(CalendarTest, MonthOutsideTheYearIsRefused) {
    for (int month : {12, 255, -1}) {
        int minutes = -1;
        // A refused month returns 0 and sets the result to 0.
        EXPECT_EQ(0, Time_ToMinutes(0, 0, month, 1, 80, &minutes)) << month;
        EXPECT_EQ(0, minutes);
    }
}

// Every day from 1970 to 2099 against the system's own calendar, and back.
TEST(CalendarTest, RoundTripMatchesTheSystemCalendar) {
    int previous = 0;
    // Years 70 to 199 are 1970 to 2099; timegm serves as the reference calendar in UTC.
    for (int year = 70; year <= 199; ++year) {
        for (int month = 0; month < 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                tm t{};
                t.tm_year = year;
                t.tm_mon = month;
                t.tm_mday = day;
                const time_t utc = timegm(&t);
                // timegm moves an overflowing day, such as 31 April, into the next month, so a
                // changed tm_mon marks the end of the month.
                if (t.tm_mon != month) break;  // past the month's end
                // Hour and minute are taken from the date so that they vary over the run.
                const int hour = day % 24;
                const int minute = (day * 7 + month) % 60;
                int minutes = 0;
                ASSERT_EQ(1, Time_ToMinutes(minute, hour, month, day, year, &minutes));
                // Days since the epoch plus 1, because day 1 is 1 January 1970, times 1440, plus
                // the time of day.
                const int expected = static_cast<int>(utc / 86400 + 1) * 1440 + hour * 60 + minute;
                ASSERT_EQ(expected, minutes) << day << "/" << month + 1 << "/" << year + 1900;
                // Minutes must rise strictly from one date to the next.
                ASSERT_GT(minutes, previous);
                previous = minutes;
                int h = -1, mi = -1, mo = -1, d = -1, y = -1;
                ASSERT_EQ(1, Time_FromMinutes(minutes, &h, &mi, &mo, &d, &y));
                ASSERT_EQ(year, y) << minutes;
                ASSERT_EQ(month, mo) << minutes;
                ASSERT_EQ(day, d) << minutes;
                ASSERT_EQ(hour, h) << minutes;
                ASSERT_EQ(minute, mi) << minutes;
            }
        }
    }
}

TEST(CalendarTest, NowIsTheLocalTime) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    int expected = 0;
    Time_ToMinutes(local.tm_min, local.tm_hour, local.tm_mon, local.tm_mday, local.tm_year, &expected);
    int minutes = 0;
    ASSERT_EQ(1, Time_NowMinutes(&minutes));
    // One minute of slack covers a minute boundary passed between the two readings.
    EXPECT_LE(std::abs(minutes - expected), 1);
}

// --- Duration texts -----------------------------------------------------------------------

std::string Duration(double seconds, int flags) {
    char buffer[128];
    // Filling with 'X' makes a missing terminator show up as trailing X in the returned text.
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(1, Time_FormatDuration(seconds, flags, buffer, sizeof buffer));
    return buffer;
}

TEST(DurationTest, Texts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        int flags;
        const char* text;
    };
    const Case cases[] = {
        {3900, DURATION_LEFT, " 0w 0d  1h  5m"},
        {5.6, DURATION_LOG, " 0w 0d  0h  0m  6s 0600ms"},
        {694861.25, DURATION_LOG, " 1w 1d  1h  1m  1s 0250ms"},
        {-5, DURATION_LOG, " 0w 0d  0h  0m  0s 0000ms"},
        {std::nan(""), DURATION_LOG, " 0w 0d  0h  0m  0s 0000ms"},
        // Huge estimates (bytes left / a tiny rate) are held at the largest shown value.
        {inf, DURATION_LOG, "3550w 5d  3h 14m  7s 0000ms"},
        {1e300, DURATION_LEFT, "3550w 5d  3h 14m"},
        {4294967296.0, DURATION_LEFT, "3550w 5d  3h 14m"},
        // Without 0x800 the zero units are left out.
        {3900, DURATION_LEFT & ~DURATION_ZEROS, " 1h  5m"},
        {0, DURATION_LEFT & ~DURATION_ZEROS, ""},
        {1209600 + 7, 0x200 | DURATION_WEEKS | DURATION_SECONDS, " 2w  7s"},
        // Long labels read as words.
        {3900, DURATION_LEFT & ~DURATION_SHORT, " 0 weeks 0 days  1 hour  5 minutes"},
        {86400 + 2.5, 0x800 | 0x1F8, "1 day  0 hours  0 minutes  3 seconds 0500 ms"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Duration(c.seconds, c.flags)) << c.seconds << " 0x" << std::hex << c.flags;
}

TEST(DurationTest, SmallRoomIsCutAndTerminated) {
    // For rooms of 1 to 8 bytes the text is cut to fit with its terminator, nothing is written at
    // buffer[room], and what is written is the start of the full text.
    char buffer[16];
    for (int room = 1; room <= 8; ++room) {
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(1, Time_FormatDuration(694861.25, DURATION_LOG, buffer, room));
        EXPECT_LT(static_cast<int>(std::strlen(buffer)), room) << room;
        EXPECT_EQ('X', buffer[room]) << room;
        EXPECT_EQ(0, std::strncmp(buffer, " 1w 1d  1h", std::strlen(buffer))) << room;
    }
}

}  // namespace
