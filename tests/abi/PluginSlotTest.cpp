// The built plug-in called as a controller binary calls it: by slot number, with the
// object as the first argument, nothing of the plug-in's own declarations in between.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingController.h"
#include "SPModbus.h"
#include "VirtualSlot.h"
#include "get_providers.h"

namespace {
// The last block this program's operator delete was handed.
void* last_deleted = nullptr;
}  // namespace

// Allocation by malloc, so that what the plug-in's code frees here is freed as it was taken.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would pass for running out of memory.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  last_deleted = p;
  std::free(p);
}
// Compilers may call this sized form from C++14 on. It must record the block too, or the
// destructor test would miss the deletion.
void operator delete(void* p, std::size_t) noexcept {
  last_deleted = p;
  std::free(p);
}

namespace {

// Loads the plug-in afresh for each test and creates one device through its only provider.
// Teardown runs the other way round, since the code that destroys the device and the provider lies
// in the library and must still be loaded.
class PluginSlotTest : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the functions at load, so a missing symbol fails here and not in the
    // middle of a test.
    handle = dlopen(QLT507D_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    const get_providers_fn entry = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
    ASSERT_NE(nullptr, entry) << dlerror();
    providers = entry();
    ASSERT_EQ(1u, providers.size());
    // create() is slot 2 of the provider, after its destructor's two.
    typedef void* (*create_fn)(const void*);
    // Calling through a plain function pointer relies on the platform passing this like an
    // ordinary first argument.
    const create_fn create = reinterpret_cast<create_fn>(VirtualSlot::Entry(providers[0].get(), 2));
    device = create(providers[0].get());
    ASSERT_NE(nullptr, device);
  }
  void TearDown() override {
    // Null when SetUp stopped early, as TearDown runs even then, or when a test has already
    // destroyed the device itself.
    if (device != nullptr) {
      typedef void (*dtor_fn)(void*);
      reinterpret_cast<dtor_fn>(VirtualSlot::Entry(device, 9))(device);
    }
    // Dropping the last shared_ptr runs the provider's destructor, so this comes before dlclose.
    providers.clear();
    if (handle != nullptr) EXPECT_EQ(0, dlclose(handle));
  }

  template <typename Fn>
  Fn At(long slot) const {
    // Nothing checks Fn against the slot: a wrong return or parameter type is undefined behaviour,
    // not a compile error.
    return reinterpret_cast<Fn>(VirtualSlot::Entry(device, slot));
  }

  void* handle = nullptr;
  std::vector<std::shared_ptr<Provider> > providers;
  void* device = nullptr;
};

TEST_F(PluginSlotTest, AccessorsAnswerFromTheirSlots) {
  // Written through the header's field declarations and read back through the slots, so the test
  // also fails if the two sides disagree on where a field lies.
  static_cast<SPModbus*>(device)->data_id_ = 4711;
  static_cast<SPModbus*>(device)->use_controller_db_ = true;
  EXPECT_EQ(4711u, At<uint32_t (*)(const void*)>(3)(device));
  EXPECT_EQ("qlt507d", At<const std::string& (*)(const void*)>(4)(device));
  EXPECT_TRUE(At<bool (*)(void*)>(7)(device));
  EXPECT_TRUE(At<bool (*)(const void*, const std::string&)>(14)(device, "qlt507d"));
  EXPECT_FALSE(At<bool (*)(const void*, const std::string&)>(14)(device, "other"));
}

TEST_F(PluginSlotTest, ValueQueryThrowsFromSlotZero) {
  try {
    // The exception has to cross the library boundary and still match its type in the handler
    // below.
    At<double (*)(const void*, unsigned, const std::string&)>(0)(device, 1, "Ua");
    FAIL() << "no failure";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("数据未就绪", e.what());
  }
}

TEST_F(PluginSlotTest, BothCacheLoadersCompleteARound) {
  RecordingController controller;
  static_cast<SPModbus*>(device)->AttachController(&controller);
  // 107 bytes is the length the loaders are expected to accept; substr(1) makes the 106-byte one
  // that must return 0.
  std::string record(107, '\0');
  record[0] = 9;
  testing::internal::CaptureStdout();
  // The null data goes with a short length, so the length alone has to turn this call down.
  EXPECT_EQ(0, At<int (*)(void*, const unsigned char*, int)>(2)(device, nullptr, 106));
  EXPECT_EQ(0, At<int (*)(void*, const std::string&)>(1)(device, record.substr(1)));
  EXPECT_TRUE(controller.Of("publish").empty());
  EXPECT_EQ(1, At<int (*)(void*, const std::string&)>(1)(device, record));
  EXPECT_EQ(1, At<int (*)(void*, const unsigned char*, int)>(2)(
                   device, reinterpret_cast<const unsigned char*>(record.data()), 107));
  EXPECT_EQ("rvSize is 0\nrvSize is 0\n", testing::internal::GetCapturedStdout());
  // One publish for each loader given the full record, none for the short ones.
  ASSERT_EQ(2u, controller.Of("publish").size());
  EXPECT_EQ(9, controller.Of("publish")[0].bytes.at(0));
  EXPECT_EQ(5156, controller.Of("publish")[1].record_id);
}

TEST_F(PluginSlotTest, DestructorTakesSlotsEightAndNine) {
  typedef void (*dtor_fn)(void*);
  // Slot 8 ends the object and leaves its memory; slot 9 ends it and frees it.
  void* const first = device;
  // Keeps TearDown from destroying the object a second time.
  device = nullptr;
  last_deleted = nullptr;
  reinterpret_cast<dtor_fn>(VirtualSlot::Entry(first, 8))(first);
  // The members' own blocks may have been freed by now, so this compares with the object's address
  // and does not expect null.
  EXPECT_NE(first, last_deleted);
  ::operator delete(first);

  typedef void* (*create_fn)(const void*);
  void* const second = reinterpret_cast<create_fn>(VirtualSlot::Entry(providers[0].get(), 2))(providers[0].get());
  // Cleared after create, so that nothing freed while creating counts.
  last_deleted = nullptr;
  reinterpret_cast<dtor_fn>(VirtualSlot::Entry(second, 9))(second);
  // The object's own block is freed last, after its members, so remembering one pointer is enough.
  EXPECT_EQ(second, last_deleted);
}

}  // namespace
