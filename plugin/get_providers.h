#ifndef QLT507D_PLUGIN_GET_PROVIDERS_H
#define QLT507D_PLUGIN_GET_PROVIDERS_H

#include <memory>
#include <vector>

#include "Provider.h"

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// The plug-in's one entry, looked up by the controller under this plain name.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider> > get_providers();

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// The entry's type, for the controller's dlsym.
typedef std::vector<std::shared_ptr<Provider> > (*get_providers_fn)();

#endif
