// The plug-in loaded and unloaded many times, as a controller does when it reloads its
// drivers: each cycle opens the library, makes a meter through its provider, polls it once,
// deletes it, drops the providers and closes the library, which must then be gone. Leaks
// show under LeakSanitizer (asan preset) and valgrind (QLT507D_RELOAD_CYCLES sets a shorter
// run for it).
#include <dlfcn.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "QORSPDeviceProvider.h"
#include "RecordingController.h"
#include "SPModbus.h"
#include "get_providers.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

int Cycles() {
  const char* text = std::getenv("QLT507D_RELOAD_CYCLES");
  if (text == nullptr || *text == '\0') return 200;
  return std::atoi(text);
}

class PluginReloadTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(&null_); }
  void TearDown() override { std::cout.rdbuf(saved_); }

  void Cycle(int cycle) {
    void* handle = dlopen(QLT507D_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    {
      const get_providers_fn entry = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
      ASSERT_NE(nullptr, entry) << dlerror();
      std::vector<std::shared_ptr<Provider> > providers = entry();
      ASSERT_EQ(1u, providers.size());
      const QORSPDeviceProvider* provider = dynamic_cast<const QORSPDeviceProvider*>(providers[0].get());
      ASSERT_NE(nullptr, provider);

      RecordingController controller;
      SPModbus* device = provider->create();
      ASSERT_NE(nullptr, device);
      device->AttachController(&controller);
      device->data_id_ = static_cast<uint32_t>(cycle);
      device->InitSetting(Json::Value(Json::objectValue));
      EXPECT_EQ(1, device->RefreshStatus());
      controller.link().Answer(std::vector<uint16_t>(48, 230));
      EXPECT_EQ(1u, controller.Of("publish").size());
      delete static_cast<VDeviceInterface*>(device);
      // The providers' code lives in the library: they go before it is closed.
    }
    ASSERT_EQ(0, dlclose(handle)) << dlerror();
    // Nothing pins the library: closing it unloads it, so the next cycle loads it afresh.
    void* still = dlopen(QLT507D_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) dlclose(still);
    ASSERT_EQ(nullptr, still) << "the plug-in stayed loaded after dlclose";
  }

 private:
  NullBuffer null_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(PluginReloadTest, LoadUseUnloadManyTimes) {
  const int cycles = Cycles();
  ASSERT_GT(cycles, 0);
  for (int cycle = 0; cycle < cycles; ++cycle) ASSERT_NO_FATAL_FAILURE(Cycle(cycle)) << "cycle " << cycle;
}

}  // namespace
