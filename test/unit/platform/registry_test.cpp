#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace orvik::platform {
namespace {

const char kKey[] = "\\Software\\Zt-Pellor\\Vireon";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A store with one key under HKEY_LOCAL_MACHINE, compared without regard to case.
class FakeStore : public TRegistryStore {
 public:
  std::map<std::string, TRegValue> values;
  bool KeyExists(THKey root, const std::string& path) const override {
    return root == THKey::LocalMachine && Lower(path) == "software\\zt-pellor\\vireon";
  }
  std::optional<TRegValue> ReadValue(THKey root, const std::string& path,
                                     const std::string& name) const override {
    if (!KeyExists(root, path)) return std::nullopt;
    auto it = values.find(Lower(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { SetRegistryStore(nullptr); }
};

TEST_F(RegistryTest, EveryKeyIsAbsentByDefault) {
  std::unique_ptr<TRegKey> key;
  EXPECT_EQ(TRegKey::Open(THKey::LocalMachine, kKey, KEY_READ, key), kRegErrorFileNotFound);
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(RegReadString(THKey::LocalMachine, kKey, "DataFilesPath"));
  EXPECT_FALSE(RegReadInteger(THKey::LocalMachine, kKey, "OrvikVirtualizationOff"));
}

TEST_F(RegistryTest, ReadsTypedValuesFromAnInjectedStore) {
  auto store = std::make_shared<FakeStore>();
  store->values["datafilespath"] = {TRegValueType::String, "/srv/vireon/data", 0};
  store->values["orvikvirtualizationoff"] = {TRegValueType::DWord, "", 1};
  SetRegistryStore(store);

  // Separators and letter case of the path do not matter.
  std::unique_ptr<TRegKey> key;
  ASSERT_EQ(TRegKey::Open(THKey::LocalMachine, "software//ZT-PELLOR/Vireon\\", KEY_READ, key),
            kRegOk);
  EXPECT_EQ(key->Path(), "software\\ZT-PELLOR\\Vireon");
  EXPECT_EQ(key->ReadString("DataFilesPath"), "/srv/vireon/data");
  EXPECT_EQ(key->ReadInteger("OrvikVirtualizationOff"), 1u);
  // A value of another type reads as absent, not as a converted value.
  EXPECT_FALSE(key->ReadInteger("DataFilesPath"));
  EXPECT_FALSE(key->ReadString("OrvikVirtualizationOff"));
  EXPECT_FALSE(key->ReadString("Missing"));
  EXPECT_TRUE(key->ValueExists("datafilespath"));

  // The same key under another root is absent.
  EXPECT_FALSE(RegReadString(THKey::CurrentUser, kKey, "DataFilesPath"));
  EXPECT_EQ(RegReadString(THKey::LocalMachine, kKey, "DataFilesPath"), "/srv/vireon/data");
}

TEST_F(RegistryTest, WriteAccessIsRefusedAndOpenKeysKeepTheirStore) {
  auto store = std::make_shared<FakeStore>();
  store->values["datafilespath"] = {TRegValueType::String, "x", 0};
  SetRegistryStore(store);
  std::unique_ptr<TRegKey> key;
  EXPECT_EQ(TRegKey::Open(THKey::LocalMachine, kKey, 0x20006 /* KEY_WRITE */, key),
            kRegErrorAccessDenied);
  ASSERT_EQ(TRegKey::Open(THKey::LocalMachine, kKey, KEY_READ | KEY_WOW64_64KEY, key), kRegOk);
  SetRegistryStore(nullptr);
  EXPECT_EQ(key->ReadString("DataFilesPath"), "x");
  EXPECT_FALSE(RegReadString(THKey::LocalMachine, kKey, "DataFilesPath"));
}

TEST(RegistryPath, Normalises) {
  EXPECT_EQ(NormaliseRegPath("\\Software\\A\\"), "Software\\A");
  EXPECT_EQ(NormaliseRegPath("/a//b/"), "a\\b");
  EXPECT_EQ(NormaliseRegPath(""), "");
  EXPECT_EQ(NormaliseRegPath("\\\\"), "");
}

}  // namespace
}  // namespace orvik::platform
