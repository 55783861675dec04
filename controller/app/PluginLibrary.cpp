/*
 * Opens a device plug-in with the dynamic loader and keeps the first of its providers that can
 * make serial devices. Create returns null until Load has found one. When Load gives up with an
 * error after opening the library, it calls Release, which leaves the object as empty as a new
 * one.
 */
#include "app/PluginLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "QORSPDeviceProvider.h"
#include "get_providers.h"

PluginLibrary::~PluginLibrary() { Release(); }

bool PluginLibrary::Load(const std::string& path, std::string& error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return false;
  }
  // A name without a slash would be looked for on the library path, not here.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW: a reference the controller runtime does not provide fails here, not mid-poll.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "dlopen failed";
    return false;
  }
  dlerror();
  void* entry = dlsym(handle_, "get_providers");
  if (entry == nullptr) {
    error = "no get_providers entry: not a device plug-in";
    Release();
    return false;
  }
  // dlsym returns an object pointer; copying its bytes gives the function pointer without a cast
  // between the two kinds.
  get_providers_fn get_providers;
  std::memcpy(&get_providers, &entry, sizeof get_providers);
  try {
    providers_ = get_providers();
  } catch (const std::exception& e) {
    error = std::string("get_providers failed: ") + e.what();
    Release();
    return false;
  }
  for (const std::shared_ptr<Provider>& provider : providers_) {
    // A borrowed pointer, null when the provider is of another type; providers_ holds the
    // ownership.
    serial_provider_ = dynamic_cast<QORSPDeviceProvider*>(provider.get());
    if (serial_provider_ != nullptr) break;
  }
  if (serial_provider_ == nullptr) {
    error = "get_providers gave " + std::to_string(providers_.size()) + " provider(s), none of serial devices";
    Release();
    return false;
  }
  return true;
}

SPModbus* PluginLibrary::Create() const { return serial_provider_ != nullptr ? serial_provider_->create() : nullptr; }

void PluginLibrary::Release() {
  // The borrowed pointer goes first, then the providers, whose destructors may be library code,
  // and the library last. With handle_ null again, a second call does nothing.
  serial_provider_ = nullptr;
  providers_.clear();
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}
