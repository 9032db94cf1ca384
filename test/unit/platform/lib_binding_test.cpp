// Libraries bound at run time: calls through the bound names reach the library, and a library
// that is missing, or lacks an entry point, gives its clear error and is tried again.
#include "platform/lib_binding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "common/exceptions.h"

namespace orvik::platform {
namespace {

#define TEST_ZLIB_ENTRIES(X) \
  X(zlibVersion)             \
  X(crc32)

TBoundLibrary& ZlibLibrary() {
  static auto* library = new TBoundLibrary({"libnone-orvik.so.9", "libz.so.1"},
                                           ORVIK_BOUND_ENTRY_NAMES(TEST_ZLIB_ENTRIES));
  return *library;
}

namespace zlib_bound {
ORVIK_BOUND_ENTRIES(TEST_ZLIB_ENTRIES, ZlibLibrary)
}  // namespace zlib_bound

std::string LoadError(TBoundLibrary& library) {
  try {
    library.Load();
  } catch (const EOrvikError& e) {
    return e.what();
  }
  return "";
}

TEST(BoundLibrary, CallsReachTheFirstNameThatOpens) {
  using namespace zlib_bound;
  EXPECT_FALSE(ZlibLibrary().Loaded());
  // Found by ordinary lookup, the bound objects hide zlib's own declarations.
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
  EXPECT_TRUE(ZlibLibrary().Loaded());
  const char text[] = "123456789";
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(text), 9), 0xCBF43926u);
}

TEST(BoundLibrary, MissingLibraryOrEntryPointIsReportedAndTriedAgain) {
  TBoundLibrary missing({"libnone-orvik.so.9", "libnone-orvik.so.8"}, {"f"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(LoadError(missing),
              "Dynamic library libnone-orvik.so.9 (libnone-orvik.so.8) not found");
    EXPECT_FALSE(missing.Loaded());
  }
  EXPECT_THROW(missing.Entry(0), EOrvikError);

  TBoundLibrary old({"libz.so.1"}, {"zlibVersion", "no_such_entry_orvik"});
  EXPECT_EQ(LoadError(old), "libz.so.1 version mismatch");
  EXPECT_FALSE(old.Loaded());
}

}  // namespace
}  // namespace orvik::platform
