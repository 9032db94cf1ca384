#include "common/server_vocabulary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "common/exceptions.h"
#include "platform/registry.h"

namespace orvik {
namespace {

// 2023-02-01 is day 44958 after 1899-12-30.
constexpr double kFeb1st2023 = 44958.0;

TEST(StampToDateTimeTest, DateAloneOrWithTime) {
  EXPECT_DOUBLE_EQ(StampToDateTime("01022023"), kFeb1st2023);
  EXPECT_DOUBLE_EQ(StampToDateTime("01022023101112"),
                   kFeb1st2023 + (10 * 3600 + 11 * 60 + 12) / 86400.0);
  EXPECT_DOUBLE_EQ(StampToDateTime("010220231011"), kFeb1st2023);  // 12 characters: date only
  EXPECT_DOUBLE_EQ(StampToDateTime("30121899"), 0.0);
  EXPECT_DOUBLE_EQ(StampToDateTime("29121899060000"), -1.25);  // days back, time forward
  EXPECT_DOUBLE_EQ(StampToDateTime("29022024"), 45351.0);      // leap day
}

TEST(StampToDateTimeTest, RejectsShortAndImpossibleStamps) {
  const std::pair<const char*, const char*> cases[] = {
      {"0102202", "invalid date"},
      {"", "invalid date"},
      {"29022023", "Invalid argument to date encode"},
      {"32012023", "Invalid argument to date encode"},
      {"01132023", "Invalid argument to date encode"},
      {"0a022023", "Invalid argument to date encode"},  // 'a' counts as 49
      {"01022023240000", "Invalid argument to time encode"},
      {"01022023105960", "Invalid argument to time encode"},
  };
  for (const auto& [stamp, message] : cases) {
    try {
      StampToDateTime(stamp);
      ADD_FAILURE() << "accepted " << stamp;
    } catch (const EOrvikError& e) {
      EXPECT_STREQ(e.what(), message) << stamp;
    }
  }
}

TEST(VrBasicTablesTest, TablesMatchTheServerNumbering) {
  EXPECT_EQ(StatusNames[hsNotTested], "Not tested");
  EXPECT_EQ(StatusNames[hsResolving], "Searching in DNS..");
  EXPECT_EQ(StatusNames[hsNormal], "Normal");
  EXPECT_EQ(StatusNamesLower[hsWaitForMaster], "wait for master");
  for (size_t i = 0; i < StatusNames.size(); ++i) {
    std::string lower(StatusNames[i]);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower, StatusNamesLower[i]) << i;
  }
  const std::map<int, std::string_view> kinds = {
      {0, "Ping"},        {5, "Folder/file availability"}, {47, "VR Monitor"},
      {83, "UPS Charge"}, {101, "Netscaler Temp"},         {113, "IPMI Descrete"},
      {114, "DHCP Pool"},
  };
  for (const auto& [index, name] : kinds) EXPECT_EQ(TestKindNames[index], name) << index;
  std::set<std::string_view> unique(TestKindNames.begin(), TestKindNames.end());
  EXPECT_EQ(unique.size(), TestKindNames.size());
  EXPECT_EQ(IMAPFilterNames[imgUnFlagged], "UNFLAGGED");
  EXPECT_EQ(IMAPFilterNames[imfAll], "All messages");
}

TEST(VrBasicTest, TestKindFlags) {
  const std::pair<int32_t, uint32_t> cases[] = {
      {2, 0x1},        {103, 0x1},   {26, 0x2},    {27, 0x4},      {34, 0x8},      {35, 0x10},
      {46, 0x20},      {49, 0x40},   {18, 0x80},   {71, 0x80},     {80, 0x80},     {92, 0x80},
      {102, 0x80},     {199, 0x80},  {16, 0x100},  {52, 0x100},    {45, 0x200},    {63, 0x400},
      {7, 0x800},      {10, 0x1000}, {47, 0x4000}, {81, 0x100080}, {85, 0x100080}, {87, 0x100080},
      {104, 0x200000}, {114, 0},     {0, 0},       {88, 0},        {-1, 0},        {198, 0},
  };
  for (const auto& [code, flag] : cases) EXPECT_EQ(TestKindFlag(code), flag) << code;
}

TEST(VrBasicTest, SslProtocolMask) {
  EXPECT_EQ(ToSslEnabledProtocols(0x2A00), 0x3F00u);
  EXPECT_EQ(ToSslEnabledProtocols(0), 0u);
  EXPECT_EQ(ToSslEnabledProtocols(1), 0u);
  EXPECT_EQ(ToSslEnabledProtocols(0x8 | 0x20 | 0x80), 0xFCu);
  EXPECT_EQ(ToSslEnabledProtocols(0xFFFFFFFF), 0x3FFCu);
}

TEST(VrBasicTest, RandomDigitsAreDigitsOfTheAskedLength) {
  EXPECT_EQ(RandomDigits(0), "");
  std::string a = RandomDigits(40);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(a, RandomDigits(40));
}

TEST(VrBasicTest, TrapTypeSetIsOneBytePerMemberBit) {
  TTrapTypeSet s;
  s.Include(ttLinkDown);
  s.Include(ttSpecific);
  EXPECT_EQ(s.FBits, 0x44);
  EXPECT_TRUE(s.Contains(ttLinkDown));
  EXPECT_FALSE(s.Contains(ttColdStart));
  s.Exclude(ttLinkDown);
  EXPECT_EQ(s.FBits, 0x40);
}

class FolderStore : public platform::TRegistryStore {
 public:
  std::map<std::string, std::string> paths;  // key path -> DataFilesPath
  bool KeyExists(platform::THKey, const std::string& path) const override {
    return paths.count(path) != 0;
  }
  std::optional<platform::TRegValue> ReadValue(platform::THKey, const std::string& path,
                                               const std::string& name) const override {
    auto it = paths.find(path);
    if (it == paths.end() || name != "DataFilesPath") return std::nullopt;
    return platform::TRegValue{platform::TRegValueType::String, it->second, 0};
  }
};

class DataFolderTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetRegistryStore(nullptr); }
};

TEST_F(DataFolderTest, FallsBackToTheProgramFolderAndEndsWithASeparator) {
  InitDataFolders();
  EXPECT_EQ(DataFolder(), ExecutableFolder());
  EXPECT_EQ(DataFolder().back(), '/');

  auto store = std::make_shared<FolderStore>();
  platform::SetRegistryStore(store);
  const std::string key = platform::NormaliseRegPath("\\Software\\Zt-Pellor\\Vireon");
  const std::string wow = platform::NormaliseRegPath("\\Software\\Wow6432Node\\Zt-Pellor\\Vireon");
  const std::pair<std::string, std::string> cases[] = {
      {" /srv/vireon/data ", "/srv/vireon/data/"},
      {"/srv/vireon/", "/srv/vireon/"},
      {"D:\\Data\\", "D:\\Data\\"},
      {"", "/opt/agent/"},  // an empty value falls back
  };
  for (const auto& [value, expected] : cases) {
    store->paths = {{key, value}};
    InitDataFolders("/opt/agent/");
    EXPECT_EQ(DataFolder(), expected) << value;
  }
  store->paths = {{wow, "/wow/data"}};
  InitDataFolders("/opt/agent/");
  EXPECT_EQ(DataFolder(), "/wow/data/");
}

}  // namespace
}  // namespace orvik
