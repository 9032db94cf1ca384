#include "core/req_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace orvik {
namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

struct Connection {
  std::string path, user, password;
  bool force;
};

// Records the connections ParseConnectAs makes.
class ConnectAs : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConnectShareHandler([this](const std::u16string& path, const std::u16string& user,
                                  const std::u16string& password, bool force) {
      made_.push_back({N(path), N(user), N(password), force});
      return 0u;
    });
  }
  void TearDown() override { SetConnectShareHandler(nullptr); }

  std::vector<Connection> made_;
};

TEST_F(ConnectAs, QualifiesTheUserOnlyForAnotherMachinesDomain) {
  struct {
    const char* lines;
    const char* user;
  } cases[] = {
      {"admin\npw\nCORP\n\\\\srv\\share\n0", "admin@CORP"},
      {"admin\npw\nsrv\n\\\\srv\\share\n0", "admin"},
      {"admin\npw\nSRV\n\\\\srv\\share\n0", "admin"},
      {"admin\npw\n10.0.0.5\n\\\\srv\\share\n0", "admin"},
      {"admin\npw\n*\n\\\\srv\\share\n0", "admin"},
      {"admin\npw\nlocalhost\n\\\\srv\\share\n0", "admin"},
      {"CORP\\admin\npw\nCORP\n\\\\srv\\share\n0", "CORP\\admin"},
      {"admin@corp.example\npw\nCORP\n\\\\srv\\share\n0", "admin@corp.example"},
      {"admin\npw\n\n\\\\srv\\share\n0", "admin"},
  };
  for (const auto& c : cases) {
    made_.clear();
    std::string user, password;
    ParseConnectAs(std::string("TEST-Files\n") + c.lines, 2, user, password, u"");
    ASSERT_EQ(made_.size(), 1u) << c.lines;
    EXPECT_EQ(made_[0].user, c.user);
    EXPECT_EQ(made_[0].path, "\\\\srv\\share");
    EXPECT_EQ(made_[0].password, "pw");
    EXPECT_FALSE(made_[0].force);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, "pw");
  }
}

TEST_F(ConnectAs, PathsAndEmptyUsers) {
  std::string user, password;
  // A trailing backslash goes; blanks around lines are trimmed; the flag is passed on.
  ParseConnectAs("x\n admin \npw\n\n\\\\srv\\share\\\n1", 2, user, password, u"\\\\def\\c$");
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].path, "\\\\srv\\share");
  EXPECT_TRUE(made_[0].force);

  // An empty path line uses the handler's default path.
  ParseConnectAs("admin\npw\n\n\n0", 1, user, password, u"\\\\def\\c$\\");
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[1].path, "\\\\def\\c$");

  // No path at all: the password is kept, the user is not, nothing is connected.
  ParseConnectAs("admin\npw\n\n\n0", 1, user, password, u"");
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "pw");

  // An empty user line: nothing happens and both results are empty.
  user = "old";
  password = "old";
  ParseConnectAs("\npw\nCORP\n\\\\srv\\share\n0", 1, user, password, u"");
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
}

TEST(ReplyTexts, EscapesAndWords) {
  EXPECT_EQ(EscapeCRLF("a\r\nb"), "a%0D%0Ab");
  EXPECT_EQ(EscapeCRLF("100%"), "100%");
  EXPECT_EQ(SysErrorReply(0xFFFFFFFFu).rfind("Cannot retrieve error description (error #-1)", 0),
            0u);
  EXPECT_EQ(SysErrorReply(5).find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(ServiceControlWord(0), "stopped");
  EXPECT_EQ(ServiceControlWord(1), "started");
  EXPECT_EQ(ServiceControlWord(3), "restarted");
  EXPECT_EQ(ServiceControlWord(4), "");
}

}  // namespace
}  // namespace orvik
