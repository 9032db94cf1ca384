// Shared libraries bound at run time.
//
// The agents link only what their start-up and their link to the server need. The libraries of
// the check families (URL transfers, directory access, XML, SSH, the service manager's bus) are
// opened when a check first calls into them, so that an agent that never runs such a check
// never maps them nor the libraries they pull in. Each family's unit (curl_lib.h, ldap_lib.h,
// xml_lib.h, ssh2_lib.h, systemd_lib.h) offers the library's entry points under their own names
// in a namespace of its own; a source file that brings that namespace in with a using-directive
// inside namespace orvik calls them exactly as it would call the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::platform {

// One library: the first of its file names that opens (and that the library's own test, when it
// has one, accepts) is kept until the process ends, and every entry point is looked up when it
// opens. A failed load raises EOrvikError and is tried again at the next call: "Dynamic library
// <names> not found" when no name opens (the first name followed by the others in brackets),
// "<file> version mismatch" when the library that opened lacks one of the entry points,
// "<file> " followed by the test's reason when the test refused the last library that opened,
// and "<file>: " followed by the loader's text when a file is there but does not load (a library
// it needs is missing: "libcurl.so.4: libssl.so.3: cannot open shared object file: No such file
// or directory").
class TBoundLibrary {
 public:
  // Whether a library that opened (its handle, all entry points found) may be used; false with
  // the reason ("does not use ...") when not.
  using TSuitable = bool (*)(void* handle, std::string& why);

  TBoundLibrary(std::vector<std::string> fileNames, std::vector<const char*> entryNames,
                TSuitable suitable = nullptr);
  TBoundLibrary(const TBoundLibrary&) = delete;
  TBoundLibrary& operator=(const TBoundLibrary&) = delete;

  // Opens and binds the library unless it already is; raises as above.
  void Load();
  // Replaces the file names tried by the next Load (tests); no effect once loaded.
  void SetFileNames(std::vector<std::string> fileNames);
  // Whether the library is open and bound (no attempt is made).
  bool Loaded() const { return FLoaded.load(std::memory_order_acquire); }
  // The address of entry point index (its place in the entry names), loading first.
  void* Entry(std::size_t index) {
    if (!Loaded()) Load();
    return FEntries[index];
  }

 private:
  std::mutex FLock;
  std::atomic<bool> FLoaded{false};
  std::vector<std::string> FFileNames;
  std::vector<const char*> FEntryNames;
  TSuitable FSuitable;
  std::unique_ptr<void*[]> FEntries;
};

// A call through one entry point of a bound library, with the library's own signature (taken
// from its header by decltype, which does not refer to the symbol itself). An object rather
// than a function: found by ordinary lookup it hides the header's declaration of the same name,
// and argument-dependent lookup does not bring that declaration back.
template <typename Signature, TBoundLibrary& (*Library)(), std::size_t Index>
struct TBoundEntry;

template <typename R, typename... A, TBoundLibrary& (*Library)(), std::size_t Index>
struct TBoundEntry<R(A...), Library, Index> {
  R operator()(A... args) const {
    return reinterpret_cast<R (*)(A...)>(Library().Entry(Index))(args...);
  }
};

template <typename R, typename... A, TBoundLibrary& (*Library)(), std::size_t Index>
struct TBoundEntry<R(A..., ...), Library, Index> {
  template <typename... V>
  R operator()(A... args, V... more) const {
    return reinterpret_cast<R (*)(A..., ...)>(Library().Entry(Index))(args..., more...);
  }
};

}  // namespace orvik::platform

// For a list macro LIST(X) of entry point names: ORVIK_BOUND_ENTRIES(LIST, Library) declares,
// in the current namespace, one TBoundEntry object per name bound to Library (a function
// returning the TBoundLibrary), and ORVIK_BOUND_ENTRY_NAMES(LIST) gives the names as texts in
// the same order, for the library's constructor.
#define ORVIK_BOUND_INDEX_(name) name,
#define ORVIK_BOUND_NAME_(name) #name,
#define ORVIK_BOUND_ENTRIES(LIST, Library)                                  \
  namespace slots {                                                         \
  enum : std::size_t { LIST(ORVIK_BOUND_INDEX_) };                          \
  }                                                                         \
  template <std::size_t Index, typename Signature>                          \
  using TEntry = ::orvik::platform::TBoundEntry<Signature, Library, Index>; \
  LIST(ORVIK_BOUND_OBJECT_)
#define ORVIK_BOUND_OBJECT_(name) inline constexpr TEntry<slots::name, decltype(::name)> name{};
#define ORVIK_BOUND_ENTRY_NAMES(LIST) \
  std::vector<const char*> { LIST(ORVIK_BOUND_NAME_) }
