// One real daemon for a whole test program: a gtest global environment that starts it before the
// first test, publishes it through a pointer the tests read, and stops it after the last. Register
// it once per program:
//   const auto* const kEnv =
//       ::testing::AddGlobalTestEnvironment(new test::PeerDaemonEnvironment(&Pg, "postgresql"));
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

#include "support/peer_daemon.h"

namespace orvik::test {

class PeerDaemonEnvironment : public ::testing::Environment {
 public:
  // script names scripts/peers/<script>; sockType and extraArg are as in PeerDaemon's constructor.
  PeerDaemonEnvironment(PeerDaemon** published, std::string script, int sockType = SOCK_STREAM,
                        std::string extraArg = "")
      : published_(published),
        script_(std::move(script)),
        sockType_(sockType),
        extraArg_(std::move(extraArg)) {}

  void SetUp() override {
    daemon_ = std::make_unique<PeerDaemon>(script_, sockType_, extraArg_);
    ASSERT_TRUE(daemon_->Started()) << script_ << " did not start";
    *published_ = daemon_.get();
  }
  void TearDown() override {
    *published_ = nullptr;
    daemon_.reset();
  }

 private:
  PeerDaemon** published_;
  std::string script_;
  int sockType_;
  std::string extraArg_;
  std::unique_ptr<PeerDaemon> daemon_;
};

}  // namespace orvik::test
