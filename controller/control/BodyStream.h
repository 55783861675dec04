#ifndef QOR_CONTROLLER_CONTROL_BODYSTREAM_H
#define QOR_CONTROLLER_CONTROL_BODYSTREAM_H

#include <functional>
#include <string>

// An answer's body that comes in pieces (the event stream, a CSV export): the connection asks
// for the next piece only once it has written the last one, so a client that reads slowly
// holds back what feeds it rather than letting text pile up in the host.
class BodyStream {
 public:
  // More: another piece follows. Last: none follows; the body ends after it. Failed: the body
  // cannot be finished; the connection ends without its end, so the client sees it cut short.
  enum class Piece { More, Last, Failed };
  using Deliver = std::function<void(std::string text, Piece piece)>;

  virtual ~BodyStream() = default;
  // Called on the server's thread; `deliver` is called once, on the server's thread, now or
  // when the next piece is there.
  virtual void Next(Deliver deliver) = 0;
  // The connection ended before the last piece: a piece still being made goes nowhere.
  virtual void Cancel() {}
};

#endif
