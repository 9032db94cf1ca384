// The IPMI client against a scripted controller on loopback: session set-up for every suite,
// refused choices and set-up failures, packets that must be dropped or refused, reading the
// repository, the cache file and the "TEST-ipmi" handler.
#include "checks/devices/ipmi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>

#include "checks/devices/ipmi_check.h"
#include "common/stream_ex.h"
#include "common/server_vocabulary.h"
#include "core/answer_watch.h"
#include "core/handlers.h"
#include "platform/os_mutex.h"
#include "support/proc.h"
#include "unit/checks/devices/rmcp_responder.h"

using namespace orvik;
using namespace orvik::test;

namespace {

class IpmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDataFolders(dir.Path() + "/");
    platform::SetLockFolder(dir.File("locks"));
    SetFlagReader(nullptr);
  }

  std::unique_ptr<TIPMIClass> Client(uint8_t auth, uint8_t integr, uint8_t conf,
                                     const std::string& password = "secret",
                                     const std::string& user = "admin") {
    auto c = std::make_unique<TIPMIClass>("127.0.0.1", user, password, bmc.Port(), 4, auth, integr,
                                          conf);
    c->Timeout = 2000;
    c->Retries = 1;
    return c;
  }

  // A repository of n temperature sensors "T1" ... with readings 30.
  void Sensors(int n) {
    for (int i = 1; i <= n; ++i) {
      SdrRecordFields s;
      s.number = static_cast<uint8_t>(i);
      s.name = "T" + std::to_string(i);
      s.ucr = 90;
      bmc.AddRecord(s);
      bmc.sensors[s.number].reading = 30;
    }
  }

  // The reply of "TEST-ipmi" (mode, user, password, algorithms, type, filter, flags, mask).
  std::string Run(const std::string& mode, const std::string& password, const std::string& algos,
                  int type, const std::string& filter = "", const std::string& warn = "1",
                  const std::string& high = "1", const std::string& mask = "0") {
    std::string params = mode + "\n127.0.0.1\n" + std::to_string(bmc.Port()) + "\nadmin\n" +
                         password + "\n2000\n1\n4\n" + algos + "\n" + std::to_string(type) + "\n" +
                         filter + "\n" + warn + "\n" + high + "\n" + mask + "\n";
    std::string reply;
    TTestHostRec host;
    HandleIpmi(reply, params, host);
    return reply;
  }

  TempDir dir;
  RmcpResponder bmc;
};

// Mode 0's nine digits and the status line of modes 1 and 2 from a "200" reply.
std::string WithoutTime(const std::string& reply) {
  const size_t a = reply.find('\n'), b = reply.find('\n', a + 1);
  if (reply.compare(0, 4, "200\n") != 0 || b == std::string::npos) return reply;
  return reply.substr(b + 1);
}

TEST_F(IpmiTest, EverySuiteOpensAndCarriesCommands) {
  struct Suite {
    uint8_t auth, integr, conf;
    size_t authCode;  // bytes of the trailer's AuthCode
  } suites[] = {{0, 0, 0, 0},  {1, 0, 0, 0},  {1, 1, 0, 12}, {1, 1, 1, 12},
                {3, 4, 0, 16}, {3, 4, 1, 16}, {3, 1, 1, 12}, {1, 4, 1, 16}};
  for (const auto& s : suites) {
    SCOPED_TRACE(std::to_string(s.auth) + "/" + std::to_string(s.integr) + "/" +
                 std::to_string(s.conf));
    auto c = Client(s.auth, s.integr, s.conf);
    ASSERT_TRUE(c->OpenSession()) << c->LastError();
    EXPECT_EQ(c->VendorID(), 0x1291u);
    TIPMIChassisStatus st;
    ASSERT_TRUE(c->GetChassisStatus(st)) << c->LastError();
    EXPECT_TRUE(st.PowerOn);
    EXPECT_FALSE(st.FanFault);
    // The last packet sent: header, payload, then pad, pad length, next header and AuthCode.
    uint8_t packet[TIPMIClass::kBufSize + 32];
    const int len = c->WrapRmcpPlus(packet, 0, std::string(7, '\x01'));
    const int n = packet[14] | (packet[15] << 8);
    const size_t trailer = s.integr == 0 ? 0 : (4 - (n + 14) % 4) % 4 + 2 + s.authCode;
    EXPECT_EQ(static_cast<size_t>(len), 16 + n + trailer);
    if (s.conf == 1) {
      EXPECT_EQ(n, 32);  // 7 bytes, 8 pad bytes and the count, after the vector
    }
    EXPECT_TRUE(c->CloseSession());
  }
}

TEST_F(IpmiTest, AesPadsToWholeBlocksAndNeverMoreThanOne) {
  auto c = Client(1, 1, 1);
  ASSERT_TRUE(c->OpenSession()) << c->LastError();
  uint8_t packet[TIPMIClass::kBufSize + 32];
  for (auto [plain, sent] : {std::pair{15, 32}, std::pair{16, 48}, std::pair{1, 32}}) {
    c->WrapRmcpPlus(packet, 0, std::string(static_cast<size_t>(plain), 'x'));
    EXPECT_EQ(packet[14] | (packet[15] << 8), sent) << plain << " bytes";
  }
  EXPECT_THROW(c->WrapRmcpPlus(packet, 0, std::string(480, 'x')), EIpmiError);
}

TEST_F(IpmiTest, SetUpRefusalsAndFailures) {
  struct Case {
    const char* name;
    std::function<void(RmcpResponder&)> setup;
    uint8_t auth, integr, conf;
    std::string password, error;
  } cases[] = {
      {"unknown integrity", [](RmcpResponder& b) { b.chooseIntegr = 2; }, 1, 1, 0, "secret",
       "Such auth/integrity/confideality mode not implemented (1/2/0)"},
      {"no downgrade", [](RmcpResponder& b) { b.chooseConf = 0; }, 1, 1, 1, "secret",
       "Such auth/integrity/confideality mode not implemented (1/1/0)"},
      // A combination this side cannot carry is still offered: the controller's refusal is
      // what the caller reads, and its acceptance is refused after the answer.
      {"controller refuses", [](RmcpResponder& b) { b.osrStatus = 5; }, 1, 2, 0, "secret",
       "Host error (OSR): invalid integrity algorithm"},
      {"controller accepts what this side lacks", [](RmcpResponder&) {}, 1, 2, 0, "secret",
       "Such auth/integrity/confideality mode not implemented (1/2/0)"},
      {"wrong password", [](RmcpResponder&) {}, 1, 1, 0, "wrong", "Invalid key exchange code(2)"},
      {"RAKP 4 status 15", [](RmcpResponder& b) { b.rakp4Status = 15; }, 1, 1, 0, "secret",
       "Invalid password? Host error (RAKP4): invalid integrity check value"},
      {"RAKP 4 without check value", [](RmcpResponder& b) { b.rakp4WithoutIcv = true; }, 1, 0, 0,
       "secret", "Invalid key exchange code(4a) 0"},
      {"RAKP 4 without check value, SHA-256", [](RmcpResponder& b) { b.rakp4WithoutIcv = true; }, 3,
       4, 0, "secret", "Invalid key exchange code(4a) 0"},
      {"RAKP 4 status", [](RmcpResponder& b) { b.rakp4Status = 13; }, 1, 1, 0, "secret",
       "Host error (RAKP4): unauthorized name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RmcpResponder b;
    k.setup(b);
    TIPMIClass c("127.0.0.1", "admin", k.password, b.Port(), 4, k.auth, k.integr, k.conf);
    c.Timeout = 2000;
    EXPECT_FALSE(c.OpenSession());
    EXPECT_EQ(c.LastError(), k.error);
    EXPECT_FALSE(c.SessionOpened());
  }
}

TEST_F(IpmiTest, SilentControllerFailsWithinTheRetries) {
  UdpScript silent([](const std::string&) { return std::vector<ScriptedDatagram>{}; });
  TIPMIClass c("127.0.0.1", "admin", "secret", silent.Port(), 4, 1, 1, 1);
  c.Timeout = 200;
  c.Retries = 2;
  EXPECT_FALSE(c.OpenSession());
  EXPECT_NE(c.LastError().find("Cannot read data"), std::string::npos) << c.LastError();
  EXPECT_EQ(silent.Received(), 2);
}

TEST_F(IpmiTest, AnswersToOtherRequestsAreDroppedAndBadPaddingRefused) {
  bmc.strayAnswerFirst = true;
  auto c = Client(1, 1, 1);
  ASSERT_TRUE(c->OpenSession());
  TIPMIChassisStatus st;
  EXPECT_TRUE(c->GetChassisStatus(st)) << c->LastError();
  EXPECT_TRUE(st.PowerOn);

  RmcpResponder padded;
  padded.badPadding = true;
  TIPMIClass p("127.0.0.1", "admin", "secret", padded.Port(), 4, 1, 1, 1);
  p.Timeout = 2000;
  ASSERT_TRUE(p.OpenSession());
  EXPECT_EQ(p.LastError(), "Malformed payload padding");  // from the Get Device ID after set-up
  EXPECT_FALSE(p.GetChassisStatus(st));
  EXPECT_EQ(p.LastError(), "Malformed payload padding");
}

TEST_F(IpmiTest, NameAndPasswordCutsAndTheRqSeqCycle) {
  bmc.password = std::string(20, 'p') + "IGNORED";
  auto c = Client(1, 1, 0, std::string(20, 'p') + "other", "a-user-name-of-21-ch");
  ASSERT_TRUE(c->OpenSession()) << c->LastError();
  EXPECT_EQ(bmc.SeenUser(), "a-user-name-of-2");
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c->GetDeviceID()) << c->LastError();
  const auto seqs = bmc.SeenRqSeq();
  ASSERT_EQ(seqs.size(), 65u);
  EXPECT_EQ(seqs[0], 4);
  EXPECT_EQ(seqs[62], 252);
  EXPECT_EQ(seqs[63], 0);
  EXPECT_EQ(seqs[64], 4);

  RmcpResponder empty;
  empty.password = "";
  TIPMIClass e("127.0.0.1", "admin", "", empty.Port(), 4, 1, 1, 0);
  e.Timeout = 2000;
  EXPECT_TRUE(e.OpenSession()) << e.LastError();  // 20 zero bytes on both sides
}

TEST_F(IpmiTest, PartialReadsHalveTheReadSizeOnRefusal) {
  SdrRecordFields s;
  s.name = std::string(16, 'L');  // 64 bytes in all
  bmc.AddRecord(s);
  bmc.maxRead = 7;
  auto c = Client(1, 1, 0);
  ASSERT_TRUE(c->OpenSession());
  ASSERT_TRUE(c->GetSDRRecords(0)) << c->LastError();
  EXPECT_EQ(bmc.ReadSizes(), (std::vector<int>{59, 30, 15, 8}));
  EXPECT_EQ(c->SdrEntries()[0].dataLen, 5);  // the record stays short

  RmcpResponder b2;
  b2.AddRecord(s);
  b2.maxRead = 30;
  TIPMIClass d("127.0.0.1", "admin", "secret", b2.Port(), 4, 1, 1, 0);
  d.Timeout = 2000;
  ASSERT_TRUE(d.OpenSession());
  ASSERT_TRUE(d.GetSDRRecords(0));
  EXPECT_EQ(b2.ReadSizes(), (std::vector<int>{59, 30, 29}));
  EXPECT_EQ(d.SdrEntries()[0].dataLen, 64);
  std::string name, type;
  EXPECT_TRUE(d.GetSensorName(0, name, type));
  EXPECT_EQ(name, std::string(16, 'L'));
  EXPECT_EQ(type, "Temperature");
}

TEST_F(IpmiTest, RecordsStopAt71BytesAndASelfPointingLastRecordEndsTheList) {
  std::string longRecord = BuildRecord(1, SdrRecordFields{});
  longRecord.resize(90, 'Z');
  longRecord[4] = 85;
  bmc.records.push_back(longRecord);
  bmc.AddRecord(SdrRecordFields{});
  bmc.selfPointing = [](uint16_t) { return true; };
  bmc.cancelReservations = 1;  // the first partial read: reservation cancelled
  auto c = Client(1, 1, 0);
  ASSERT_TRUE(c->OpenSession());
  ASSERT_TRUE(c->GetSDRRecords(0)) << c->LastError();
  ASSERT_EQ(c->SdrCount(), 2);
  const TSdrEntry& e = c->SdrEntries()[0];
  EXPECT_EQ(e.dataLen, 71);
  EXPECT_EQ(e.data[70], 'Z');
  EXPECT_EQ(e.data[71], 0);
  EXPECT_EQ(c->SdrEntries()[1].dataLen, c->SdrEntries()[1].data[4] + 5);
}

TEST_F(IpmiTest, ThresholdsComeLiveForEveryEntryBeyond256) {
  Sensors(256);
  SdrRecordFields last{.number = 200, .name = "T257", .ucr = 90};
  bmc.AddRecord(last);
  bmc.sensors[1].thresholds = std::string("\x10\0\0\0\0\x50\0", 7);    // UCR 80 for T1
  bmc.sensors[200].thresholds = std::string("\x10\0\0\0\0\x46\0", 7);  // UCR 70 for T257
  auto c = Client(1, 1, 0);
  c->PrepareSdr("127.0.0.1");
  ASSERT_EQ(c->SdrCount(), 257);
  uint16_t used = 0;
  double unr = -1, ucr = -1, unc = -1, lnr = -1, lcr = -1, lnc = -1;
  c->GetSensorThresholds(0, used, unr, ucr, unc, lnr, lcr, lnc);
  EXPECT_EQ(ucr, 80);
  c->GetSensorThresholds(256, used, unr, ucr, unc, lnr, lcr, lnc);
  EXPECT_EQ(ucr, 70);
  c->GetSensorThresholds(1, used, unr, ucr, unc, lnr, lcr, lnc);
  EXPECT_EQ(ucr, 90);  // no live thresholds: the record's own
}

TEST_F(IpmiTest, OnlyTheUsedThresholdsAreWritten) {
  SdrRecordFields s;
  s.thresholdMask = 0x1010;  // UCR only
  s.ucr = 90, s.unr = 100, s.lnc = 5;
  bmc.AddRecord(s);
  auto c = Client(0, 0, 0);
  ASSERT_TRUE(c->OpenSession());
  ASSERT_TRUE(c->GetSDRRecords(0));
  uint16_t used = 0;
  double unr = -1, ucr = -1, unc = -1, lnr = -1, lcr = -1, lnc = -1;
  c->GetSensorThresholds(0, used, unr, ucr, unc, lnr, lcr, lnc);
  EXPECT_EQ(used, 0x1010);
  EXPECT_EQ(ucr, 90);
  for (double v : {unr, unc, lnr, lcr, lnc}) EXPECT_EQ(v, -1);
}

TEST_F(IpmiTest, CacheFileIsReusedWhileTheRepositoryStaysTheSame) {
  Sensors(6);
  {
    auto c = Client(1, 1, 1);
    c->PrepareSdr("127.0.0.1");
  }
  const std::string file = SdrCacheFileName("127.0.0.1");
  EXPECT_EQ(file, dir.Path() + "/h127-0-0-1.sdr");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int reads = bmc.getSdrCalls;
  {
    auto c = Client(1, 1, 1);
    c->PrepareSdr("127.0.0.1");
    EXPECT_EQ(c->SdrCount(), 6);
    EXPECT_EQ(bmc.getSdrCalls, reads);  // all from the file
  }
  Sensors(1);  // the repository gained a record: its count differs
  {
    auto c = Client(1, 1, 1);
    c->PrepareSdr("127.0.0.1");
    EXPECT_EQ(c->SdrCount(), 7);
    EXPECT_GT(bmc.getSdrCalls, reads);
  }
}

TEST_F(IpmiTest, CacheFilesThatAreNotUsed) {
  Sensors(5);
  const std::string file = SdrCacheFileName("127.0.0.1");
  {
    auto c = Client(1, 1, 0);
    c->PrepareSdr("127.0.0.1");
  }
  int reads = bmc.getSdrCalls;
  {
    auto c = Client(1, 1, 0);
    c->PrepareSdr("127.0.0.1");  // five entries are not worth a file
    EXPECT_GT(bmc.getSdrCalls, reads);
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 200u);
  auto load = [&](const std::string& content) {
    ::unlink(file.c_str());
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), 0600);
    auto c = Client(1, 1, 0);
    const bool ok = c->LoadSDRFromFile(file, false, false);
    return std::pair{ok, ok ? std::to_string(c->SdrCount()) : c->LastError()};
  };
  EXPECT_EQ(load(bytes), (std::pair<bool, std::string>{true, "5"}));
  std::string v17 = bytes;
  v17[12] = 17;
  EXPECT_EQ(load(v17), (std::pair<bool, std::string>{false,
                                                     "Unsupported file version: 0011\r\n"
                                                     "Please download the latest version "
                                                     "of the software"}));
  EXPECT_EQ(load(bytes.substr(0, bytes.size() - 40)),
            (std::pair<bool, std::string>{false, "SDR file may be corrupt"}));
  EXPECT_EQ(load(bytes.substr(0, 10)).second, "Unexpected end of file/stream.");
  EXPECT_EQ(load(std::string("\x08\0\0\0NotASdrF", 12)).second,
            "File is corrupt, or is not a SDR file");

  // Not the agent's alone: writable by others, or a link.
  load(bytes);
  ::chmod(file.c_str(), 0620);
  auto c = Client(1, 1, 0);
  EXPECT_FALSE(c->LoadSDRFromFile(file, false, false));
  ::chmod(file.c_str(), 0600);
  const std::string link = dir.File("link.sdr");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_FALSE(c->LoadSDRFromFile(link, false, false));
  EXPECT_TRUE(c->LoadSDRFromFile(file, false, false)) << c->LastError();
}

TEST_F(IpmiTest, CacheFileNames) {
  EXPECT_EQ(SdrCacheFileName("10.1.2.3"), dir.Path() + "/h10-1-2-3.sdr");
  EXPECT_EQ(SdrCacheFileName("BMC01"), dir.Path() + "/hbmc01.sdr");
  EXPECT_EQ(SdrCacheFileName("fe80::1"), dir.Path() + "/hfe80--1.sdr");
  EXPECT_EQ(SdrCacheFileName("../x/y"), dir.Path() + "/h---x-y.sdr");
}

TEST_F(IpmiTest, HandlerParameterOrder) {
  SetFlagReader([](bool, const std::string&) { return false; });
  EXPECT_EQ(Run("x", "secret", "1\n1\n0", 1), "501\nWrong test mode");
  EXPECT_EQ(Run("3", "secret", "1\n1\n0", 1), "501\nUnknown test mode");
  EXPECT_EQ(Run("1", "secret", "1\n1\n0", 1), "600\ntest is not allowed");
  SetFlagReader(nullptr);
  EXPECT_EQ(Run("1", "secret", "1\nx\n0", 1), "501\nWrong parameter");
  EXPECT_EQ(Run("0", "secret", "1\n1\n0", 1, "", "1", "1", ""), "501\nWrong parameter");
}

TEST_F(IpmiTest, HandlerModes) {
  SdrRecordFields hot{
      .number = 1, .type = 1, .name = "CPU Temp", .thresholdMask = 0x1010, .ucr = 90};
  SdrRecordFields inlet{.number = 2,
                        .type = 1,
                        .name = "Inlet",
                        .thresholdMask = 0x3838,
                        .unr = 250,
                        .ucr = 240,
                        .unc = 230,
                        .rbExp = 0xF0};  // K2 = -1
  SdrRecordFields warm{.number = 3, .type = 2, .name = "12V", .thresholdMask = 0x0808, .unc = 12};
  SdrRecordFields cpu{.number = 4, .type = 7, .readingType = 0x6F, .name = "CPU1", .compact = true};
  SdrRecordFields psu{.number = 5, .type = 8, .readingType = 0x6F, .name = "PSU", .compact = true};
  for (const auto& s : {hot, inlet, warm, cpu, psu, cpu, cpu}) bmc.AddRecord(s);
  bmc.sensors[1].reading = 90;
  bmc.sensors[2].reading = 195;  // 19.5
  bmc.sensors[3].reading = 13;
  bmc.sensors[4].bits = 0x0001;  // IERR
  bmc.sensors[5].bits = 0x0080;  // no text for bit 7 of a power supply? "Inactive"
  bmc.chassis[0] = 0x01;
  bmc.chassis[2] = 0x08;  // fan fault

  EXPECT_EQ(WithoutTime(Run("0", "secret", "1\n1\n1", 0)), "100000001");
  EXPECT_EQ(WithoutTime(Run("1", "secret", "1\n1\n1", 1)), "8\n90:CPU Temp");
  EXPECT_EQ(WithoutTime(Run("1", "secret", "3\n4\n1", 1, "Inlet", "1", "0")), "7\n19.50:Inlet");
  EXPECT_EQ(WithoutTime(Run("1", "secret", "1\n1\n1", 2, "", "1")), "14\n13.00:12V");
  EXPECT_EQ(WithoutTime(Run("1", "secret", "1\n1\n1", 2, "", "0")), "7\n13.00:12V");
  EXPECT_EQ(WithoutTime(Run("1", "secret", "1\n1\n1", 4)), "3\nno matched sensors");
  EXPECT_EQ(WithoutTime(Run("2", "secret", "1\n1\n1", 7, "", "1", "1", "1")),
            "8\nCPU1 IERR%0D%0ACPU1 IERR%0D%0ACPU1 IERR");
  EXPECT_EQ(WithoutTime(Run("2", "secret", "1\n1\n1", 8, "", "1", "1", "128")), "8\nPSU Inactive");
  const std::string none = WithoutTime(Run("2", "secret", "1\n1\n1", 7, "", "1", "1", "0"));
  EXPECT_EQ(none.substr(0, 2), "7\n");
  EXPECT_EQ(none.substr(none.size() - 3), " ms");
  // An empty password means no authentication, so integrity cannot be had either.
  EXPECT_EQ(Run("0", "", "1\n1\n0", 0),
            "301\nSuch auth/integrity/confideality mode not "
            "implemented (0/1/0)");
  EXPECT_EQ(WithoutTime(Run("1", "wrong", "1\n1\n0", 1)),
            "3\nInvalid key exchange code(2) (session)");
}

// A request whose caller goes while the repository is read asks the controller nothing more,
// fails with the gone text, and writes no cache file: thresholds it did not read would be
// taken from the file by the next test.
TEST_F(IpmiTest, ReadingEndsWhenTheCallerGoesAndLeavesNoCacheFile) {
  struct Case {
    const char* name;
    uint8_t netfn, cmd;  // the command whose nth answer is the last the caller waits for
    int nth;
  } cases[] = {
      {"while the records are read", 0x0A, 0x23, 4},
      {"while the thresholds are read", 0x04, 0x27, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(SdrCacheFileName("127.0.0.1").c_str());
    RmcpResponder b;
    for (int i = 1; i <= 8; ++i) {
      SdrRecordFields s{.number = static_cast<uint8_t>(i), .name = "T" + std::to_string(i)};
      b.AddRecord(s);
      b.sensors[s.number].thresholds = std::string("\x10\0\0\0\0\x50\0", 7);
    }
    struct Flag : TAnswerWatch {
      bool Gone() const override { return gone; }
      std::atomic<bool> gone{false};
    } watch;
    std::atomic<int> seen{0}, afterGone{0};
    b.command = [&](uint8_t netfn, uint8_t cmd, const std::string&) -> std::optional<std::string> {
      if (watch.gone) ++afterGone;
      if (netfn == c.netfn && cmd == c.cmd && ++seen == c.nth) watch.gone = true;
      return std::nullopt;
    };
    TIPMIClass client("127.0.0.1", "admin", "secret", b.Port(), 4, 1, 1, 0);
    client.Timeout = 2000;
    const TAnswerWatchScope scope(&watch);
    try {
      client.PrepareSdr("127.0.0.1");
      ADD_FAILURE() << "the records were read to the end";
    } catch (const EIpmiError& e) {
      EXPECT_NE(std::string(e.what()).find(kAnswerGoneAnsiText), std::string::npos) << e.what();
    }
    EXPECT_EQ(afterGone, 0);
    EXPECT_NE(::access(SdrCacheFileName("127.0.0.1").c_str(), F_OK), 0);
  }
}

// A controller that stops answering: the wait for its answer ends when the caller hangs up,
// and no retry follows (the wait alone would last a minute).
TEST_F(IpmiTest, TheWaitForAStalledControllerEndsWhenTheCallerHangsUp) {
  UdpScript silent([](const std::string&) { return std::vector<ScriptedDatagram>{}; });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto opened = std::async(std::launch::async, [&] {
    const TConnectionAnswerWatch watch(fds[0], nullptr);
    const TAnswerWatchScope scope(&watch);
    TIPMIClass c("127.0.0.1", "admin", "secret", silent.Port(), 4, 1, 1, 1);
    c.Timeout = 60000;
    c.Retries = 3;
    return c.OpenSession() ? std::string("opened") : c.LastError();
  });
  while (silent.Received() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(fds[1]);
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(opened.get(), kAnswerGoneAnsiText);
  EXPECT_EQ(silent.Received(), 1);
  ::close(fds[0]);
}

// A caller that goes while the repository is read leaves no session open on the controller,
// which has few of them: the close still goes out, though nothing else is asked, and its answer
// (late here) is not waited for.
TEST_F(IpmiTest, TheSessionOfACallerThatWentIsClosedWithoutAWait) {
  Sensors(8);
  struct Flag : TAnswerWatch {
    bool Gone() const override { return gone; }
    std::atomic<bool> gone{false};
  } watch;
  std::atomic<int> records{0}, closes{0}, others{0};
  bmc.command = [&](uint8_t netfn, uint8_t cmd, const std::string&) -> std::optional<std::string> {
    if (netfn == 0x06 && cmd == 0x3C) {
      ++closes;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (watch.gone) {
      ++others;
    }
    if (netfn == 0x0A && cmd == 0x23 && ++records == 3) watch.gone = true;
    return std::nullopt;
  };
  const TAnswerWatchScope scope(&watch);
  auto c = Client(1, 1, 1);
  c->Timeout = 60000;
  c->Retries = 3;
  EXPECT_THROW(c->PrepareSdr("127.0.0.1"), EIpmiError);
  EXPECT_FALSE(c->CloseSession());
  EXPECT_EQ(c->LastError(), kAnswerGoneAnsiText);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(others, 0);
}

// A caller that stays: the answer is waited for the time-out once, not once more by the read
// that follows the watched wait. An answer that comes after the time-out is too late.
TEST_F(IpmiTest, AWatchedWaitKeepsTheTimeOut) {
  struct Staying : TAnswerWatch {
    bool Gone() const override { return false; }
  } watch;
  const TAnswerWatchScope scope(&watch);
  auto c = Client(1, 1, 1);
  c->Timeout = 1000;
  ASSERT_TRUE(c->OpenSession()) << c->LastError();
  bmc.command = [](uint8_t netfn, uint8_t cmd, const std::string&) -> std::optional<std::string> {
    // The controller answers the chassis status half a time-out after the time-out.
    if (netfn == 0x00 && cmd == 0x01) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::nullopt;
  };
  TIPMIChassisStatus st;
  EXPECT_FALSE(c->GetChassisStatus(st));
  EXPECT_NE(c->LastError().find("Cannot read data"), std::string::npos) << c->LastError();
}

TEST_F(IpmiTest, PresencePing) {
  EXPECT_EQ(RmcpPing("127.0.0.1", bmc.Port(), 1000), 1);
  UdpScript wrong([](const std::string&) {
    return std::vector<ScriptedDatagram>{{std::string("\x06\x00\xFF\x07\0\0\0\0\x40\0\0\0", 12)}};
  });
  EXPECT_EQ(RmcpPing("127.0.0.1", wrong.Port(), 1000), 0);
}

}  // namespace
