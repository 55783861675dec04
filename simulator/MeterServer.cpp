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
bool writeAll(int fd, const std::uint8_t* data, std::size_t length) {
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

MeterServer::MeterServer(const SimOptions& options, modbus_t* context, int listenSocket, SignalWatcher& signals)
    : options_(options),
      context_(context),
      listen_(listenSocket),
      signals_(signals),
      rtu_(listenSocket < 0),
      headerLength_(modbus_get_header_length(context)),
      log_(options.logPath),
      start_(Clock::now()) {
  if (options.paceBits) timing_.emplace(options.baud, options.paceBits);
  if (rtu_) reader_.emplace(modbus_get_socket(context), std::chrono::milliseconds(500));
  int lowest = options.units.front();
  for (int id : options.units) {
    std::uint64_t seed = MeterUnit::seedOf(options.seed, id, lowest);
    MeterModel::Settings settings{id, MeterModel::baudCode(options.baud), MeterModel::parityCode(options.parity)};
    units_[id] =
        std::make_unique<MeterUnit>(seed, settings, FaultPlan::forUnit(options.faultRules, id, seed), options.presets);
  }
}

MeterServer::~MeterServer() {
  for (int fd : clients_) ::close(fd);
}

void MeterServer::run() {
  while (!ending_) {
    std::vector<struct pollfd> fds{{signals_.fd(), POLLIN, 0}};
    if (rtu_) {
      fds.push_back({modbus_get_socket(context_), POLLIN, 0});
    } else {
      fds.push_back({listen_, POLLIN, 0});
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Console::error("poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents) {
      handleSignals();
      continue;
    }
    if (rtu_) {
      if (fds[1].revents) receiveRtu();
      continue;
    }
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        clients_.push_back(client);
        Console::info("TCP client connected (%zu open)", clients_.size());
      }
    }
    for (std::size_t i = 2; i < fds.size() && !ending_; ++i)
      if (fds[i].revents) receive(fds[i].fd);
  }
}

void MeterServer::handleSignals() {
  for (int signal : signals_.take()) {
    switch (signal) {
      case SIGUSR1:
        muted_ = !muted_;
        Console::info(muted_ ? "muted: no answers until SIGUSR1 or SIGUSR2" : "unmuted");
        break;
      case SIGUSR2:
        Console::info(muted_ ? "unmuted" : "unmuted (was not muted)");
        muted_ = false;
        break;
      default:
        Console::info("ending on signal %d", signal);
        ending_ = true;
        break;
    }
  }
}

void MeterServer::receiveRtu() {
  // A signal sent before this request's bytes is acted on before it.
  handleSignals();
  if (ending_) return;
  std::vector<std::uint8_t> frame;
  Clock::time_point firstByte;
  std::string why;
  auto served = [this](int unit) { return units_.count(unit) != 0; };
  switch (reader_->read(frame, firstByte, why, served)) {
    case RtuReader::Result::Closed:
      Console::info("end of input: the line hung up");
      ending_ = true;
      return;
    case RtuReader::Result::Broken:
      Console::info("bad request: %s", why.c_str());
      // What is left of a broken frame must not be read as the start of the next one.
      modbus_flush(context_);
      return;
    case RtuReader::Result::Foreign:
      // Another meter's on a shared line: it takes the line's time all the same.
      paceRequest(static_cast<int>(frame.size()), firstByte);
      Console::info("ignored a request for unit %d", frame[0]);
      return;
    case RtuReader::Result::Frame:
      break;
  }
  paceRequest(static_cast<int>(frame.size()), firstByte);
  handleSignals();
  if (!ending_) handle(frame.data(), static_cast<int>(frame.size()));
}

void MeterServer::receive(int socket) {
  handleSignals();
  if (ending_) return;
  auto firstByte = Clock::now();
  modbus_set_socket(context_, socket);
  std::uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
  int length = modbus_receive(context_, adu);
  if (length <= 0) {
    int error = errno;
    if (length < 0 && error != ECONNRESET) Console::info("TCP client dropped: %s", modbus_strerror(error));
    dropClient(socket);
    return;
  }
  paceRequest(length, firstByte);
  handleSignals();
  if (!ending_) handle(adu, length);
  modbus_set_socket(context_, -1);
}

void MeterServer::paceRequest(int length, Clock::time_point firstByte) {
  if (!timing_) return;
  // How late the request came after the silence that follows the line's last frame; one that
  // starts inside that silence is taken as sent at its end, and is not late.
  Clock::time_point silenceEnd = lineQuiet_ ? *lineQuiet_ + timing_->silence() : firstByte;
  lateUs_ = static_cast<long>(
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(firstByte - silenceEnd).count()));
  if (options_.mode == SimOptions::Mode::Device) {
    // The request has crossed a real line at its own speed.
    lineQuiet_ = Clock::now();
    answerFrom_ = *lineQuiet_ + timing_->silence();
    return;
  }
  // Over a pty or a socket the request arrives all at once, possibly right after the last
  // answer: it is taken as sent at line speed from the end of that silence at the earliest,
  // and answered t3.5 after its last byte.
  auto start = std::max(firstByte, silenceEnd);
  lineQuiet_ = start + length * timing_->character();
  answerFrom_ = *lineQuiet_ + timing_->silence();
}

void MeterServer::handle(const std::uint8_t* adu, int length) {
  Request r = Request::parse(adu, length, headerLength_);
  bool broadcast = rtu_ && r.unit == 0;
  auto found = units_.find(r.unit);
  if (found == units_.end() && !broadcast) {
    Console::info("ignored a request for unit %d", r.unit);
    return;
  }
  if (broadcast && !r.isWrite()) return;
  ++sequence_;
  if (muted_) {
    record(r, "muted", nullptr);
    return;
  }

  int code = r.exceptionCode();
  if (broadcast) {
    // Every meter on the line carries it out; it is logged once, as unit 0.
    for (auto& unit : units_) {
      unit.second->bank().follow(unit.second->model().at(elapsedSeconds()));
      if (code == 0) unit.second->bank().write(r.address, r.values);
    }
    record(r, code ? "illegal" : "ok", nullptr);
    return;
  }

  MeterUnit& unit = *found->second;
  RegisterBank& bank = unit.bank();
  bank.follow(unit.model().at(elapsedSeconds()));
  bool normalWrite = code == 0 && r.isWrite();
  const std::uint16_t* words = code == 0 && r.isRead() ? bank.from(r.address) : nullptr;
  auto fault = unit.faults().select(r.function, normalWrite);
  if (!fault) {
    record(r, code ? "illegal" : "ok", words);
    answerNormally(unit, r, adu, length, code);
    return;
  }

  const char* outcome = FaultRule::name(*fault);
  switch (*fault) {
    case FaultRule::Kind::Silent:
      record(r, outcome, nullptr);
      return;
    case FaultRule::Kind::Exception:
      record(r, outcome, nullptr);
      send(r, r.exceptionAnswer(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE));
      return;
    case FaultRule::Kind::Crc:
      if (normalWrite) bank.write(r.address, r.values);
      record(r, outcome, nullptr);
      send(r, normalAnswer(unit, r, code), true);
      return;
    case FaultRule::Kind::Delay: {
      if (normalWrite) bank.write(r.address, r.values);
      record(r, outcome, words);
      auto pdu = normalAnswer(unit, r, code);
      if (waitUntil(Clock::now() + std::chrono::milliseconds(options_.delayMs)) && !muted_) send(r, pdu);
      return;
    }
    case FaultRule::Kind::Echo:
      bank.write(r.address, r.values);
      record(r, outcome, nullptr);
      send(r, r.writeAnswer(true));
      return;
  }
}

void MeterServer::record(const Request& r, const char* outcome, const std::uint16_t* words) {
  log_.record(sequence_, r, outcome, words, lateUs_);
  if (lateUs_ >= 0) lateness_.record(lateUs_);
}

void MeterServer::answerNormally(MeterUnit& unit, const Request& r, const std::uint8_t* adu, int length, int code) {
  RegisterBank& bank = unit.bank();
  if (timing_) {
    if (code == 0 && r.isWrite()) bank.write(r.address, r.values);
    send(r, normalAnswer(unit, r, code));
    return;
  }
  int rc = code ? modbus_reply_exception(context_, adu, static_cast<unsigned>(code))
                : modbus_reply(context_, adu, length, bank.mapping());
  if (rc < 0) Console::error("answer not sent: %s", modbus_strerror(errno));
  if (code == 0 && r.isWrite()) bank.pin(r.address, r.count);
}

std::vector<std::uint8_t> MeterServer::normalAnswer(MeterUnit& unit, const Request& r, int code) {
  if (code) return r.exceptionAnswer(code);
  return r.isRead() ? r.readAnswer(unit.bank().from(r.address)) : r.writeAnswer(false);
}

void MeterServer::send(const Request& r, const std::vector<std::uint8_t>& pdu, bool corruptCrc) {
  writeOut(rtu_ ? ModbusFrame::rtu(r.unit, pdu, corruptCrc) : ModbusFrame::tcp(r.transactionId, r.unit, pdu));
}

void MeterServer::writeOut(const std::vector<std::uint8_t>& adu) {
  int fd = modbus_get_socket(context_);
  if (!timing_) {
    if (!writeAll(fd, adu.data(), adu.size())) Console::error("answer not sent: %s", std::strerror(errno));
    return;
  }
  if (!waitUntil(answerFrom_) || muted_) return;
  if (options_.mode == SimOptions::Mode::Device) {
    // A real port sends at its own baud rate.
    if (!writeAll(fd, adu.data(), adu.size())) Console::error("answer not sent: %s", std::strerror(errno));
    ::tcdrain(fd);
    lineQuiet_ = Clock::now();
    return;
  }
  // A byte reaches the other end one character time after it starts.
  auto next = Clock::now();
  for (std::uint8_t byte : adu) {
    next += timing_->character();
    std::this_thread::sleep_until(next);
    if (!writeAll(fd, &byte, 1)) {
      Console::error("answer not sent: %s", std::strerror(errno));
      return;
    }
  }
  lineQuiet_ = Clock::now();
}

bool MeterServer::waitUntil(Clock::time_point until) {
  for (;;) {
    handleSignals();
    if (ending_) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    struct timespec timeout = {static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
    struct pollfd fd = {signals_.fd(), POLLIN, 0};
    ::ppoll(&fd, 1, &timeout, nullptr);
  }
}

void MeterServer::dropClient(int socket) {
  ::close(socket);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), socket), clients_.end());
  modbus_set_socket(context_, -1);
  Console::info("TCP client gone (%zu open)", clients_.size());
}

double MeterServer::elapsedSeconds() const {
  if (options_.freeze) return 0.0;
  return std::chrono::duration<double>(Clock::now() - start_).count();
}
