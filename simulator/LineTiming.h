#pragma once

#include <chrono>

// Character time and inter-frame silence (t3.5) of a serial line.
class LineTiming {
 public:
  // `bitsPerCharacter` is 10 (8N1) or 11 (the serial-line standard's 8E1 / 8N2).
  LineTiming(int baud, int bits_per_character);

  std::chrono::nanoseconds Character() const { return character_; }

  // 3.5 character times; above 19200 baud the serial-line standard fixes it at 1.75 ms.
  std::chrono::nanoseconds Silence() const { return silence_; }

 private:
  std::chrono::nanoseconds character_;
  std::chrono::nanoseconds silence_;
};
