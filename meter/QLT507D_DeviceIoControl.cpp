#include <string.h>

#include <iostream>
#include <string>

#include "QLT507D.h"

namespace {

// Input words are native 16-bit values; the buffer need not be aligned for them.
uint16_t Word(const void* in, int index) {
  uint16_t w;
  memcpy(&w, static_cast<const unsigned char*>(in) + 2 * index, sizeof w);
  return w;
}

}  // namespace

int QLT507D::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) {
  std::cout << "QLT507D::DeviceIoControl " << code << std::endl;
  // A negative length, or no buffer, holds nothing.
  const int capacity = (out == NULL || outLen < 0) ? 0 : outLen;

  switch (code) {
    case 206:
    case 210:
      return StartWrite(code, in, inLen);

    case 310: {
      cmd_ = 310;
      write_result_ = -1;
      QORSPDevice::OpenPort();
      if (in == NULL || inLen < 0) return -1;
      Json::Value request;
      Json::Reader reader;
      if (!reader.parse(std::string(static_cast<const char*>(in), static_cast<size_t>(inLen)), request, true))
        return -1;
      return QORVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
    }

    case 320:
      cmd_ = 320;
      write_result_ = -1;
      QORSPDevice::OpenPort();
      return QORVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);

    case 801: {
      std::string text;
      {
        // Written under the lock: a refresh on another thread changes doc_ in place.
        std::lock_guard<std::mutex> lock(doc_mutex_);
        UpdateDoc();
        text = Json::FastWriter().write(doc_);
      }
      outUsed = static_cast<int>(text.size());
      if (static_cast<size_t>(capacity) < text.size()) return -1;
      memcpy(out, text.data(), text.size());
      return 0;
    }

    case 803: {
      RefreshDoc();
      const Json::Value* doc = &doc_;
      outUsed = static_cast<int>(sizeof doc);
      if (static_cast<size_t>(capacity) < sizeof doc) return -1;
      memcpy(out, &doc, sizeof doc);
      return 0;
    }

    default:
      if (capacity < 4) {
        outUsed = 0;
      } else {
        const int32_t result = write_result_;
        memcpy(out, &result, sizeof result);
        outUsed = 4;
      }
      return QORVDevice::DeviceIoControl(code, in, inLen, out, outLen, outUsed);
  }
}

// Starts a write of one register (206) or of several (210); the answer is judged when it
// arrives. A buffer too short for an address and a value starts nothing.
int QLT507D::StartWrite(int code, const void* in, int inLen) {
  if (in == NULL || inLen < 4) return -1;
  cmd_ = code;
  write_result_ = -1;
  QORSPDevice::OpenPort();
  const int address = Word(in, 0);
  if (code == 206) {
    write_expect_ = Word(in, 1);
    modbus_write_register(address, write_expect_);
  } else {
    write_expect_ = inLen / 2 - 1;
    modbus_write_registers(address, write_expect_,
                           reinterpret_cast<const unsigned short*>(static_cast<const unsigned char*>(in) + 2));
  }
  return 0;
}
