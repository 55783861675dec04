// The plug-in as the controller meets it: a shared library opened with dlopen, entered
// through get_providers, its devices made by the provider and deleted through the base.
#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "QORSPDeviceProvider.h"
#include "RecordingController.h"
#include "SPModbus.h"
#include "get_providers.h"

namespace {

// Opens the built plug-in anew for each test and looks up get_providers in it, so that the test
// bodies reach it just through that entry. The providers and devices they obtain must be gone
// before TearDown closes the library, because the code that destroys them may be unmapped with it.
// Locals of a test body meet this, as the body ends before TearDown runs.
class PluginBoundaryTest : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW binds the undefined symbols during the load, so a missing one fails here with its
    // name and not at some later call.
    handle = dlopen(QLT507D_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    entry = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
    ASSERT_NE(nullptr, entry) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no handle to close.
    if (handle != nullptr) EXPECT_EQ(0, dlclose(handle));
  }

  void* handle = nullptr;
  get_providers_fn entry = nullptr;
};

TEST_F(PluginBoundaryTest, OneFreshProviderPerCall) {
  std::vector<std::shared_ptr<Provider> > first = entry();
  std::vector<std::shared_ptr<Provider> > second = entry();
  ASSERT_EQ(1u, first.size());
  ASSERT_EQ(1u, second.size());
  ASSERT_TRUE(first[0]);
  // A count of 1 means the plug-in keeps no shared_ptr of its own to the provider.
  EXPECT_EQ(1, first[0].use_count());
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_NE(nullptr, dynamic_cast<QORSPDeviceProvider*>(first[0].get()));
}

TEST_F(PluginBoundaryTest, DevicesAreMadePolledAndDeletedThroughTheBase) {
  std::vector<std::shared_ptr<Provider> > providers = entry();
  const QORSPDeviceProvider& provider = dynamic_cast<const QORSPDeviceProvider&>(*providers.at(0));
  SPModbus* a = provider.create();
  SPModbus* b = provider.create();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(a, b);
  EXPECT_EQ("qlt507d", a->DeviceType());
  EXPECT_EQ("qlt507d", b->DeviceType());

  RecordingController controller;
  a->AttachController(&controller);
  // This id comes back as the first byte of the published record, checked below.
  a->data_id_ = 21;
  testing::internal::CaptureStdout();
  a->InitSetting(Json::Value(Json::objectValue));
  EXPECT_EQ(1, a->RefreshStatus());
  ASSERT_EQ(1u, controller.link().Requests().size());
  controller.link().Answer(std::vector<uint16_t>(48, 230));
  EXPECT_EQ("rvSize is 0\n", testing::internal::GetCapturedStdout());

  ASSERT_EQ(1u, controller.Of("publish").size());
  const RecordingController::Event publish = controller.Of("publish")[0];
  EXPECT_EQ(5156, publish.record_id);
  ASSERT_EQ(107u, publish.bytes.size());
  EXPECT_EQ(21, publish.bytes[0]);
  EXPECT_EQ(230, publish.bytes[4]);

  // Deleting through the base needs its virtual destructor to reach the device's own.
  delete static_cast<VDeviceInterface*>(a);
  delete static_cast<VDeviceInterface*>(b);
}

}  // namespace
