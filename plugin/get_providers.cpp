/*
 * Builds the plug-in's provider list, a new vector holding one newly made QLT507DProvider per
 * call.
 */
#include "get_providers.h"

#include <utility>

#include "QLT507DProvider.h"

std::vector<std::shared_ptr<Provider> > get_providers() {
  std::vector<std::shared_ptr<Provider> > providers;
  std::shared_ptr<QLT507DProvider> provider = std::make_shared<QLT507DProvider>();
  providers.push_back(std::move(provider));
  return providers;
}
