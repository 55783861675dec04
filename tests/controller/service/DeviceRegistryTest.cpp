// The controller's lines, with meters from the plug-in's own code.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/DeviceRegistry.h"

namespace {

// Checks that the registry gives devices on the same port or TCP address one shared link, whatever
// their unit, and refuses settings that clash with a link it already has. The helper's ports
// differ only in device and unit, so a different result can come only from those two.
SerialPortConfig Serial(const std::string& device, int unit) {
  SerialPortConfig port;
  port.device = device;
  port.unit_id = unit;
  port.baud = 9600;
  port.data_bits = 8;
  port.stop_bits = 1;
  return port;
}

TEST(HostControllerLinks, DevicesOnOneLineShareItsLink) {
  DeviceRegistry controller(3);
  const std::shared_ptr<ModbusLink> a = controller.LinkFor(Serial("/dev/ttyUSB0", 1));
  const std::shared_ptr<ModbusLink> b = controller.LinkFor(Serial("/dev/ttyUSB0", 2));
  const std::shared_ptr<ModbusLink> c = controller.LinkFor(Serial("/dev/ttyUSB1", 1));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ("/dev/ttyUSB0", a->Name());

  // The link was made at 9600 baud, so asking for the same device at 19200 gives null.
  SerialPortConfig faster = Serial("/dev/ttyUSB0", 3);
  faster.baud = 19200;
  EXPECT_EQ(nullptr, controller.LinkFor(faster));

  SerialPortConfig tcp;
  tcp.tcp_host = "127.0.0.1";
  tcp.tcp_port = 1502;
  EXPECT_EQ(controller.LinkFor(tcp), controller.LinkFor(tcp));
  EXPECT_EQ("127.0.0.1:1502", controller.LinkFor(tcp)->Name());
}

}  // namespace
