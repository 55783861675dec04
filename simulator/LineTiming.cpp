/*
 * Computes both times in whole nanoseconds, rounded down: 10 bits at 9600 baud give 1041666 and
 * 3645833.
 */
#include "LineTiming.h"

LineTiming::LineTiming(int baud, int bits_per_character)
    : character_(std::chrono::nanoseconds(1000000000LL * bits_per_character / baud)),
      silence_(baud > 19200 ? std::chrono::nanoseconds(1750000)
                            : std::chrono::nanoseconds(3500000000LL * bits_per_character / baud)) {}
