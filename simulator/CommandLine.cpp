/*
 * Turns argv into a filled SimOptions, or into an exit code when the program should stop. Parse
 * binds the options to fields of SimOptions or to local variables, and CLI11 runs the validators
 * while it parses; for presets, unit lists and faults these only accept or reject the text. Parse
 * then reads the accepted texts a second time to store their values, and last makes the checks
 * that need several options at once. Footer supplies the long help text shown after the option
 * list.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "FaultRule.h"
#include "RegisterLayout.h"

namespace {

// "ADDR=VALUE" with ADDR in the register range and VALUE a 16-bit word (decimal or 0x hex).
bool ParsePreset(const std::string& text, std::pair<int, std::uint16_t>& preset, std::string& why) {
  // The first '=' splits the text, so a second one stays in the value and makes it fail: "12=3=4"
  // has the value "3=4".
  auto eq = text.find('=');
  if (eq == std::string::npos) {
    why = "'" + text + "' is not ADDR=VALUE";
    return false;
  }
  // Base 10 is named outright so that a leading zero does not mean octal: "010" is 10. A bare "0x"
  // is too short for hex, is read as decimal, stops at the x and is refused.
  auto number = [](const std::string& s, long& out) {
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a leftover value would
    // make a good number fail.
    errno = 0;
    out = std::strtol(s.c_str(), &end, hex ? 16 : 10);
    return !s.empty() && *end == '\0' && errno == 0;
  };
  long address = 0, value = 0;
  if (!number(text.substr(0, eq), address) || !RegisterLayout::Contains(static_cast<int>(address))) {
    why = "register address in '" + text + "' must be " + std::to_string(RegisterLayout::kFirstAddress) + " to " +
          std::to_string(RegisterLayout::kLastAddress);
    return false;
  }
  // The limits are tested on the long, before the cast to 16 bits, so 65536 is refused instead of
  // wrapping to 0. `preset` is written only after every test has passed.
  if (!number(text.substr(eq + 1), value) || value < 0 || value > 65535) {
    why = "value in '" + text + "' must be 0 to 65535";
    return false;
  }
  preset = {static_cast<int>(address), static_cast<std::uint16_t>(value)};
  return true;
}

}  // namespace

bool CommandLine::ParseUnits(const std::string& text, std::vector<int>& units, std::string& why) {
  // Stricter than the reader in ParsePreset: asking for a leading digit shuts out the spaces and
  // signs strtol would accept, and "0x5" stops at the x. The bounds 1 to 247 also keep each
  // accepted number a valid index into `chosen`.
  auto number = [](const std::string& s, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(s.c_str(), &end, 10);
    return !s.empty() && s[0] >= '0' && s[0] <= '9' && *end == '\0' && errno == 0 && out >= 1 && out <= 247;
  };
  // One flag per unit id, so duplicates, overlaps and the order of the input do not matter:
  // "5-7,1,6" sets 1, 5, 6 and 7.
  std::vector<bool> chosen(248, false);
  std::string::size_type begin = 0;
  for (;;) {
    auto comma = text.find(',', begin);
    // For the last item `comma` is npos and the length is huge; substr cuts it at the end of the
    // text. An empty item, from an empty text, "1,,3" or a trailing comma, is refused by `number`.
    std::string item = text.substr(begin, comma - begin);
    auto dash = item.find('-');
    long first = 0, last = 0;
    // Without a dash the item is a range of one: the comma operator copies `first` to `last` and
    // yields true. The split is at the first dash, so "1-2-3" leaves "2-3" and "5-" leaves
    // nothing, both refused by `number`, while "7-5" fails on first <= last.
    bool good = dash == std::string::npos
                    ? number(item, first) && (last = first, true)
                    : number(item.substr(0, dash), first) && number(item.substr(dash + 1), last) && first <= last;
    if (!good) {
      why = "'" + item + "' in '" + text + "' is not a unit id 1 to 247 or a range A-B of them";
      return false;
    }
    for (long u = first; u <= last; ++u) chosen[static_cast<std::size_t>(u)] = true;
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  // `units` is changed only once every item is good, so a failed call leaves the caller's list as
  // it was. Walking the ids upward gives the ascending order that the binary search in Parse
  // relies on.
  units.clear();
  for (int u = 1; u <= 247; ++u)
    if (chosen[static_cast<std::size_t>(u)]) units.push_back(u);
  return true;
}

std::string CommandLine::Footer() {
  // Parts of this text repeat facts held in code and must be changed along with them: the range
  // 10..57 is written out, while ParsePreset takes its limits from RegisterLayout, and the summary
  // line has the wording of LateTally::Summary. The 120.8 ms example is 8 request bytes, 101
  // answer bytes (3 + 96 + 2) and two silences of 3.5, so 116 characters of 10 bits at 9600 baud.
  return "\nListens on a new pseudo-terminal unless --device or --tcp is given. The first line on\n"
         "stdout is \"qlt507d-sim: listening on PATH\", PATH being what a client opens (a pty\n"
         "path, the device, or ADDR:PORT); every other message goes to stderr.\n"
         "\n"
         "Holding registers (function 0x03 reads, 0x06 and 0x10 write):\n" +
         RegisterLayout::Describe() +
         "\nReadings drift slowly (a sine of a few percent over minutes, plus small steps every few\n"
         "seconds) as a function of --seed and the time since start; --freeze holds them at their\n"
         "start values. A register written over Modbus or by --set keeps its value from then on.\n"
         "Writing a setting register stores the word only; the simulator's own line settings and\n"
         "unit id stay as started.\n"
         "\n"
         "Answers: a request touching an address outside 10..57 gets exception 2 (illegal data\n"
         "address), a count out of range exception 3, any other function exception 1. Requests\n"
         "for a unit id not served get no answer; on a serial line a write to unit 0 (broadcast)\n"
         "is carried out by every unit, without an answer.\n"
         "\n"
         "--units LIST (1-8, or 1,3,5-7) answers several unit ids on one line, as several meters\n"
         "on one RS-485 bus: each unit has its own readings (unit U drifts with seed --seed + U -\n"
         "the lowest unit), its own registers (--set presets them all) and its own faults.\n"
         "\n"
         "Faults (--fault KIND[:every=N|:p=P|:first=N|:after=N][:fn=3|6|16][:unit=N], repeatable):\n"
         "  silent     no answer, the request is not carried out\n"
         "  crc        the answer with a corrupted CRC (serial line and pty only)\n"
         "  exception  exception 4 (slave device failure), the request is not carried out\n"
         "  delay      the answer after --delay-ms\n"
         "  echo       a write is carried out, its answer echoes the value + 1 (0x06) or the\n"
         "             count + 1 (0x10); reads are not affected\n"
         "  every=N the Nth, 2Nth, ... matching request; p=P each with probability P (drawn from\n"
         "  the unit's seed); first=N the first N; after=N all after the first N; none: every\n"
         "  matching request. fn= limits the rule to one function code, unit= to one unit (one\n"
         "  served); without unit= the rule applies to every unit. Each rule counts the requests\n"
         "  it matches on its own, for each unit apart; when several fire, the first given wins.\n"
         "\n"
         "--pace BITS: the whole exchange takes the time a real line takes, a character being\n"
         "BITS / baud. A request, which reaches a pty or a socket all at once, counts as arriving\n"
         "one character time per byte after it was sent; the answer starts t3.5 after that (3.5\n"
         "characters, 1.75 ms above 19200 baud) and leaves one byte per character time. A request\n"
         "sent less than t3.5 after the last byte of the line's previous frame counts as sent at\n"
         "the end of that silence. A read of 48 registers at 9600 baud, 10 bits, then takes\n"
         "8 + 3.5 + 101 + 3.5 characters = 120.8 ms from request to request. On a real serial\n"
         "device (--device) the request has crossed the line already and the port sets the byte\n"
         "rate: only the t3.5 before each answer is added. Without --pace answers leave at once.\n"
         "Paced, each request's lateness is counted: how long after the end of the silence that\n"
         "follows the line's previous frame its first byte came (0 for one inside the silence and\n"
         "for the first request). At the end (a signal, or a --device that hangs up) one line on\n"
         "stderr, even with --quiet:\n"
         "  qlt507d-sim: paced requests N, late after silence: total T us, max M us\n"
         "\n"
         "--link PATH makes PATH a symlink to the pty; it replaces only a missing path or a\n"
         "symlink to a pty (/dev/pts/N, a running or a crashed simulator's). Anything else there\n"
         "is refused (exit 2). Mistakes on the command line also exit 2.\n"
         "\n"
         "Signals: SIGUSR1 toggles mute (no answers at all, as if unplugged), SIGUSR2 clears\n"
         "it; SIGINT and SIGTERM end the program (removing the --link it made).\n"
         "\n"
         "--log FILE: one line per request for a unit served (or broadcast, unit 0), flushed\n"
         "at once:\n"
         "  <seq> unit=<u> fn=<f> addr=<a> count=<n> outcome=<o>[ late_us=<l>][ words=<w>,...]\n"
         "  [ values=<v>,...]\n"
         "  outcome: ok, silent, crc, exception, delay, echo, illegal or muted; late_us (--pace\n"
         "  only): how late the request came after the line's silence; words: the words a read\n"
         "  answered with (ok or delay); values: the words a write carried.\n";
}

int CommandLine::Parse(int argc, char** argv, SimOptions& o) {
  CLI::App app{"qlt507d-sim: a Modbus RTU / TCP slave that behaves like one three-phase power meter per unit id"};
  app.footer(Footer());
  app.get_formatter()->column_width(34);

  // Options bound to `o` write straight into it, and the defaults shown by --help are the values
  // it holds on entry. Its contents are complete only when Parse returns -1.
  auto* device = app.add_option("--device", o.device, "serve on this serial device")->type_name("PATH");
  auto* tcp = app.add_option("--tcp", o.tcp_port, "serve Modbus TCP on this port (0: any free port)")
                  ->type_name("PORT")
                  ->check(CLI::Range(0, 65535));
  auto* bind =
      app.add_option("--bind", o.bind, "address the TCP server listens on")->type_name("ADDR")->capture_default_str();
  std::string parity = "N";
  app.add_option("--baud", o.baud, "line speed")
      ->capture_default_str()
      ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}));
  app.add_option("--parity", parity, "parity: N, E or O")->capture_default_str()->check(CLI::IsMember({"N", "E", "O"}));
  app.add_option("--data-bits", o.data_bits, "data bits")->capture_default_str()->check(CLI::IsMember({7, 8}));
  app.add_option("--stop-bits", o.stop_bits, "stop bits")->capture_default_str()->check(CLI::IsMember({1, 2}));
  // Kept in a local because --unit and --units both end up in the list o.units, which is filled
  // after parsing.
  int unit = 1;
  auto* unit_option =
      app.add_option("--unit", unit, "unit id the meter answers to")->capture_default_str()->check(CLI::Range(1, 247));
  std::string units;
  auto* units_option = app.add_option("--units", units, "answer several unit ids on one line, e.g. 1-8 or 1,3,5-7")
                           ->type_name("LIST")
                           ->check(CLI::Validator(
                               [](std::string& text) {
                                 // The list is thrown away here. CLI11 takes an empty string as
                                 // acceptance and anything else as the message to show.
                                 std::vector<int> list;
                                 std::string why;
                                 return ParseUnits(text, list, why) ? std::string() : why;
                               },
                               ""));
  // Both options choose the served ids, so giving the two together is a mistake even if they
  // agree.
  units_option->excludes(unit_option);
  auto* link =
      app.add_option("--link", o.link, "pty only: a symlink here to the client's path (replaces only a link to a pty)")
          ->type_name("PATH");
  app.add_option("--seed", o.seed, "seed of the readings and of p= faults")->capture_default_str();
  app.add_flag("--freeze", o.freeze, "keep the readings at their start values");

  std::vector<std::string> presets;
  app.add_option("--set", presets, "set a register at start (repeatable)")
      ->type_name("ADDR=VALUE")
      ->check(CLI::Validator(
          [](std::string& text) {
            std::pair<int, std::uint16_t> preset;
            std::string why;
            return ParsePreset(text, preset, why) ? std::string() : why;
          },
          ""));

  std::vector<std::string> faults;
  app.add_option("--fault", faults, "inject a fault (repeatable, see below)")
      ->type_name("RULE")
      ->check(CLI::Validator(
          [](std::string& text) {
            // The trial parse is made for its exceptions alone. The rule is dropped, so the seed 0
            // has no effect; the real seed may still follow on the command line.
            try {
              FaultRule::Parse(text, 0);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          ""));
  app.add_option("--delay-ms", o.delay_ms, "how late a delay fault answers")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  app.add_option("--pace", o.pace_bits, "pace each exchange as on a real line, BITS (10 or 11) per character")
      ->type_name("BITS")
      ->check(CLI::IsMember({10, 11}));
  app.add_option("--log", o.log_path, "record every request in this file")->type_name("FILE");
  app.add_flag("-q,--quiet", o.quiet, "no messages on stderr but errors");

  // These relations hold whatever order the options come in. A link points to the pty, which
  // exists only without --device and --tcp, and --bind has no use without a TCP server.
  device->excludes(tcp);
  link->excludes(device)->excludes(tcp);
  bind->needs(tcp);

  try {
    // Every validator declared above runs in here, so the texts used below are known to be well
    // formed. CLI11 reports --help as a ParseError too, which is why the handler can return 0.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105, 109, ...) are not the program's: a mistake on the command
    // line exits 2, as the host's does; --help exits 0.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // The membership check let only N, E or O through, so there is a first character to take.
  o.parity = parity[0];
  // count() tells whether an option was given; the port number cannot, since --tcp 0 is a valid
  // request for any free port. --device and --tcp exclude each other, so the order of the two
  // tests does not matter.
  o.mode = device->count() ? SimOptions::Mode::Device : tcp->count() ? SimOptions::Mode::Tcp : SimOptions::Mode::Pty;
  for (const auto& text : presets) {
    std::pair<int, std::uint16_t> preset;
    std::string why;
    // The result is not tested because the validator has accepted this same text. Repeated
    // addresses are all kept: "12=1" and then "12=2" give two entries in that order.
    ParsePreset(text, preset, why);
    o.presets.push_back(preset);
  }
  if (units_option->count()) {
    std::string why;
    ParseUnits(units, o.units, why);
    // The list keeps the user's spelling, such as "1-8", for use in messages.
    o.units_text = units;
  } else {
    o.units = {unit};
    o.units_text = std::to_string(unit);
  }
  // The texts are stored, not the parsed rules, because FaultPlan::ForUnit builds each unit's
  // rules from them with that unit's seed and fresh counters.
  o.fault_rules = faults;
  for (const auto& text : faults) {
    // Parsed again only to ask for its kind and unit. These checks wait until now because they
    // depend on the mode and the units, which may be given after --fault.
    FaultRule rule = FaultRule::Parse(text, o.seed);
    if (o.mode == SimOptions::Mode::Tcp && rule.Kind() == FaultKind::Crc) {
      std::fprintf(stderr, "qlt507d-sim: --fault crc needs a serial line: Modbus TCP has no CRC\n");
      return 2;
    }
    // Unit 0 stands for every unit and needs no lookup. With --units 1-3, a rule with unit=5 ends
    // the program here, as it could never fire.
    if (rule.Unit() != 0 && !std::binary_search(o.units.begin(), o.units.end(), rule.Unit())) {
      std::fprintf(stderr, "qlt507d-sim: --fault %s: unit %d is not served (units %s)\n", text.c_str(), rule.Unit(),
                   o.units_text.c_str());
      return 2;
    }
  }
  return -1;
}
