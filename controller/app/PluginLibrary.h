#ifndef QOR_CONTROLLER_PLUGINLIBRARY_H
#define QOR_CONTROLLER_PLUGINLIBRARY_H

#include <memory>
#include <string>
#include <vector>

#include "Provider.h"

class QORSPDeviceProvider;
class SPModbus;

// A device plug-in loaded by path: its providers, and the serial device provider among them
// that makes its devices. The providers' and the devices' code lives in the library, so every
// device must be deleted and the providers dropped (Release) before the library is unloaded.
class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // dlopen, get_providers, and the first serial device provider; false with the reason.
  bool Load(const std::string& path, std::string& error);
  // A new device from the serial device provider; the caller owns and deletes it.
  SPModbus* Create() const;
  // Drops the providers and unloads the library.
  void Release();

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider> > providers_;
  QORSPDeviceProvider* serial_provider_ = nullptr;
};

#endif
