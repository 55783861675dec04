#include "MeterServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "Console.h"
#include "ModbusFrame.h"

namespace {

// Writes everything, waiting for room on a non-blocking descriptor.
bool writeAll(int fd, const std::uint8_t* data, std::size_t length)
{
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

MeterModel::Settings settingsOf(const SimOptions& o)
{
    return {o.unit, MeterModel::baudCode(o.baud), MeterModel::parityCode(o.parity)};
}

} // namespace

MeterServer::MeterServer(const SimOptions& options, modbus_t* context, int listenSocket,
                         SignalWatcher& signals)
    : options_(options),
      context_(context),
      listen_(listenSocket),
      signals_(signals),
      rtu_(listenSocket < 0),
      headerLength_(modbus_get_header_length(context)),
      model_(options.seed, settingsOf(options)),
      faults_(options.faults),
      log_(options.logPath),
      start_(Clock::now())
{
    if (options.paceBits)
        timing_.emplace(options.baud, options.paceBits);
    bank_.follow(model_.at(0.0));
    for (const auto& preset : options.presets)
        bank_.write(preset.first, {preset.second});
}

MeterServer::~MeterServer()
{
    for (int fd : clients_)
        ::close(fd);
}

void MeterServer::run()
{
    while (!ending_) {
        std::vector<struct pollfd> fds{{signals_.fd(), POLLIN, 0}};
        if (rtu_) {
            fds.push_back({modbus_get_socket(context_), POLLIN, 0});
        } else {
            fds.push_back({listen_, POLLIN, 0});
            for (int fd : clients_)
                fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            Console::error("poll: %s", std::strerror(errno));
            return;
        }
        if (fds[0].revents) {
            handleSignals();
            continue;
        }
        if (rtu_) {
            if (fds[1].revents)
                receive(fds[1].fd);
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
            if (fds[i].revents)
                receive(fds[i].fd);
    }
}

void MeterServer::handleSignals()
{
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

void MeterServer::receive(int socket)
{
    // A signal sent before this request's bytes is acted on before it.
    handleSignals();
    if (ending_)
        return;
    if (!rtu_)
        modbus_set_socket(context_, socket);
    std::uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
    int length = modbus_receive(context_, adu);
    if (length > 0)
        paceRequest(length);
    if (length < 0) {
        int error = errno;
        if (rtu_) {
            Console::info("bad request: %s", modbus_strerror(error));
            // What is left of a broken frame must not be read as the start of the next one.
            modbus_flush(context_);
        } else {
            if (error != ECONNRESET)
                Console::info("TCP client dropped: %s", modbus_strerror(error));
            dropClient(socket);
        }
        return;
    }
    if (length == 0) {
        // An RTU frame for another unit, which libmodbus has already skipped.
        Console::info("ignored a request for unit %d", adu[0]);
        skipForeignAnswer();
        return;
    }
    handleSignals();
    if (!ending_)
        handle(adu, length);
    if (!rtu_)
        modbus_set_socket(context_, -1);
}

void MeterServer::paceRequest(int length)
{
    if (!timing_)
        return;
    auto arrived = Clock::now();
    if (options_.mode == SimOptions::Mode::Device) {
        // The request has crossed a real line at its own speed.
        answerFrom_ = arrived + timing_->silence();
        return;
    }
    // Over a pty or a socket the request arrives all at once, possibly right after the last
    // answer: it is taken as sent at line speed, starting no earlier than t3.5 after the line
    // went quiet, and answered t3.5 after its last byte.
    auto start = std::max(arrived, lineQuiet_ + timing_->silence());
    lineQuiet_ = start + length * timing_->character();
    answerFrom_ = lineQuiet_ + timing_->silence();
}

void MeterServer::skipForeignAnswer()
{
    // After a request for another unit, libmodbus takes the next frame, whatever it is, for
    // that unit's answer and drops it. No other unit answers on this line, so while nothing is
    // pending let libmodbus wait a microsecond for that answer and give up: otherwise the
    // master's next request to this meter would be lost.
    struct pollfd pending = {modbus_get_socket(context_), POLLIN, 0};
    if (::poll(&pending, 1, 0) != 0)
        return;
    std::uint32_t seconds = 0, microseconds = 0;
    modbus_get_response_timeout(context_, &seconds, &microseconds);
    modbus_set_response_timeout(context_, 0, 1);
    std::uint8_t ignored[MODBUS_RTU_MAX_ADU_LENGTH];
    modbus_receive(context_, ignored);
    modbus_set_response_timeout(context_, seconds, microseconds);
}

void MeterServer::handle(const std::uint8_t* adu, int length)
{
    Request r = Request::parse(adu, length, headerLength_);
    bool broadcast = rtu_ && r.unit == 0;
    if (r.unit != options_.unit && !broadcast) {
        Console::info("ignored a request for unit %d", r.unit);
        return;
    }
    if (broadcast && !r.isWrite())
        return;
    ++sequence_;
    if (muted_) {
        log_.record(sequence_, r, "muted", nullptr);
        return;
    }

    bank_.follow(model_.at(elapsedSeconds()));
    int code = r.exceptionCode();
    if (broadcast) {
        if (code == 0)
            bank_.write(r.address, r.values);
        log_.record(sequence_, r, code ? "illegal" : "ok", nullptr);
        return;
    }

    bool normalWrite = code == 0 && r.isWrite();
    const std::uint16_t* words = code == 0 && r.isRead() ? bank_.from(r.address) : nullptr;
    auto fault = faults_.select(r.function, normalWrite);
    if (!fault) {
        log_.record(sequence_, r, code ? "illegal" : "ok", words);
        answerNormally(r, adu, length, code);
        return;
    }

    const char* outcome = FaultRule::name(*fault);
    switch (*fault) {
    case FaultRule::Kind::Silent:
        log_.record(sequence_, r, outcome, nullptr);
        return;
    case FaultRule::Kind::Exception:
        log_.record(sequence_, r, outcome, nullptr);
        send(r, r.exceptionAnswer(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE));
        return;
    case FaultRule::Kind::Crc:
        if (normalWrite)
            bank_.write(r.address, r.values);
        log_.record(sequence_, r, outcome, nullptr);
        send(r, normalAnswer(r, code), true);
        return;
    case FaultRule::Kind::Delay: {
        if (normalWrite)
            bank_.write(r.address, r.values);
        log_.record(sequence_, r, outcome, words);
        auto pdu = normalAnswer(r, code);
        if (waitUntil(Clock::now() + std::chrono::milliseconds(options_.delayMs)) && !muted_)
            send(r, pdu);
        return;
    }
    case FaultRule::Kind::Echo:
        bank_.write(r.address, r.values);
        log_.record(sequence_, r, outcome, nullptr);
        send(r, r.writeAnswer(true));
        return;
    }
}

void MeterServer::answerNormally(const Request& r, const std::uint8_t* adu, int length, int code)
{
    if (timing_) {
        if (code == 0 && r.isWrite())
            bank_.write(r.address, r.values);
        send(r, normalAnswer(r, code));
        return;
    }
    int rc = code ? modbus_reply_exception(context_, adu, static_cast<unsigned>(code))
                  : modbus_reply(context_, adu, length, bank_.mapping());
    if (rc < 0)
        Console::error("answer not sent: %s", modbus_strerror(errno));
    if (code == 0 && r.isWrite())
        bank_.pin(r.address, r.count);
}

std::vector<std::uint8_t> MeterServer::normalAnswer(const Request& r, int code) const
{
    if (code)
        return r.exceptionAnswer(code);
    return r.isRead() ? r.readAnswer(bank_.from(r.address)) : r.writeAnswer(false);
}

void MeterServer::send(const Request& r, const std::vector<std::uint8_t>& pdu, bool corruptCrc)
{
    writeOut(rtu_ ? ModbusFrame::rtu(r.unit, pdu, corruptCrc)
                  : ModbusFrame::tcp(r.transactionId, r.unit, pdu));
}

void MeterServer::writeOut(const std::vector<std::uint8_t>& adu)
{
    int fd = modbus_get_socket(context_);
    if (!timing_) {
        if (!writeAll(fd, adu.data(), adu.size()))
            Console::error("answer not sent: %s", std::strerror(errno));
        return;
    }
    if (!waitUntil(answerFrom_) || muted_)
        return;
    if (options_.mode == SimOptions::Mode::Device) {
        // A real port sends at its own baud rate.
        if (!writeAll(fd, adu.data(), adu.size()))
            Console::error("answer not sent: %s", std::strerror(errno));
        ::tcdrain(fd);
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

bool MeterServer::waitUntil(Clock::time_point until)
{
    for (;;) {
        handleSignals();
        if (ending_)
            return false;
        auto now = Clock::now();
        if (now >= until)
            return true;
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        struct timespec timeout = {static_cast<time_t>(left.count() / 1000000000),
                                   static_cast<long>(left.count() % 1000000000)};
        struct pollfd fd = {signals_.fd(), POLLIN, 0};
        ::ppoll(&fd, 1, &timeout, nullptr);
    }
}

void MeterServer::dropClient(int socket)
{
    ::close(socket);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), socket), clients_.end());
    modbus_set_socket(context_, -1);
    Console::info("TCP client gone (%zu open)", clients_.size());
}

double MeterServer::elapsedSeconds() const
{
    if (options_.freeze)
        return 0.0;
    return std::chrono::duration<double>(Clock::now() - start_).count();
}
