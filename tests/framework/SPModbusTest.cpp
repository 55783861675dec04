// The runtime's side of a transaction: what goes on the line and what reaches the device.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryLink.h"
#include "OutputCapture.h"
#include "RecordingController.h"
#include "SPModbus.h"

namespace {

// Records what process_payload receives.
class ProbeDevice : public SPModbus {
 public:
  explicit ProbeDevice(RecordingController& controller) { AttachController(&controller); }
  int process_payload(tab_type table, unsigned int count) override {
    ++payloads;
    last_table = table;
    last_count = count;
    // Copies the words, so checks made after the answer do not depend on what resp_regs_ holds by
    // then.
    words.assign(resp_regs_, resp_regs_ + count);
    return 0;
  }
  int on_error() override {
    ++errors;
    return 0;
  }
  // Declaring this overload hides the base's others of the same name; the using-declaration below
  // makes them visible again.
  int LoadFromCache(const unsigned char*, int) override { return 0; }
  using VDeviceInterface::LoadFromCache;

  int payloads = 0;
  int errors = 0;
  // Starts as the table a register read reports, so a check for that value means something only
  // together with payloads being 1.
  tab_type last_table = TAB_HOLDING_REGISTERS;
  unsigned int last_count = 0;
  std::vector<uint16_t> words;
};

class SPModbusTest : public testing::Test {
 protected:
  // The first open of the line, which the reopening test counts as one of its two.
  SPModbusTest() : device(controller) { device.OpenPort(); }
  MemoryLink& link() { return controller.link(); }

  // Must stay above device: members are built in this order and destroyed in reverse, so the
  // controller exists for as long as the device is attached to it.
  RecordingController controller;
  ProbeDevice device;
};

TEST_F(SPModbusTest, ReadSendsItsRequestAndDecodesTheWords) {
  // A return of 0 means the request went out, not that it was answered: the device stays in
  // processing until the link delivers an answer.
  ASSERT_EQ(0, device.modbus_read_registers(10, 3));
  ASSERT_EQ(1u, link().Requests().size());
  const ModbusRequest& r = link().Requests()[0];
  EXPECT_EQ(3, r.function);
  EXPECT_EQ(10, r.address);
  EXPECT_EQ(3, r.count);
  EXPECT_EQ(1, r.unit);
  EXPECT_TRUE(device.IsProcessing());

  link().Answer({0x0102, 0xFFFF, 7});
  EXPECT_EQ(1, device.payloads);
  EXPECT_EQ(SPModbus::TAB_HOLDING_REGISTERS, device.last_table);
  EXPECT_EQ((std::vector<uint16_t>{0x0102, 0xFFFF, 7}), device.words);
  EXPECT_FALSE(device.IsProcessing());
}

TEST_F(SPModbusTest, WriteAnswersCarryTheEcho) {
  device.modbus_write_register(40, 7);
  EXPECT_EQ((std::vector<uint16_t>{7}), link().Requests().back().values);
  // Echoes 8 although 7 was written, which shows that the first word comes from the answer and not
  // from the request.
  link().AnswerEcho(8);
  EXPECT_EQ(SPModbus::TAB_WRITE_SINGLE, device.last_table);
  EXPECT_EQ(8, device.words.at(0));
  EXPECT_EQ(40, device.words.at(1));

  const unsigned short values[] = {1, 2, 3};
  device.modbus_write_registers(100, 3, values);
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 3}), link().Requests().back().values);
  link().AnswerEcho();
  EXPECT_EQ(SPModbus::TAB_WRITE_MULTIPLE, device.last_table);
  // A multiple write reports three words: function code 16, the register count and the start
  // address. A single write reports the value and then the address.
  EXPECT_EQ(16, device.words.at(0));
  EXPECT_EQ(3, device.words.at(1));
  EXPECT_EQ(100, device.words.at(2));
}

// Only a validated answer reaches process_payload; everything else is an error.
TEST_F(SPModbusTest, FailedOrMismatchedExchangesGoToOnError) {
  // The function picks the request, and failure matters only when pdu is empty. In "short read"
  // the byte count 4 is followed by just two bytes; in "wrong byte count" it says 2 where two
  // registers need 4; the echo's address 0x0029 is 41 where 40 was written.
  struct Case {
    const char* what;
    int function;
    std::vector<uint8_t> pdu;  // empty: the link fails the exchange
    ExchangeError failure;
    ExchangeError reported;
  } cases[] = {
      {"time-out", 3, {}, EXCHANGE_TIMEOUT, EXCHANGE_TIMEOUT},
      {"bad CRC", 3, {}, EXCHANGE_BAD_CRC, EXCHANGE_BAD_CRC},
      {"exception answer", 3, {0x83, 0x02}, EXCHANGE_OK, EXCHANGE_EXCEPTION},
      {"short read", 3, {0x03, 0x04, 0x00, 0x01}, EXCHANGE_OK, EXCHANGE_BAD_ANSWER},
      {"wrong byte count", 3, {0x03, 0x02, 0x00, 0x01}, EXCHANGE_OK, EXCHANGE_BAD_ANSWER},
      {"wrong function", 3, {0x04, 0x04, 0, 1, 0, 2}, EXCHANGE_OK, EXCHANGE_BAD_ANSWER},
      {"write echo for another address", 6, {0x06, 0x00, 0x29, 0x00, 0x07}, EXCHANGE_OK, EXCHANGE_BAD_ANSWER},
      {"short write echo", 16, {0x10, 0x00, 0x28}, EXCHANGE_OK, EXCHANGE_BAD_ANSWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One device and one controller serve all the cases, so both are reset to let the counts below
    // belong to this case alone.
    device.payloads = device.errors = 0;
    controller.Clear();
    const unsigned short value = 7;
    if (c.function == 3) device.modbus_read_registers(10, 2);
    if (c.function == 6) device.modbus_write_register(40, 7);
    if (c.function == 16) device.modbus_write_registers(40, 1, &value);
    if (c.pdu.empty())
      link().Fail(c.failure);
    else
      link().AnswerPdu(c.pdu);
    EXPECT_EQ(0, device.payloads);
    EXPECT_EQ(1, device.errors);
    // Guards the index on the next line; being fatal, it also ends the whole loop and not just
    // this case.
    ASSERT_EQ(1u, controller.Of("exchange").size());
    EXPECT_EQ(c.reported, controller.Of("exchange")[0].error);
    EXPECT_FALSE(device.IsProcessing());
  }
}

TEST_F(SPModbusTest, RequestsOutsideModbusLimitsAreNotSent) {
  // Modbus allows 123 registers in a multiple write and 125 in a read, so 124 and 126 are each one
  // too many; 65536 does not fit a 16-bit address or value. The vector really holds 124 words, so
  // the count alone is at fault.
  const std::vector<unsigned short> many(124, 1);
  EXPECT_EQ(-1, device.modbus_read_registers(10, 0));
  EXPECT_EQ(-1, device.modbus_read_registers(10, 126));
  EXPECT_EQ(-1, device.modbus_write_registers(10, 124, many.data()));
  EXPECT_EQ(-1, device.modbus_write_register(10, 65536));
  EXPECT_EQ(-1, device.modbus_read_registers(65536, 1));
  EXPECT_TRUE(link().Requests().empty());
}

TEST_F(SPModbusTest, ClosedLineFailsAtOnceAndReopensOnTheNextPoll) {
  device.ClosePort();
  EXPECT_EQ(-1, device.modbus_read_registers(10, 2));
  // The error is reported within the call itself, as no answer will ever come for a request that
  // was not sent.
  EXPECT_EQ(1, device.errors);
  EXPECT_TRUE(link().Requests().empty());
  // The poll reopens the line by itself; no call to OpenPort is needed after ClosePort.
  EXPECT_EQ(1, device.RefreshStatus());
  EXPECT_TRUE(link().IsOpen());
  EXPECT_EQ(2, link().OpenCount());
}

TEST_F(SPModbusTest, PortThatWillNotOpenIsReportedAndRetried) {
  device.ClosePort();
  link().SetOpenFails(true);
  // With the line still closed the poll returns 0 and records one "open failed"; once opening
  // works, the same call returns 1.
  EXPECT_EQ(0, device.RefreshStatus());
  EXPECT_EQ(1u, controller.Of("open failed").size());
  link().SetOpenFails(false);
  EXPECT_EQ(1, device.RefreshStatus());
  EXPECT_TRUE(link().IsOpen());
}

}  // namespace
