#include "LineTiming.h"

LineTiming::LineTiming(int baud, int bitsPerCharacter)
    : character_(std::chrono::nanoseconds(1000000000LL * bitsPerCharacter / baud)),
      silence_(baud > 19200 ? std::chrono::nanoseconds(1750000)
                            : std::chrono::nanoseconds(3500000000LL * bitsPerCharacter / baud)) {}
