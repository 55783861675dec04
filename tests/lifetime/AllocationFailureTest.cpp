// Failures forced where the plug-in must release what it has built or keep its state
// consistent: this program replaces the global operator new so that the Nth allocation from
// a chosen moment fails, and interposes the controller's SPModbus constructor so that it
// throws when asked. operator new counts the blocks it hands out and gets back.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OutputCapture.h"
#include "QLT507DProvider.h"
#include "RecordingController.h"
#include "TestDevices.h"
#include "get_providers.h"

namespace {

std::atomic<long> g_live(0);     // blocks from operator new not deleted yet
std::atomic<long> g_fail_in(0);  // when > 0, the allocation this many from now fails
std::atomic<bool> g_constructor_throws(false);

void* Allocate(std::size_t size) {
  if (g_fail_in.load() > 0 && g_fail_in.fetch_sub(1) == 1) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++g_live;
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  --g_live;
  std::free(p);
}

// Fails the nth allocation from now, until Disarm.
void FailAllocation(long n) { g_fail_in = n; }
void Disarm() { g_fail_in = 0; }

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

// The controller's SPModbus constructor in the form a derived class's constructor calls:
// this program's definition comes first, throws when asked, and otherwise runs the
// controller's own.
extern "C" void InterposedSPModbusConstructor(void* self) __asm__("_ZN8SPModbusC2Ev");
extern "C" void InterposedSPModbusConstructor(void* self) {
  if (g_constructor_throws) throw std::runtime_error("SPModbus() failed");
  typedef void (*Constructor)(void*);
  static const Constructor controllers = reinterpret_cast<Constructor>(dlsym(RTLD_NEXT, "_ZN8SPModbusC2Ev"));
  if (controllers == nullptr) std::abort();
  controllers(self);
}

namespace {

TEST(AllocationFailure, CreateReleasesTheDeviceWhenItsConstructorThrows) {
  QLT507DProvider provider;
  const long live = g_live;
  g_constructor_throws = true;
  try {
    provider.create();
    ADD_FAILURE() << "create returned a device";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("SPModbus() failed", e.what());
  }
  g_constructor_throws = false;
  EXPECT_EQ(live, g_live.load());

  // The same call without the failure holds the device's block until it is deleted.
  SPModbus* device = provider.create();
  EXPECT_EQ("qlt507d", device->DeviceType());
  EXPECT_LT(live, g_live.load());
  delete device;
  EXPECT_EQ(live, g_live.load());
}

TEST(AllocationFailure, GetProvidersLeavesNothingBehind) {
  int failures = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 50) << "get_providers never succeeded";
    const long live = g_live;
    bool threw = false;
    FailAllocation(n);
    try {
      std::vector<std::shared_ptr<Provider> > providers = get_providers();
      Disarm();
      ASSERT_EQ(1u, providers.size());
      EXPECT_EQ(1, providers[0].use_count());
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    Disarm();
    EXPECT_EQ(live, g_live.load()) << "allocation " << n << " failing";
    if (!threw) break;
    ++failures;
  }
  EXPECT_GE(failures, 2);  // the provider with its count, and the list
}

// A rebuild that fails part way has already taken the round's time: the members it set keep
// their new values, and the document is not rebuilt again until the next round.
TEST(AllocationFailure, FailedSnapshotBuildKeepsTheRoundsTime) {
  RecordingController controller;
  TestMeter meter(controller);
  StdoutOf([&] { meter.Poll(Words(100)); });
  meter.RefreshDoc();
  StdoutOf([&] { meter.Poll(Words(200)); });
  const boost::posix_time::ptime round = meter.last_update_;

  int failures = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 200) << "the rebuild never succeeded";
    SCOPED_TRACE(testing::Message() << "allocation " << n << " failing");
    // Each attempt has a round time of its own, over a document that shows none of that round.
    meter.last_update_ = round + boost::posix_time::seconds(n);
    for (const std::string& key : meter.doc_.getMemberNames()) meter.doc_[key] = Json::Value(-1.0);
    bool threw = false;
    FailAllocation(n);
    try {
      meter.RefreshDoc();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    Disarm();
    if (!threw) {
      EXPECT_EQ(200.0, meter.doc_["Ua"].asDouble());
      EXPECT_EQ(QLT507D::UpdateTimeText(meter.data_.update_time), meter.doc_["更新时间"].asString());
      break;
    }
    ++failures;
    EXPECT_EQ(meter.last_update_, meter.doc_time_);
    const Json::Value after_failure = meter.doc_;
    meter.RefreshDoc();
    EXPECT_EQ(after_failure, meter.doc_);
  }
  EXPECT_GE(failures, 1);
}

}  // namespace
