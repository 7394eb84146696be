// Clocks, calendar minutes and duration texts.
#include <cmath>
#include <cstdint>
#include <ctime>

#include "runtime/text.h"
#include "runtime/thread.h"

static const char* const kCoreSource = "thread";

namespace {

// Days before each month in a common year.
constexpr int kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Longest duration shown; also keeps the whole-second count inside int.
constexpr double kDurationLimit = 2147483647.0;

}  // namespace

// --- Clocks ------------------------------------------------------------------------------

// The monotonic clock already counts in 64 bits, so no wrap state is kept or shared.
double Clock_Seconds() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Truncates to whole milliseconds. Example: 5 s and 123456789 ns give 5123 ms, returned as
    // 5.123.
    const int64_t ms = static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    return static_cast<double>(ms) / 1000.0;
}

double Clock_Precise() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Keeps the nanoseconds, at the cost of a double that grows with the clock.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

uint64_t Clock_ExtendTick(ClockWrapState* state, uint32_t reading) noexcept {
    CORE_CHECK_POINTER(state);
    // Extends a 32-bit reading by counting wraps. Example: with last 0xFFFFFF00, a reading of
    // 0x100 is more than 65535 below it, so one wrap is counted and the result is (1 << 32) +
    // 0x100. A reading of 0xFFFFFE00 is only 256 below and keeps last.
    if (reading < state->last) {
        if (state->last - reading > 65535u) {
            state->wraps += 1;
            state->last = reading;
        }
        // A small step back is a jitter of the tick: keep the previous reading.
    } else {
        state->last = reading;
    }
    return (static_cast<uint64_t>(state->wraps) << 32) + state->last;
}

// --- Calendar minutes --------------------------------------------------------------------

int Time_ToMinutes(int minute, int hour, int month, int day, int year, int* minutes) noexcept {
    CORE_CHECK_POINTER(minutes);
    *minutes = 0;
    // Each field is taken modulo 256 through uint8_t. As in struct tm, year counts from 1900 and
    // month is 0 to 11, while day starts at 1.
    const int mi = static_cast<uint8_t>(minute);
    const int h = static_cast<uint8_t>(hour);
    const int mo = static_cast<uint8_t>(month);
    const int d = static_cast<uint8_t>(day);
    const int y = static_cast<uint8_t>(year);
    if (mo > 11) return 0;
    // (y - 68) / 4 counts the leap days from 1968 through year y; the next line removes this
    // year's own leap day before March. Example: 1 Jan 1970 gives days 1 and minutes 1440, and 1
    // Mar 1972 gives 730 + 1 + 59 + 1 = 791.
    int days = 365 * (y - 70) + (y - 68) / 4 + kMonthStart[mo] + d;
    if (y % 4 == 0 && mo < 2) days -= 1;
    *minutes = (days * 24 + h) * 60 + mi;
    return 1;
}

int Time_NowMinutes(int* minutes) noexcept {
    CORE_CHECK_POINTER(minutes);
    *minutes = 0;
    const time_t now = time(nullptr);
    tm local;
    // When localtime_r fails, the result is 0 and the minutes stay 0.
    if (!localtime_r(&now, &local)) return 0;
    return Time_ToMinutes(local.tm_min, local.tm_hour, local.tm_mon, local.tm_mday, local.tm_year,
                          minutes);
}

int Time_FromMinutes(int minutes, int* hour, int* minute, int* month, int* day, int* year) noexcept {
    CORE_CHECK_POINTER(hour);
    CORE_CHECK_POINTER(minute);
    CORE_CHECK_POINTER(month);
    CORE_CHECK_POINTER(day);
    CORE_CHECK_POINTER(year);
    // The 364-day shift makes day 0 fall on 1 Jan 1969, so each 1461-day cycle starts in 1969 + 4k
    // and its fourth year is the leap year. Example: 1440 minutes give d 365, rest 365 and inCycle
    // 1, which is year 70, day of year 0, month 0, day 1.
    const int d = minutes / 1440 + 364;
    int rest = d % 1461;
    int inCycle = rest / 365;
    if (inCycle > 3) inCycle = 3;  // remainder 1460: 31 December of the leap year
    *year = (d / 1461) * 4 + 69 + inCycle;
    const int dayOfYear = rest - 365 * inCycle;
    const bool leap = inCycle == 3;
    int m = 0;
    int start = 0;
    // Searches down from December for the last month that starts on or before the day. In a leap
    // year, March onward starts one day later.
    for (int i = 11; i >= 0; --i) {
        const int s = kMonthStart[i] + (leap && i >= 2 ? 1 : 0);
        if (s <= dayOfYear) {
            m = i;
            start = s;
            break;
        }
    }
    *month = m;
    *day = dayOfYear - start + 1;
    *hour = (minutes % 1440) / 60;
    *minute = minutes % 60;
    return 1;
}

// --- Duration text -----------------------------------------------------------------------

int Time_FormatDuration(double seconds, int flags, char* buffer, int room) noexcept {
    CORE_CHECK_POINTER(buffer);
    // With a room below 1, nothing is written.
    if (room < 1) return 1;
    buffer[0] = 0;
    // NaN fails every comparison and so counts as 0 too.
    if (!(seconds > 0.0)) seconds = 0.0;
    if (seconds > kDurationLimit) seconds = kDurationLimit;
    // The clamp keeps s within int, so every part below fits. Weeks reach at most 2147483647 /
    // 604800 = 3550.
    const long long s = std::llround(seconds);
    const auto part = [](long long value) { return static_cast<int>(value); };
    // The thousandths of the unrounded value, rounded to the nearest (5.6 s gives 600).
    const int ms = static_cast<int>(std::llround(seconds * 1000.0) % 1000);
    struct Unit {
        int bit;
        int value;
        char kind;  // 'w': two columns, 'd': unpadded, 'm': four digits
        const char* shortLabel;
        const char* one;
        const char* many;
    };
    const Unit units[] = {
        {DURATION_WEEKS, part(s / 604800), 'w', "w", " week", " weeks"},
        {DURATION_DAYS, part((s / 86400) % 7), 'd', "d", " day", " days"},
        {DURATION_HOURS, part((s / 3600) % 24), 'w', "h", " hour", " hours"},
        {DURATION_MINUTES, part((s / 60) % 60), 'w', "m", " minute", " minutes"},
        {DURATION_SECONDS, part(s % 60), 'w', "s", " second", " seconds"},
        {DURATION_MILLISECONDS, ms, 'm', "ms", " ms", " ms"},
    };
    int length = 0;
    for (const Unit& unit : units) {
        if (!(flags & unit.bit)) continue;
        // A zero unit is left out unless DURATION_ZEROS is set. The singular label is used only
        // for a value of exactly 1.
        if (unit.value == 0 && !(flags & DURATION_ZEROS)) continue;
        const char* label = (flags & DURATION_SHORT) ? unit.shortLabel
                            : unit.value == 1        ? unit.one
                                                     : unit.many;
        // No further unit is added once the buffer is full. Example: 3725 s with hours, minutes
        // and seconds gives " 1 hour  2 minutes  5 seconds", because "%2d" pads each number to two
        // columns.
        if (length >= room - 1) break;
        char* at = buffer + length;
        const int left = room - length;
        if (unit.kind == 'd')
            length += Text_Format(at, left, "%d%s ", unit.value, label);
        else if (unit.kind == 'm')
            length += Text_Format(at, left, "%.4d%s ", unit.value, label);
        else
            length += Text_Format(at, left, "%2d%s ", unit.value, label);
    }
    // Each piece ends in a space, so the last one is dropped.
    if (length > 0 && buffer[length - 1] == ' ') buffer[length - 1] = 0;
    return 1;
}
