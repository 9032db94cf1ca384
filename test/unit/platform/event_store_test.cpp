#include "platform/event_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/proc.h"

namespace orvik::platform {
namespace {

TEventRecord Sample(uint32_t time = 1700000000) {
  TEventRecord r;
  r.FTimeGenerated = time;
  r.FTimeWritten = time;
  r.FEventID = 0x40001B7C;
  r.FEventType = EVENTLOG_WARNING_TYPE;
  r.FCategory = 3;
  r.FSource = u"Service Control Manager";
  r.FComputer = u"host1";
  r.FSid = std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 12);
  r.FStrings = {u"Spooler", u"running"};
  r.FData = "\x01\x02\x03";
  return r;
}

TEST(EventRecord, RoundTripAndDamagedRecords) {
  TEventRecord in = Sample();
  in.FRecordNumber = 77;
  const std::string raw = EncodeEventRecord(in);
  TEventRecord out;
  ASSERT_TRUE(DecodeEventRecord(raw, out));
  EXPECT_EQ(out.FRecordNumber, 77u);
  EXPECT_EQ(out.FEventID, in.FEventID);
  EXPECT_EQ(out.FSource, in.FSource);
  EXPECT_EQ(out.FComputer, in.FComputer);
  EXPECT_EQ(out.FSid, in.FSid);
  EXPECT_EQ(out.FStrings, in.FStrings);
  EXPECT_EQ(out.FData, in.FData);

  auto with32 = [&](size_t at, uint32_t v) {
    std::string s = raw;
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case damaged[] = {
      {"empty", ""},
      {"cut short", raw.substr(0, raw.size() - 4)},
      {"closing length differs", with32(raw.size() - 4, 12)},
      {"string offset beyond the record", with32(36, 0x7FFFFFF0)},
      {"SID longer than the record", with32(40, 0x10000)},
      {"data offset inside the header", with32(52, 8)},
      {"more strings than stored",
       [&] {
         std::string s = raw;
         s[26] = static_cast<char>(0x30);
         return s;
       }()},
      {"no terminator after the computer name",
       [&] {
         TEventRecord big = in;
         big.FStrings.clear();
         big.FSid.clear();
         big.FData.clear();
         std::string s = EncodeEventRecord(big);
         for (size_t i = kEvtRecordFixedSize; i + 4 < s.size(); ++i) s[i] = 'x';
         return s;
       }()},
  };
  for (const Case& c : damaged) EXPECT_FALSE(DecodeEventRecord(c.bytes, out)) << c.what;

  TEventRecord huge = in;
  huge.FStrings = {std::u16string(200000, u'x')};
  EXPECT_THROW(EncodeEventRecord(huge), std::length_error);
}

TEST(EventStore, AppendsNumbersAndDropsTheOldest) {
  test::TempDir dir("orvik-evstore");
  const std::string path = dir.File("System.evt");
  std::vector<TEventRecord> batch = {Sample(), Sample(), Sample()};
  ASSERT_EQ(AppendEvents(path, batch), kEvtOk);
  EXPECT_EQ(batch[2].FRecordNumber, 3u);

  std::unique_ptr<TEventLogFile> before;
  ASSERT_EQ(TEventLogFile::Open(path, before), kEvtOk);
  std::vector<TEventRecord> more = {Sample(), Sample()};
  ASSERT_EQ(AppendEvents(path, more, 3), kEvtOk);

  std::unique_ptr<TEventLogFile> after;
  ASSERT_EQ(TEventLogFile::Open(path, after), kEvtOk);
  EXPECT_EQ(after->Count(), 3u);
  EXPECT_EQ(after->Oldest(), 3u);
  std::string_view raw;
  EXPECT_EQ(after->ReadRaw(2, raw), kEvtInvalidParameter);
  ASSERT_EQ(after->ReadRaw(5, raw), kEvtOk);
  TEventRecord r;
  ASSERT_TRUE(DecodeEventRecord(raw, r));
  EXPECT_EQ(r.FRecordNumber, 5u);
  // A reader opened before the oldest records were dropped still reads its own view.
  EXPECT_EQ(before->Count(), 3u);
  EXPECT_EQ(before->ReadRaw(1, raw), kEvtOk);
}

TEST(EventStore, ForgedFilesReadAsDamaged) {
  test::TempDir dir("orvik-evstore");
  const std::string path = dir.File("App.evt");
  std::vector<TEventRecord> batch = {Sample(), Sample()};
  ASSERT_EQ(AppendEvents(path, batch), kEvtOk);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The header counts a million records; the file holds two.
  std::string forged = bytes;
  forged[24] = '\x42';
  forged[25] = '\x42';
  forged[26] = '\x0F';
  const std::string forgedPath = dir.Write("forged.evt", forged);
  std::unique_ptr<TEventLogFile> file;
  ASSERT_EQ(TEventLogFile::Open(forgedPath, file), kEvtOk);
  EXPECT_GT(file->Count(), 1000000u);
  std::string_view raw;
  EXPECT_EQ(file->ReadRaw(2, raw), kEvtOk);
  EXPECT_EQ(file->ReadRaw(3, raw), kEvtFileCorrupt);
  EXPECT_EQ(file->ReadRaw(file->Oldest() + file->Count() - 1, raw), kEvtFileCorrupt);

  // A damaged second record: the first still reads.
  std::string broken = bytes;
  broken[broken.size() - 4] ^= 0x55;
  ASSERT_EQ(TEventLogFile::Open(dir.Write("broken.evt", broken), file), kEvtOk);
  EXPECT_EQ(file->ReadRaw(1, raw), kEvtOk);
  EXPECT_EQ(file->ReadRaw(2, raw), kEvtFileCorrupt);

  // A damaged record in the middle: the records on both sides of it still read.
  std::vector<TEventRecord> third = {Sample()};
  ASSERT_EQ(AppendEvents(path, third), kEvtOk);
  std::string three;
  {
    std::ifstream in(path, std::ios::binary);
    three.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t second = kEvtFileHeaderSize + (bytes.size() - kEvtFileHeaderSize) / 2;
  three[second + 4] ^= 0x55;  // its signature
  ASSERT_EQ(TEventLogFile::Open(dir.Write("middle.evt", three), file), kEvtOk);
  EXPECT_EQ(file->ReadRaw(3, raw), kEvtOk);
  EXPECT_EQ(file->ReadRaw(2, raw), kEvtFileCorrupt);
  EXPECT_EQ(file->ReadRaw(1, raw), kEvtOk);

  EXPECT_EQ(TEventLogFile::Open(dir.Write("short.evt", bytes.substr(0, 20)), file),
            kEvtFileCorrupt);
  EXPECT_EQ(TEventLogFile::Open(dir.File("missing.evt"), file), kEvtFileNotFound);
}

TEST(EventStore, MachinesAndLogNames) {
  test::TempDir local("orvik-evstore"), other("orvik-evstore");
  SetEventStoreFolder(local.Path());
  SetEventStoreMachine("far", other.Path());
  std::vector<TEventRecord> batch = {Sample()};
  ASSERT_EQ(AppendEvents(local.File("System.evt"), batch), kEvtOk);
  ASSERT_EQ(AppendEvents(other.File("Far.evt"), batch), kEvtOk);
  std::unique_ptr<TEventLogFile> file;
  EXPECT_EQ(OpenEventLog("", "system", file), kEvtOk);
  EXPECT_EQ(OpenEventLog("\\\\LOCALHOST", "SYSTEM", file), kEvtOk);
  EXPECT_EQ(OpenEventLog("\\\\far", "far", file), kEvtOk);
  EXPECT_EQ(OpenEventLog("nowhere", "System", file), kEvtRpcUnavailable);
  // A "/" is part of a channel's name, never a way out of the folder.
  EXPECT_EQ(OpenEventLog("", "../System", file), kEvtFileNotFound);
  EXPECT_EQ(OpenEventLog("", "..", file), kEvtInvalidParameter);
  EXPECT_EQ(OpenEventLog("", "Absent", file), kEvtFileNotFound);
  ASSERT_EQ(AppendEvents(EventLogPath(local.Path() + "/", "Setup/Operational"), batch), kEvtOk);
  EXPECT_EQ(OpenEventLog("", "setup/operational", file), kEvtOk);
  EXPECT_EQ(EventLogNames(local.Path()), (std::vector<std::string>{"Setup/Operational", "System"}));
  SetEventStoreMachine("far", "");
  EXPECT_EQ(OpenEventLog("far", "far", file), kEvtRpcUnavailable);
  SetEventStoreFolder("");
}

}  // namespace
}  // namespace orvik::platform
