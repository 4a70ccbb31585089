// Time arithmetic that saturates instead of wrapping: a wait or a deadline that comes from
// outside (a server's Retry-After or retry field, a caller's far-away deadline) must not
// turn into one in the past.
//
//   saturatingAdd(Clock::now(), std::chrono::hours::max())   // Clock::time_point::max()
//
#pragma once

#include <chrono>
#include <concepts>
#include <limits>
#include <ratio>

namespace nimbrel {

template <std::signed_integral T>
constexpr T saturatingAdd(T a, T b) {
  if (b > 0 && a > std::numeric_limits<T>::max() - b) return std::numeric_limits<T>::max();
  if (b < 0 && a < std::numeric_limits<T>::min() - b) return std::numeric_limits<T>::min();
  return a + b;
}

template <std::signed_integral T>
constexpr T saturatingSub(T a, T b) {
  if (b < 0 && a > std::numeric_limits<T>::max() + b) return std::numeric_limits<T>::max();
  if (b > 0 && a < std::numeric_limits<T>::min() + b) return std::numeric_limits<T>::min();
  return a - b;
}

// `d` in To's units, or To's bound on `d`'s side when To cannot hold it; a conversion to
// coarser units truncates as duration_cast does.
template <class To, class Rep, class Period>
constexpr To saturatingCast(std::chrono::duration<Rep, Period> d) {
  using Ratio = std::ratio_divide<Period, typename To::period>;
  static_assert(Ratio::num == 1 || Ratio::den == 1, "units that divide one another");
  if constexpr (Ratio::num > 1) {
    if (d.count() > To::max().count() / Ratio::num) return To::max();
    if (d.count() < To::min().count() / Ratio::num) return To::min();
  }
  return std::chrono::duration_cast<To>(d);
}

// `t` moved by `d`, or the clock's first or last time point when that lies beyond them.
template <class Clock, class Duration, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Duration> saturatingAdd(
    std::chrono::time_point<Clock, Duration> t, std::chrono::duration<Rep, Period> d) {
  const Duration step = saturatingCast<Duration>(d);
  return std::chrono::time_point<Clock, Duration>(
      Duration(saturatingAdd(t.time_since_epoch().count(), step.count())));
}

}  // namespace nimbrel
