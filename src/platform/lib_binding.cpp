#include "platform/lib_binding.h"

#include <dlfcn.h>

#include "common/exceptions.h"

namespace orvik::platform {

TBoundLibrary::TBoundLibrary(std::vector<std::string> fileNames,
                             std::vector<const char*> entryNames, TSuitable suitable)
    : FFileNames(std::move(fileNames)),
      FEntryNames(std::move(entryNames)),
      FSuitable(suitable),
      FEntries(new void*[FEntryNames.size()]()) {}

void TBoundLibrary::SetFileNames(std::vector<std::string> fileNames) {
  std::lock_guard<std::mutex> g(FLock);
  FFileNames = std::move(fileNames);
}

void TBoundLibrary::Load() {
  std::lock_guard<std::mutex> g(FLock);
  if (Loaded()) return;
  std::string refused;  // why the last library that is there could not be used
  for (const auto& name : FFileNames) {
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      // The file itself missing is "not found"; a file that is there but does not load (a
      // library it needs is missing, a symbol it needs is not there) gets the loader's text,
      // which names what is missing.
      const char* error = ::dlerror();
      const std::string why = error != nullptr ? error : "";
      if (why.rfind(name + ": cannot open shared object file", 0) != 0 && !why.empty()) {
        refused = name + ": " + why;
      }
      continue;
    }
    for (std::size_t i = 0; i < FEntryNames.size(); ++i) {
      FEntries[i] = ::dlsym(library, FEntryNames[i]);
      if (FEntries[i] == nullptr) {
        ::dlclose(library);
        throw EOrvikError(name + " version mismatch");
      }
    }
    std::string why;
    if (FSuitable != nullptr && !FSuitable(library, why)) {
      ::dlclose(library);
      refused = name + " " + why;
      continue;
    }
    // Kept open until the process ends: a worker may still be inside the library at exit.
    FLoaded.store(true, std::memory_order_release);
    return;
  }
  if (!refused.empty()) throw EOrvikError(refused);
  std::string text = FFileNames.empty() ? std::string() : FFileNames.front();
  for (std::size_t i = 1; i < FFileNames.size(); ++i) text += " (" + FFileNames[i] + ")";
  throw EOrvikError("Dynamic library " + text + " not found");
}

}  // namespace orvik::platform
