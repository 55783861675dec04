/*
 * Serves Modbus requests from one thread around a poll loop. Run() waits for signals, the serial
 * line or the listener and its clients; a received request passes through PaceRequest() for its
 * timing and Handle() for its outcome, then leaves through modbus_reply or Send() and WriteOut().
 * HandleSignals() sets muted_ and ending_, which are checked again after reading and after waits,
 * so a signal can still stop an answer. line_quiet_ carries the line's timing from one frame to
 * the next, and context_ holds the socket that the answer goes to.
 */
#include "MeterServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "Console.h"
#include "ModbusFrame.h"

namespace {

// Writes everything, waiting for room on a non-blocking descriptor.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd room = {fd, POLLOUT, 0};
      ::poll(&room, 1, 1000);
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// options and signals are kept by reference and must outlive the server. A negative listen socket
// selects RTU.
MeterServer::MeterServer(const SimOptions& options, modbus_t* context, int listen_socket, SignalWatcher& signals)
    : options_(options),
      context_(context),
      listen_(listen_socket),
      signals_(signals),
      rtu_(listen_socket < 0),
      header_length_(modbus_get_header_length(context)),
      log_(options.log_path),
      start_(Clock::now()) {
  // timing_ exists just when pacing is asked for; the other methods take its presence as the
  // switch.
  if (options.pace_bits) timing_.emplace(options.baud, options.pace_bits);
  if (rtu_) reader_.emplace(modbus_get_socket(context), std::chrono::milliseconds(500));
  // The first unit is taken as the lowest, so the list must be non-empty and start with it: units
  // 3 and 5 with seed 100 get 100 and 102.
  int lowest = options.units.front();
  for (int id : options.units) {
    std::uint64_t seed = MeterUnit::SeedOf(options.seed, id, lowest);
    MeterModel::Settings settings{id, MeterModel::BaudCode(options.baud), MeterModel::ParityCode(options.parity)};
    units_[id] =
        std::make_unique<MeterUnit>(seed, settings, FaultPlan::ForUnit(options.fault_rules, id, seed), options.presets);
  }
}

MeterServer::~MeterServer() {
  for (int fd : clients_) ::close(fd);
}

void MeterServer::Run() {
  while (!ending_) {
    // Built anew each round because clients come and go: entry 0 is the signals, entry 1 the line
    // or listener, and clients start at 2.
    std::vector<struct pollfd> fds{{signals_.Fd(), POLLIN, 0}};
    if (rtu_) {
      fds.push_back({modbus_get_socket(context_), POLLIN, 0});
    } else {
      fds.push_back({listen_, POLLIN, 0});
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Console::Error("poll: %s", std::strerror(errno));
      return;
    }
    // Polls again after signals, so a mute or stop takes effect before requests that became
    // readable in the same round.
    if (fds[0].revents) {
      HandleSignals();
      continue;
    }
    if (rtu_) {
      if (fds[1].revents) ReceiveRtu();
      continue;
    }
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        clients_.push_back(client);
        Console::Info("TCP client connected (%zu open)", clients_.size());
      }
    }
    // Walks the snapshot in fds, so DropClient() can erase from clients_ meanwhile, and a client
    // just accepted waits for the next round.
    for (std::size_t i = 2; i < fds.size() && !ending_; ++i)
      if (fds[i].revents) Receive(fds[i].fd);
  }
}

void MeterServer::HandleSignals() {
  for (int signal : signals_.Take()) {
    switch (signal) {
      case SIGUSR1:
        // SIGUSR1 toggles, so two in a row cancel out; SIGUSR2 ends unmuted whatever came before.
        muted_ = !muted_;
        Console::Info(muted_ ? "muted: no answers until SIGUSR1 or SIGUSR2" : "unmuted");
        break;
      case SIGUSR2:
        Console::Info(muted_ ? "unmuted" : "unmuted (was not muted)");
        muted_ = false;
        break;
      default:
        Console::Info("ending on signal %d", signal);
        ending_ = true;
        break;
    }
  }
}

void MeterServer::ReceiveRtu() {
  // A signal sent before this request's bytes is acted on before it.
  HandleSignals();
  if (ending_) return;
  std::vector<std::uint8_t> frame;
  Clock::time_point first_byte;
  std::string why;
  auto served = [this](int unit) { return units_.count(unit) != 0; };
  switch (reader_->Read(frame, first_byte, why, served)) {
    case RtuReader::Result::Closed:
      Console::Info("end of input: the line hung up");
      ending_ = true;
      return;
    case RtuReader::Result::Broken:
      Console::Info("bad request: %s", why.c_str());
      // What is left of a broken frame must not be read as the start of the next one.
      modbus_flush(context_);
      return;
    case RtuReader::Result::Foreign:
      // Another meter's on a shared line: it takes the line's time all the same.
      PaceRequest(static_cast<int>(frame.size()), first_byte);
      Console::Info("ignored a request for unit %d", frame[0]);
      return;
    case RtuReader::Result::Frame:
      break;
  }
  PaceRequest(static_cast<int>(frame.size()), first_byte);
  // Signals that came while the frame was being read still apply to it.
  HandleSignals();
  if (!ending_) Handle(frame.data(), static_cast<int>(frame.size()));
}

void MeterServer::Receive(int socket) {
  HandleSignals();
  if (ending_) return;
  auto first_byte = Clock::now();
  // All clients share one context, so it is pointed at this socket for both the read and the
  // answer.
  modbus_set_socket(context_, socket);
  std::uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
  int length = modbus_receive(context_, adu);
  if (length <= 0) {
    // Saved first, as later calls may change errno. ECONNRESET is how libmodbus reports a closed
    // connection, so that one drops without the error message.
    int error = errno;
    if (length < 0 && error != ECONNRESET) Console::Info("TCP client dropped: %s", modbus_strerror(error));
    DropClient(socket);
    return;
  }
  PaceRequest(length, first_byte);
  HandleSignals();
  if (!ending_) Handle(adu, length);
  modbus_set_socket(context_, -1);
}

void MeterServer::PaceRequest(int length, Clock::time_point first_byte) {
  // Unpaced, late_us_ stays -1 and Record() leaves the tally alone.
  if (!timing_) return;
  // How late the request came after the silence that follows the line's last frame; one that
  // starts inside that silence is taken as sent at its end, and is not late.
  Clock::time_point silence_end = line_quiet_ ? *line_quiet_ + timing_->Silence() : first_byte;
  // A first byte 250 us after the silence gives 250, one inside it 0; with no earlier frame the
  // silence ends at the first byte, so the result is 0.
  late_us_ = static_cast<long>(
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(first_byte - silence_end).count()));
  if (options_.mode == SimOptions::Mode::Device) {
    // The request has crossed a real line at its own speed.
    line_quiet_ = Clock::now();
    answer_from_ = *line_quiet_ + timing_->Silence();
    return;
  }
  // Over a pty or a socket the request arrives all at once, possibly right after the last
  // answer: it is taken as sent at line speed from the end of that silence at the earliest,
  // and answered t3.5 after its last byte.
  auto start = std::max(first_byte, silence_end);
  line_quiet_ = start + length * timing_->Character();
  answer_from_ = *line_quiet_ + timing_->Silence();
}

void MeterServer::Handle(const std::uint8_t* adu, int length) {
  Request r = Request::Parse(adu, length, header_length_);
  // Unit 0 is a broadcast in RTU; over TCP it is looked up like other ids.
  bool broadcast = rtu_ && r.unit == 0;
  auto found = units_.find(r.unit);
  if (found == units_.end() && !broadcast) {
    Console::Info("ignored a request for unit %d", r.unit);
    return;
  }
  if (broadcast && !r.IsWrite()) return;
  ++sequence_;
  // A muted request is logged, but its write is not carried out and the fault plan is not
  // consulted.
  if (muted_) {
    Record(r, "muted", nullptr);
    return;
  }

  int code = r.ExceptionCode();
  if (broadcast) {
    // Every meter on the line carries it out; it is logged once, as unit 0.
    for (auto& unit : units_) {
      unit.second->Bank().Follow(unit.second->Model().At(ElapsedSeconds()));
      if (code == 0) unit.second->Bank().Write(r.address, r.values);
    }
    Record(r, code ? "illegal" : "ok", nullptr);
    return;
  }

  MeterUnit& unit = *found->second;
  RegisterBank& bank = unit.Bank();
  bank.Follow(unit.Model().At(ElapsedSeconds()));
  bool normal_write = code == 0 && r.IsWrite();
  const std::uint16_t* words = code == 0 && r.IsRead() ? bank.From(r.address) : nullptr;
  auto fault = unit.Faults().Select(r.function, normal_write);
  if (!fault) {
    Record(r, code ? "illegal" : "ok", words);
    AnswerNormally(unit, r, adu, length, code);
    return;
  }

  const char* outcome = FaultRule::Name(*fault);
  // Silent and Exception leave a write undone; Crc, Delay and Echo store it, so the register
  // changes even when the answer is spoilt, late or withheld.
  switch (*fault) {
    case FaultKind::Silent:
      Record(r, outcome, nullptr);
      return;
    case FaultKind::Exception:
      Record(r, outcome, nullptr);
      Send(r, r.ExceptionAnswer(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE));
      return;
    case FaultKind::Crc:
      if (normal_write) bank.Write(r.address, r.values);
      Record(r, outcome, nullptr);
      Send(r, NormalAnswer(unit, r, code), true);
      return;
    case FaultKind::Delay: {
      if (normal_write) bank.Write(r.address, r.values);
      Record(r, outcome, words);
      auto pdu = NormalAnswer(unit, r, code);
      // WaitUntil() handles signals, so a mute or stop during the delay withholds the answer.
      if (WaitUntil(Clock::now() + std::chrono::milliseconds(options_.delay_ms)) && !muted_) Send(r, pdu);
      return;
    }
    case FaultKind::Echo:
      bank.Write(r.address, r.values);
      Record(r, outcome, nullptr);
      Send(r, r.WriteAnswer(true));
      return;
  }
}

void MeterServer::Record(const Request& r, const char* outcome, const std::uint16_t* words) {
  log_.Record(sequence_, r, outcome, words, late_us_);
  if (late_us_ >= 0) lateness_.Record(late_us_);
}

void MeterServer::AnswerNormally(MeterUnit& unit, const Request& r, const std::uint8_t* adu, int length, int code) {
  RegisterBank& bank = unit.Bank();
  if (timing_) {
    if (code == 0 && r.IsWrite()) bank.Write(r.address, r.values);
    Send(r, NormalAnswer(unit, r, code));
    return;
  }
  int rc = code ? modbus_reply_exception(context_, adu, static_cast<unsigned>(code))
                : modbus_reply(context_, adu, length, bank.Mapping());
  if (rc < 0) Console::Error("answer not sent: %s", modbus_strerror(errno));
  // modbus_reply() stored the values in the mapping; without the pin the next Follow() would
  // replace them with readings.
  if (code == 0 && r.IsWrite()) bank.Pin(r.address, r.count);
}

std::vector<std::uint8_t> MeterServer::NormalAnswer(MeterUnit& unit, const Request& r, int code) {
  if (code) return r.ExceptionAnswer(code);
  return r.IsRead() ? r.ReadAnswer(unit.Bank().From(r.address)) : r.WriteAnswer(false);
}

void MeterServer::Send(const Request& r, const std::vector<std::uint8_t>& pdu, bool corrupt_crc) {
  WriteOut(rtu_ ? ModbusFrame::Rtu(r.unit, pdu, corrupt_crc) : ModbusFrame::Tcp(r.transaction_id, r.unit, pdu));
}

void MeterServer::WriteOut(const std::vector<std::uint8_t>& adu) {
  int fd = modbus_get_socket(context_);
  if (!timing_) {
    if (!WriteAll(fd, adu.data(), adu.size())) Console::Error("answer not sent: %s", std::strerror(errno));
    return;
  }
  if (!WaitUntil(answer_from_) || muted_) return;
  if (options_.mode == SimOptions::Mode::Device) {
    // A real port sends at its own baud rate.
    if (!WriteAll(fd, adu.data(), adu.size())) Console::Error("answer not sent: %s", std::strerror(errno));
    ::tcdrain(fd);
    // tcdrain() returns once the output has been sent, so the time is taken after the last byte
    // has left, not after queuing it.
    line_quiet_ = Clock::now();
    return;
  }
  // A byte reaches the other end one character time after it starts. The line is quiet once
  // the last byte is out: taken before its write, which the other end may see return first.
  auto next = Clock::now();
  Clock::time_point last_out;
  for (std::uint8_t byte : adu) {
    // Each due time is added to the previous one, not to the present, so a late wake-up does not
    // push back the bytes after it.
    next += timing_->Character();
    std::this_thread::sleep_until(next);
    last_out = Clock::now();
    if (!WriteAll(fd, &byte, 1)) {
      Console::Error("answer not sent: %s", std::strerror(errno));
      return;
    }
  }
  line_quiet_ = last_out;
}

// False means the server is ending; callers check muted_ themselves. A signal wakes ppoll() early,
// and the loop handles it and waits for the rest.
bool MeterServer::WaitUntil(Clock::time_point until) {
  for (;;) {
    HandleSignals();
    if (ending_) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    struct timespec timeout = {static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
    struct pollfd fd = {signals_.Fd(), POLLIN, 0};
    ::ppoll(&fd, 1, &timeout, nullptr);
  }
}

void MeterServer::DropClient(int socket) {
  ::close(socket);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), socket), clients_.end());
  // The closed descriptor's number may be reused, so the context must not keep it.
  modbus_set_socket(context_, -1);
  Console::Info("TCP client gone (%zu open)", clients_.size());
}

double MeterServer::ElapsedSeconds() const {
  // Frozen time stays at 0, so unwritten registers keep their first readings.
  if (options_.freeze) return 0.0;
  return std::chrono::duration<double>(Clock::now() - start_).count();
}
