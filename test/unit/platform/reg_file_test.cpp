#include "platform/reg_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/proc.h"

namespace orvik::platform {
namespace {

const char kFile[] =
    "REGEDIT4\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Acme\\App]\r\n"
    "@=\"default\"\r\n"
    "\"Name\"=\"C:\\\\Program Files\\\\\\\"Acme\\\"\"\r\n"
    "\"Count\"=dword:ffffffff\r\n"
    "\"Blob\"=hex:01,02,\\\r\n"
    "  ff\r\n"
    "\"Path\"=hex(2):25,54,4d,50,25,00\r\n"
    "\"List\"=hex(7):61,00,62,00,00\r\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,01\r\n"
    "\"Broken\"=dword:xyz\r\n"
    "no equals sign here\r\n"
    "[HKEY_NOWHERE\\X]\r\n"
    "\"Lost\"=\"value\"\r\n"
    "[HKLM\\Software\\Wow6432Node\\Acme\\App]\r\n"
    "\"Name\"=\"thirty-two\"\r\n"
    "[-HKEY_LOCAL_MACHINE\\Software\\Gone]\r\n"
    "\"Ghost\"=\"x\"\r\n";

TEST(RegFileData, ReadsEveryValueKindAndSkipsWhatItCannotRead) {
  std::vector<std::string> problems;
  auto data = TRegFileData::Parse(kFile, &problems);
  const std::string key = "software\\ACME\\app";
  struct {
    const char* name;
    TRegValueType type;
    std::string text;
    uint64_t number;
  } cases[] = {
      {"", TRegValueType::String, "default", 0},
      {"name", TRegValueType::String, "C:\\Program Files\\\"Acme\"", 0},
      {"Count", TRegValueType::DWord, "", 0xffffffffu},
      {"Blob", TRegValueType::Binary, std::string("\x01\x02\xff", 3), 0},
      {"Path", TRegValueType::ExpandString, "%TMP%", 0},
      {"List", TRegValueType::MultiString, std::string("a\0b", 3), 0},
      {"Big", TRegValueType::QWord, std::string("\x01\0\0\0\0\0\0\x01", 8), 0x0100000000000001ull},
  };
  for (const auto& c : cases) {
    auto value = data->ReadValue(THKey::LocalMachine, key, c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->FType, c.type) << c.name;
    EXPECT_EQ(value->FText, c.text) << c.name;
    EXPECT_EQ(value->FNumber, c.number) << c.name;
  }
  EXPECT_FALSE(data->ReadValue(THKey::LocalMachine, key, "Broken"));
  EXPECT_FALSE(data->KeyExists(THKey::LocalMachine, "Software\\Gone"));
  // Parents of a named key exist and list their subkeys.
  EXPECT_TRUE(data->KeyExists(THKey::LocalMachine, "Software"));
  EXPECT_EQ(data->SubKeys(THKey::LocalMachine, "software"),
            (std::vector<std::string>{"Acme", "Wow6432Node"}));
  EXPECT_EQ(problems.size(), 5u);  // bad dword, no "=", unknown root, its value, the ghost
  EXPECT_EQ(problems.at(0), "line 13: bad dword");
}

TEST(RegFileData, NewSyntaxKeepsItsTextsInUtf16) {
  std::string content =
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n"
      "\"E\"=hex(2):41,00,e9,00,00,00\n";
  auto data = TRegFileData::Parse(content);
  auto value = data->ReadValue(THKey::CurrentUser, "K", "E");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->FText, "A\xC3\xA9");  // "Aé" in UTF-8
}

class FileRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetRegistryStore(nullptr);
    SetRegistryConnector(nullptr);
  }
  test::TempDir dir_;
};

TEST_F(FileRegistryTest, ReadsTheFileAgainWhenItChangesAndReportsItsProblemsOnce) {
  std::vector<std::string> reports;
  TFileRegistryConfig config;
  config.FFolder = dir_.Path() + "/";
  config.FMachines["db1"] = "db1.reg";
  config.FMachines["evil"] = "../local.reg";
  config.FIsLocalName = [](const std::string& m) { return m == "me"; };
  config.FReport = [&](const std::string& t) { reports.push_back(t); };
  dir_.Write("local.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"V\"=dword:1\nbad\n");
  dir_.Write("db1.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"V\"=dword:2\n");
  InstallFileRegistry(config);

  EXPECT_EQ(RegReadInteger(THKey::LocalMachine, "Software\\A", "V"), 1u);
  EXPECT_EQ(RegReadInteger(THKey::LocalMachine, "Software\\A", "V"), 1u);
  EXPECT_EQ(reports.size(), 1u);

  // A new file under the same name replaces the content.
  dir_.Write("local.reg.new", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"V\"=dword:7\n");
  ASSERT_EQ(rename(dir_.File("local.reg.new").c_str(), dir_.File("local.reg").c_str()), 0);
  EXPECT_EQ(RegReadInteger(THKey::LocalMachine, "Software\\A", "V"), 7u);

  std::unique_ptr<TRegKey> key;
  auto remote = ConnectRegistry("\\\\DB1");
  ASSERT_TRUE(remote);
  ASSERT_EQ(TRegKey::Open(remote, THKey::LocalMachine, "Software\\A", KEY_READ, key), kRegOk);
  EXPECT_EQ(key->ReadInteger("V"), 2u);
  EXPECT_TRUE(ConnectRegistry("me"));
  EXPECT_FALSE(ConnectRegistry("other"));
  EXPECT_FALSE(ConnectRegistry("evil"));  // a file name may not leave the folder
}

TEST_F(FileRegistryTest, ThirtyTwoBitViewReadsWow6432NodeAndMountsServeSubtrees) {
  SetRegistryStore(TRegFileData::Parse(kFile));
  std::unique_ptr<TRegKey> key;
  ASSERT_EQ(
      TRegKey::Open(THKey::LocalMachine, "Software\\Acme\\App", KEY_READ | KEY_WOW64_32KEY, key),
      kRegOk);
  EXPECT_EQ(key->ReadString("Name"), "thirty-two");
  ASSERT_EQ(
      TRegKey::Open(THKey::LocalMachine, "Software\\Acme\\App", KEY_READ | KEY_WOW64_64KEY, key),
      kRegOk);
  EXPECT_EQ(key->ReadString("Name"), "C:\\Program Files\\\"Acme\"");

  auto events = TRegFileData::Parse(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\System\\Events\\App]\n\"File\"=\"x.evt\"\n");
  MountRegistrySubtree(THKey::LocalMachine, "System\\Events", events);
  EXPECT_EQ(RegReadString(THKey::LocalMachine, "SYSTEM\\events\\App", "File"), "x.evt");
  EXPECT_EQ(RegReadString(THKey::LocalMachine, "Software\\Acme\\App", ""), "default");
  MountRegistrySubtree(THKey::LocalMachine, "System\\Events", nullptr);
  EXPECT_FALSE(RegReadString(THKey::LocalMachine, "SYSTEM\\events\\App", "File"));
}

}  // namespace
}  // namespace orvik::platform
