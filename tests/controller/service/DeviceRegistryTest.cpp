// The controller's lines and store, with meters from the plug-in's own code.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "service/DeviceRegistry.h"
#include "store/HistoryStore.h"

namespace {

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

  SerialPortConfig faster = Serial("/dev/ttyUSB0", 3);
  faster.baud = 19200;
  EXPECT_EQ(nullptr, controller.LinkFor(faster));

  SerialPortConfig tcp;
  tcp.tcp_host = "127.0.0.1";
  tcp.tcp_port = 1502;
  EXPECT_EQ(controller.LinkFor(tcp), controller.LinkFor(tcp));
  EXPECT_EQ("127.0.0.1:1502", controller.LinkFor(tcp)->Name());
}

class HistoryStoreTest : public testing::Test {
 protected:
  HistoryStoreTest() {
    char pattern[] = "/tmp/qlt507d-store-test.XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/store.db";
  }
  ~HistoryStoreTest() override {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
    unlink((dir_ + "/text").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

TEST_F(HistoryStoreTest, TheCacheKeepsTheLastRecordOfEachDataId) {
  std::string error;
  {
    HistoryStore store;
    ASSERT_TRUE(store.Open(path_, error)) << error;
    ASSERT_TRUE(store.PutCache(7, 5156, "first", 5, error)) << error;
    ASSERT_TRUE(store.PutCache(8, 5156, "other", 5, error)) << error;
    ASSERT_TRUE(store.PutCache(7, 5157, "second", 6, error)) << error;
    ASSERT_TRUE(store.AppendHistory(7, 5157, "h1", 2, error)) << error;
  }
  // A new store on the same file: the program after a restart.
  HistoryStore store;
  ASSERT_TRUE(store.Open(path_, error)) << error;
  HistoryStore::Row row;
  ASSERT_TRUE(store.Cached(7, row));
  EXPECT_EQ(7u, row.data_id);
  EXPECT_EQ(5157, row.record_id);
  EXPECT_EQ("second", row.record);
  EXPECT_EQ(23u, row.time.size());  // "YYYY-MM-DD HH:MM:SS.mmm"
  ASSERT_TRUE(store.Cached(8, row));
  EXPECT_EQ("other", row.record);
  EXPECT_FALSE(store.Cached(9, row));
  // A record with a NUL in it comes back whole.
  ASSERT_TRUE(store.PutCache(9, 1, std::string("a\0b", 3).data(), 3, error));
  ASSERT_TRUE(store.Cached(9, row));
  EXPECT_EQ(std::string("a\0b", 3), row.record);
}

TEST_F(HistoryStoreTest, AFileThatIsNoDatabaseIsRefusedAndLeftAsItWas) {
  const std::string text = "these are someone's notes, not a database\n";
  const std::string path = dir_ + "/text";
  std::ofstream(path) << text;
  HistoryStore store;
  std::string error;
  EXPECT_FALSE(store.Open(path, error));
  EXPECT_EQ("file is not a database", error);
  std::ostringstream after;
  after << std::ifstream(path).rdbuf();
  EXPECT_EQ(text, after.str());
  EXPECT_FALSE(store.PutCache(1, 1, "x", 1, error));
}

}  // namespace
