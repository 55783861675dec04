#ifndef QOR_RUNTIME_LINESETTINGS_H
#define QOR_RUNTIME_LINESETTINGS_H

#include <string>

#include "QORSPDevice.h"

// What a line's port settings mean: which line they name, whether they can be set, whether
// two devices' settings agree, and the times the line's characters and silences take.
class LineSettings {
 public:
  // What identifies a line: the serial device the path leads to (a symlink and its target are
  // one line), or host:port for Modbus TCP.
  static std::string Key(const SerialPortConfig& port);
  // The line as the configuration names it, for messages: the device path as given, or
  // host:port.
  static std::string Name(const SerialPortConfig& port);
  // The first line setting in which `b` differs from `a`, as text; empty when they agree.
  static std::string Disagreement(const SerialPortConfig& a, const SerialPortConfig& b);
  // Why libmodbus cannot open a line with these settings; empty when it can.
  static std::string Unsupported(const SerialPortConfig& port);
  // "9600 8N1"
  static std::string Format(const SerialPortConfig& port);
  // The libmodbus parity letter: 'N', 'E' or 'O'.
  static char ParityLetter(EnumParity parity);
  // After a time-out on a serial line, how long the line must stay silent before the next
  // request: t3.5, the byte time-out, and the response time-out (at most a second of it), so
  // that an answer late by up to that much is drained, not taken for the next request's.
  static int GuardMs(const SerialPortConfig& port);
  // The longest one exchange waits for its answer, however slowly the bytes come: the response
  // and byte time-outs plus the time the longest frame takes on the line.
  static int DeadlineMs(const SerialPortConfig& port);
  // One character's time on a serial line, in microseconds.
  static int CharacterUs(const SerialPortConfig& port);
  // t3.5, the silence that ends an RTU frame, in whole milliseconds; above 19200 baud it is fixed.
  static int SilenceMs(const SerialPortConfig& port);
};

#endif
