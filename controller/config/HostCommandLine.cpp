/*
 * Turns the host's command line into a HostOptions and decides whether the program goes on. CLI11
 * writes the plain options straight into the caller's object; what it cannot express is done after
 * its parse: the listen address, defaults that depend on other options, and the control requests,
 * which are read again in the order they were typed. The small parsers before Parse check one
 * request each and explain a refusal in a string that Parse prints. Parse returns -1 when the host
 * should go on, else the exit status, with a refusal told in one line on stderr.
 */
#include "config/HostCommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include <CLI/CLI.hpp>

namespace {

// Printed at the end of --help, its line breaks as typed here. The defaults, limits and key names
// in it are plain text that nothing ties to the code, so a change to one of them has to be made
// here as well.
const char kFooter[] = R"(
Configuration (--config FILE, JSON):
  {"devices": [{"dataId": 12, "appSetting": {...}, "thresholdSetting": {...},
                "portSetting": {"device": "/dev/ttyUSB0", "unit": 1}}, ...]}
  Each device object without "dataId", "intervalMs" and "offlineRetryMaxMs" is the settings
  object the plug-in's InitSetting gets. "intervalMs": this device's period (default
  --interval); "offlineRetryMaxMs": the longest wait between two tries while it is offline
  (default 60000).
  Port keys ("portSetting"): device (serial path) or tcp ("host:port"), unit (1-247), baud,
  parity ("N", "E", "O"), dataBits (7, 8), stopBits (1, 2), timeoutMs, byteTimeoutMs.
  Devices with the same device path (or TCP address) share one line and are polled one after
  another; their line settings must agree and their units differ. Each line has a thread of
  its own: the lines are polled at the same time.
  "mqtt": {"host", "port", "clientId", "topicPrefix", "qos", "tls": {"ca", "cert", "key"},
  "username" or "usernameFile", "passwordFile", "queueMax", "commands", ...}: report rounds,
  states, counters and Home Assistant discovery to an MQTT broker (README: MQTT upstream).

Control requests go to --device-id (default: the first device) after its first polled round,
in the order given, each printing one line; --get-value given first goes at once (it starts no
exchange), and is answered at the end when no round completed:
  --write ADDR=VALUE        request 206, then request 0 for the write outcome
  --write-multi ADDR=V1,... request 210, then request 0
  --json-request TEXT       request 310          --code N     any request, 4-byte output
  --snapshot                request 801          --get-value ID:NAME   the device's Get_Value
  Write outcome: -1 none or pending, 1 confirmed, 3 refused. Numbers may be 0x hex.

--json: stdout carries only JSON objects, one per line (the plug-in's own lines go to stderr):
  {"type":"round","dataId":1,"poll":3,"source":"poll","ok":true,"state":"online","rounds":3,
   "startMs":...,"endMs":...,"snapshot":{...},"counters":{...}}
    source "cache" (poll 0) for the record handed back at start-up; ok false with "error" when
    the poll completed no round; state "unknown" until the first poll decides it; startMs and
    endMs: when the poll began and ended, milliseconds since 1970 (UTC).
  {"type":"request","dataId":1,"what":"write 40=7","request":206,"result":0,"outUsed":0,
   "outcome":1,"outcomeText":"confirmed"}   (+ "text", "snapshot", "cause" where they apply;
   "sent":false with "cause" when it was not sent; "sent":true with "error" when the device's
   handling of it threw)
  {"type":"counters","dataId":1,"state":"online","counters":{...}}   at the end and on SIGUSR1
  counters: polls, rounds, restored, timeouts, crcErrors, exceptions, malformed, lineDown,
  reconnects, overruns (periods missed because the line was busy), skipped (periods passed
  over while offline), stale (frames dropped as no answer to the request: late, or of another
  transaction or unit), suspect (polls whose meter answered later than its time-outs allow),
  notStored (rounds the store lost).

Schedule: each device is polled on its own period ("intervalMs", default --interval), on a
fixed grid from the start: a late poll delays the next one but does not shift the grid. A poll
that starts a whole period late or more counts the periods missed as overruns, and the line
says once on stderr that its devices' periods do not fit. --interval 0 (or "intervalMs": 0)
polls the device again as soon as the others on its line have had their turn. An offline
device is tried only every k-th period, k doubling from 2 while k periods stay within
"offlineRetryMaxMs"; the periods in between are skipped (counted). The first answer brings it
back to its own period. --rounds N: each device is polled N times (skipped periods are not
polls), then the run ends.

--quiet: no table block or "round" line per poll, and no snapshot request (801) for it unless
MQTT reports the rounds or the control endpoint was asked for /metrics or a snapshot (from the
next round on); state changes still go to stderr, control requests print their line, the counters come at the end and on SIGUSR1. The plug-in's own lines still reach stdout (stderr with --json).

Control endpoint (HTTP/1.1, JSON): on --control-socket, and on --listen HOST:PORT (loopback
unless --token-file; with a token file every request needs "Authorization: Bearer TOKEN"):
  GET /devices   GET /devices/ID/snapshot   GET /devices/ID/value?id=I&name=N   GET /metrics
  POST /devices/ID/write {"address":A,"value":V} or {"address":A,"values":[...]}
  POST /devices/ID/request {"code":N} or {"code":310,"json":...}

Signals: SIGINT, SIGTERM: each line finishes its current poll, the counters are printed, exit 0.
SIGUSR1: print the counters as of each device's last poll. SIGHUP is ignored (a note at info
level): a closed terminal or a reload request does not end the host. A signal while the
configuration is still being read ends the host with exit 2.

Log (stderr, one line each, "qlt507d-host: ..."): --log-level error (bad input, failures),
warning (+ device state and port changes), info (+ start, signals; the default), debug
(+ the plug-in's own lines). Without --log-level the plug-in's lines are shown as they are,
on stdout (stderr with --json); with --log-level or --check-config (as a service runs) they are
log messages at debug level, "qlt507d-host: plug-in: LINE", not shown below debug.

--check-config: reads the configuration, loads the plug-in and hands each device its settings,
checks the lines, then ends without opening the store or a port: exit 0 when all is valid, 2
with the one-line error otherwise. Unknown keys are refused by name, at the top level
(devices, mqtt, history), in a device (dataId, appSetting, thresholdSetting, portSetting,
intervalMs, offlineRetryMaxMs) and in portSetting; a configuration larger than 1 MiB, nested
deeper than 64 levels or not read within 10 s is refused.

Exit status:
  0  the run ended (all rounds done, or interrupted by SIGINT/SIGTERM)
  1  an unexpected failure
  2  bad input: command line, plug-in (missing, not a shared object, no get_providers),
     configuration (not JSON, wrong shape, an unknown key), settings the plug-in refused, port settings
     that cannot work, a store that cannot be opened, a simulator that does not start
  3  --rounds given and some device never completed a polled round
)";

// Parse appends this to the first text. The line break right after the opening parenthesis is part
// of the string and gives the empty line between the two.
const char kStoreFooter[] = R"(
Store (--store FILE, SQLite): history(id, data_id, record_id, time, record, utc_ms, source) and
record_cache. Rows are queued and committed once every commit interval, all devices in one
transaction. A round line says "queued" (in --json "stored":"queued": committed within the
interval) or "not stored" (refused at once); a commit that fails later is counted per device as
notStored, and stderr says when storing stops and when it resumes. A deleted store file is
reported and made again. SIGINT/SIGTERM commit everything queued. A crash of the program loses
at most one commit interval of rounds; a power cut may also lose the commits since the last WAL
checkpoint (at most 512 KB of WAL); the file stays consistent.
  "history": {"keepDays": D, "maxRows": N, "commitMs": M}  (top level of the configuration)
    keepDays, maxRows: delete older rows in small steps; commitMs: the interval, default 1000.

qlt507d-host history --store FILE [--device ID] [--since T] [--format csv|jsonl]
  prints each history row with its quantities by name, decoded by the plug-in.
)";

// In long long: a long is 32 bits on the target, too narrow for Get_Value's id.
bool ParseNumber(const std::string& text, long long lo, long long hi, long long& value) {
  // strtoll makes 0 of an empty text and stops at its end, so without this check \"\" would pass
  // as the number 0.
  if (text.empty()) return false;
  // The base is picked here and not left to strtoll, whose base 0 would read a leading 0 as octal:
  // \"010\" is ten. The prefix has to come first, so \"-0x10\" is read in base 10, stops at the x
  // and is refused, as is a bare \"0x\".
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  // strtoll sets errno when a number overflows but does not clear it on success, so an older error
  // would otherwise look like an overflow.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  // A character left over, as in \"12a\", refuses the whole text. The caller's value is set only
  // after all checks, so a refusal leaves it as it was.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  value = v;
  return true;
}

// A 16-bit word as the command line gives it: decimal or 0x hex.
bool ParseWord(const std::string& text, long long& word) {
  // The full range is let through first and IsWord alone sets the limits, so they stay in one
  // place. 70000 passes the first step and fails the second, which leaves it in word: a caller may
  // use word only on true.
  return ParseNumber(text, LLONG_MIN, LLONG_MAX, word) && WriteRequest::IsWord(word);
}

// "ADDR=V1,V2,...": one value for request 206, up to WriteRequest::kMaxValues for 210.
bool ParseWrite(const std::string& text, bool multi, WriteRequest& w, std::string& why) {
  const std::string words = "0 to " + std::to_string(WriteRequest::kLastWord);
  // Starts from an empty write, as the loop below appends to values and would add to any that were
  // there before.
  w = WriteRequest();
  w.multi = multi;
  const std::string::size_type eq = text.find('=');
  long long address = 0;
  // The order of the two tests matters: without a '=' there is no address to cut out, and eq would
  // be npos.
  if (eq == std::string::npos || !ParseWord(text.substr(0, eq), address)) {
    why = "'" + text + "': expected ADDR=VALUE with ADDR " + words;
    return false;
  }
  w.address = static_cast<int>(address);
  std::string rest = text.substr(eq + 1);
  // Takes one value per turn from the front of rest. Without a comma, substr(0, npos) is all that
  // is left, which is the last value. \"40=\" and \"40=1,\" both end in an empty value, which
  // ParseWord refuses, so no gap in the list goes unnoticed.
  for (;;) {
    const std::string::size_type comma = rest.find(',');
    long long value = 0;
    if (!ParseWord(rest.substr(0, comma), value)) {
      why = "'" + text + "': each value must be " + words;
      return false;
    }
    w.values.push_back(static_cast<uint16_t>(value));
    if (comma == std::string::npos) break;
    rest = rest.substr(comma + 1);
  }
  // The loop has stored at least one value by now, so just the upper limit can fail, and the
  // message names that one alone. \"40=1,2\" is refused for --write, whose limit is 1, and fits
  // --write-multi.
  if (!w.CountFits(w.values.size())) {
    why = "'" + text + "': at most " + std::to_string(w.MaxValues()) + " value(s)";
    return false;
  }
  // \"65535=1\" is the last register and fits; \"65535=1,2\" gives 65535 + 2 = 65537, more than
  // 65536, and is refused.
  if (!WriteRequest::Exist(w.address, w.values.size())) {
    why = "'" + text + "': " + std::to_string(w.values.size()) + " registers from " + std::to_string(w.address) +
          " pass the last register, " + std::to_string(WriteRequest::kLastWord);
    return false;
  }
  return true;
}

// Chooses the kind by the option's name as CLI11 returns it, dashes included, and fills in only
// the fields that kind uses, along with what, a label for the request. A name that matches none of
// the tests is taken as --get-value, so a new request option needs its own branch here besides its
// entry in Parse.
bool ParseRequest(const std::string& name, const std::string& value, HostOptions::Request& r, std::string& why) {
  using Kind = HostOptions::Request::Kind;
  if (name == "--write") {
    r.kind = Kind::Write;
    r.what = "write " + value;
    return ParseWrite(value, false, r.write, why);
  }
  if (name == "--write-multi") {
    r.kind = Kind::Write;
    r.what = "write " + value;
    return ParseWrite(value, true, r.write, why);
  }
  if (name == "--json-request") {
    r.kind = Kind::JsonRequest;
    r.what = "JSON request";
    r.text = value;
    return true;
  }
  if (name == "--code") {
    long long code = 0;
    r.kind = Kind::Code;
    r.what = "request " + value;
    // The limits are those of a 32-bit int, so the cast below keeps the number whole. Negative
    // codes are let through.
    if (!ParseNumber(value, -2147483647LL - 1, 2147483647LL, code)) {
      why = "--code '" + value + "' is not a whole number";
      return false;
    }
    r.code = static_cast<int>(code);
    // The label is made again from the number, so \"0xCE\" and \"206\" both read \"request 206\".
    r.what = "request " + std::to_string(r.code);
    return true;
  }
  if (name == "--snapshot") {
    r.kind = Kind::Snapshot;
    r.what = "snapshot";
    return true;
  }
  // --get-value ID:NAME
  r.kind = Kind::GetValue;
  // The first colon divides the two, so a name may hold colons itself: \"12:a:b\" is id 12 and
  // name \"a:b\".
  const std::string::size_type colon = value.find(':');
  long long id = 0;
  // The upper limit is the largest 32-bit unsigned number, which is why the id is parsed as a long
  // long and cast afterwards.
  if (colon == std::string::npos || !ParseNumber(value.substr(0, colon), 0, 4294967295LL, id)) {
    why = "--get-value '" + value + "': expected ID:NAME";
    return false;
  }
  r.value_id = static_cast<unsigned int>(id);
  r.text = value.substr(colon + 1);
  r.what = "Get_Value(" + std::to_string(r.value_id) + ", " + r.text + ")";
  return true;
}

}  // namespace

// The options are bound to the fields of o by reference, so a field whose option is not given
// keeps the value it came with. Those values are the defaults, and capture_default_str puts them
// into the help text; o must hold them before the call. Parse is meant to be given a fresh o,
// since the requests are appended to the list in it.
int HostCommandLine::Parse(int argc, char** argv, HostOptions& o) {
  CLI::App app{
      "qlt507d-host: a small controller that loads a device plug-in, polls its devices over Modbus "
      "(RTU or TCP), keeps their history in SQLite and sends them control requests"};
  app.footer(std::string(kFooter) + kStoreFooter);
  app.get_formatter()->column_width(30);

  app.add_option("--plugin", o.plugin, "device plug-in to load (default: the qlt507d.so of this build)")
      ->type_name("PATH");
  auto* config = app.add_option("--config", o.config, "configuration file (JSON, see below)")->type_name("FILE");
  app.add_option("--store", o.store, "SQLite file of history and record cache")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--interval", o.interval_ms, "poll interval (0: each poll right after the last)")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600000));
  // 0 is refused, so a run without an end is had by leaving the option out.
  app.add_option("--rounds", o.rounds, "poll this many times, then end (default: until SIGINT/SIGTERM)")
      ->type_name("N")
      ->check(CLI::Range(1, 100000000));
  app.add_option("--offline-after", o.offline_after, "failed polls in a row that make a device offline")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_flag("--json", o.json, "one JSON object per line on stdout instead of the table");
  app.add_flag("--quiet", o.quiet, "print nothing per poll (see below)");
  auto* device_id = app.add_option("--device-id", o.device_id, "dataId the control requests go to")->type_name("ID");

  // The values are read back in command-line order below, not from these.
  std::vector<std::string> given[5];
  // These pointers tell the requests from the other options when the command line is walked again
  // below. The order in this list has no effect on the order in which requests run. --snapshot
  // takes no value and so needs no string list.
  std::vector<CLI::Option*> requests = {
      app.add_option("--write", given[0], "write one register (206)")->type_name("ADDR=VALUE"),
      app.add_option("--write-multi", given[1], "write consecutive registers (210)")->type_name("ADDR=V1,V2,..."),
      app.add_option("--json-request", given[2], "JSON request (310)")->type_name("TEXT"),
      app.add_option("--code", given[3], "any other request code, 4-byte output")->type_name("N"),
      app.add_flag("--snapshot", "the snapshot text (801)"),
      app.add_option("--get-value", given[4], "a value query, Get_Value(ID, NAME)")->type_name("ID:NAME"),
  };
  // An option bound to a vector would otherwise take all the plain arguments that follow it. With
  // one value per occurrence, the n-th result of an option belongs to its n-th occurrence, which
  // the walk below relies on.
  for (CLI::Option* option : requests) option->allow_extra_args(false);

  auto* simulate = app.add_flag("--simulate", o.simulate,
                                "start qlt507d-sim on a pseudo-terminal and poll it as device 1, unit 1 (with "
                                "--config, the file gives everything but the devices)");
  app.add_option("--sim", o.sim, "the simulator program (default: the qlt507d-sim of this build)")->type_name("PATH");
  app.add_option("--sim-arg", o.sim_args, "one more argument for the simulator (repeatable)")
      ->type_name("ARG")
      ->allow_extra_args(false);
  // With --simulate, a configuration gives everything but the devices (mqtt, history).
  (void)config;

  app.add_option("--control-socket", o.control_socket,
                 "Unix socket of the control endpoint (default: the store's path + \".sock\")")
      ->type_name("PATH");
  app.add_option("--listen", o.listen, "also serve the control endpoint on TCP (loopback unless --token-file)")
      ->type_name("HOST:PORT");
  app.add_option("--token-file", o.token_file,
                 "every control request needs \"Authorization: Bearer\" this file's token")
      ->type_name("FILE");
  // The host as a service.
  app.set_version_flag("--version", "qlt507d-host " QLT507D_VERSION, "print the version and exit");
  auto* check_config =
      app.add_flag("--check-config", o.check_config, "check the configuration (see below), then exit: 0 valid, 2 not");
  // CLI11 refuses the two together during its parse, so that ends with the bad-input status like
  // other wrong options.
  check_config->excludes(simulate);
  auto* log_level = app.add_option("--log-level", o.log_level, "messages shown on stderr; the plug-in's lines at debug")
                        ->type_name("LEVEL")
                        ->capture_default_str()
                        ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
  // qlt507d-host history --store F [--device ID] [--since T] [--format csv|jsonl]
  CLI::App* history = app.add_subcommand(
      "history", "print the stored history, each row's quantities by name as the plug-in decodes its record");
  // Options the subcommand does not know are passed up to the main program's, so --plugin can also
  // stand after \"history\".
  history->fallthrough();
  history->footer(
      "\nEach row: id, dataId, recordId, source (poll, cache, or empty where unknown), time (local text),\n"
      "utc (ISO 8601), then the numbers of the plug-in's snapshot by name. --plugin chooses the plug-in.\n"
      "Exit status: 0; 1 when a row could not be decoded (said on stderr); 2 for bad input.");
  // This --store is an option of its own with its own field: the one before \"history\" fills
  // o.store, this one o.export_store. It is required only when the subcommand is used.
  history->add_option("--store", o.export_store, "SQLite file to read")->type_name("FILE")->required();
  auto* export_device = history->add_option("--device", o.export_device, "only this dataId")->type_name("ID");
  history
      ->add_option("--since", o.export_since,
                   "only rows from this time on: ms since 1970 UTC, or ISO 8601 (2026-12-18T10:16:35Z, "
                   "+08:00, or local time without an offset)")
      ->type_name("T");
  history->add_option("--format", o.export_format, "csv (a header line, then one line a row) or jsonl")
      ->capture_default_str()
      ->check(CLI::IsMember({"csv", "jsonl"}));

  // CLI11 reports everything but a plain success by throwing, --help and --version included.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here with the success code; app.exit prints their text on stdout
    // and returns 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e) == 0 ? kOk : kBadInput;
    // One line with the program's name, whatever CLI11 would print.
    std::string what = e.what();
    // Line feeds become spaces first, so that a message ending in one loses it in the trimming
    // that follows.
    for (char& c : what)
      if (c == '\n') c = ' ';
    while (!what.empty() && what.back() == ' ') what.pop_back();
    std::fprintf(stderr, "qlt507d-host: %s (see --help)\n", what.c_str());
    return kBadInput;
  }
  // The count is asked because the value alone cannot tell an id that was given from the one the
  // field started with.
  o.has_device_id = device_id->count() > 0;
  // This waits until the whole command line is read, as --token-file may come after --listen.
  // Allowed is asked only about an address that could be parsed, and is told whether a token file
  // was named; whichever of the two refuses gives the reason in why.
  if (!o.listen.empty()) {
    std::string why;
    if (!ListenAddress::Parse(o.listen, o.listen_address, why) ||
        !ListenAddress::Allowed(o.listen_address, !o.token_file.empty(), why)) {
      std::fprintf(stderr, "qlt507d-host: %s\n", why.c_str());
      return kBadInput;
    }
  }
  // Derived after the parse so that a given --store counts: with \"h.db\" the socket is
  // \"h.db.sock\".
  if (o.control_socket.empty()) o.control_socket = o.store + ".sock";
  o.log_level_given = log_level->count() > 0;
  // The export leaves here, before a configuration is asked for and before control requests are
  // looked at, as it polls no device.
  if (history->parsed()) {
    o.export_history = true;
    o.export_has_device = export_device->count() > 0;
    return -1;
  }
  // --check-config cannot be combined with --simulate, so it needs --config to get past this
  // point.
  if (!o.simulate && o.config.empty()) {
    std::fprintf(stderr, "qlt507d-host: no configuration: give --config FILE or --simulate (see --help)\n");
    return kBadInput;
  }

  // The requests run in the order given: parse_order has one entry per occurrence.
  std::map<const CLI::Option*, size_t> seen;
  // parse_order says which option came when, but not with which value; seen counts how often each
  // has come up so far and so finds it. For \"--write 1=5 --snapshot --write 2=6\" the indexes are
  // 0, 0 and 1, which pair the two writes with \"1=5\" and \"2=6\" and keep the snapshot between
  // them.
  for (const CLI::Option* option : app.parse_order()) {
    bool is_request = false;
    for (const CLI::Option* r : requests) is_request = is_request || r == option;
    if (!is_request) continue;
    const size_t index = seen[option]++;
    const std::vector<std::string>& values = option->results();
    // The test on index keeps the access within the results; ParseRequest does not look at the
    // value of --snapshot.
    const std::string value = index < values.size() ? values[index] : std::string();
    HostOptions::Request request;
    std::string why;
    // The first request that cannot be read ends the start, before any of them has been sent.
    if (!ParseRequest(option->get_name(), value, request, why)) {
      std::fprintf(stderr, "qlt507d-host: %s\n", why.c_str());
      return kBadInput;
    }
    o.requests.push_back(request);
  }
  // No exit status is -1, so the caller can tell \"go on\" from each of the results that end the
  // program.
  return -1;
}
