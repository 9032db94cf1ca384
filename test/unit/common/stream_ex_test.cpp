#include "common/stream_ex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>

namespace orvik {
namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A wrapper over a memory stream holding `content`, positioned at 0.
struct MemFixture {
  TMemoryStream* memory = new TMemoryStream;
  TStreamEx stream{memory, true};
  explicit MemFixture(const std::string& content = {}) {
    if (!content.empty()) memory->Write(content.data(), static_cast<int32_t>(content.size()));
    memory->SetPosition(0);
  }
  std::string Content() const { return memory->DataString(); }
};

TEST(StreamExStrings, WireFormatAndScrambling) {
  MemFixture plain;
  plain.stream.WriteString("abc", 100);
  EXPECT_EQ(plain.Content(), Bytes({3, 0, 0, 0, 'a', 'b', 'c'}));

  // The first byte meets the second key byte; the length is never scrambled.
  MemFixture keyed;
  keyed.stream.EncryptionKey = "XY";
  std::string original = "ab";
  keyed.stream.WriteString(original, 100);
  EXPECT_EQ(keyed.Content(), Bytes({2, 0, 0, 0, 'a' ^ 'Y', 'b' ^ 'X'}));
  EXPECT_EQ(original, "ab") << "the caller's string is not changed";
  keyed.stream.Seek(0, platform::soFromBeginning);
  EXPECT_EQ(keyed.stream.ReadString(100), "ab");

  // Byte L (here 3) meets key byte 0, and reading with another key does not give the text back.
  MemFixture three;
  three.stream.EncryptionKey = "KEY";
  three.stream.WriteString("abcd", 100);
  EXPECT_EQ(three.Content().substr(4), Bytes({'a' ^ 'E', 'b' ^ 'Y', 'c' ^ 'K', 'd' ^ 'E'}));
  three.stream.Seek(0, platform::soFromBeginning);
  three.stream.EncryptionKey = "KEX";
  EXPECT_NE(three.stream.ReadString(100), "abcd");

  // Cut to the maximum, and an empty string is its length alone.
  MemFixture cut;
  cut.stream.WriteString("0123456789", 4);
  cut.stream.WriteString("", 4);
  EXPECT_EQ(cut.Content(), Bytes({4, 0, 0, 0, '0', '1', '2', '3', 0, 0, 0, 0}));
}

TEST(StreamExStrings, RoundTripsBinaryAndLongStrings) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string longText(100000, 'z');
  MemFixture f;
  f.stream.EncryptionKey = std::string("\x00\xFFkey", 5);
  f.stream.WriteString(binary, 0xFFFF);
  f.stream.WriteString(longText, 0x7FFFFFFF);
  f.stream.Seek(0, platform::soFromBeginning);
  EXPECT_EQ(f.stream.ReadString(0xFFFF), binary);
  EXPECT_EQ(f.stream.ReadString(0x7FFFFFFF), longText);
  EXPECT_EQ(f.stream.Position(), f.stream.Size());
}

TEST(StreamExStrings, BadLengthsRaiseClearErrors) {
  struct Case {
    std::string content;
    int32_t maxSize;
    const char* message;  // nullptr: read succeeds with an empty string
    bool unexpectedEnd;
  };
  const Case cases[] = {
      {Bytes({101, 0, 0, 0}) + std::string(101, 'x'), 100,
       "String is too long. File may be corrupt.", false},
      {Bytes({3, 0, 0}), 100, "Unexpected end of file/stream.", true},
      {"", 100, "Unexpected end of file/stream.", true},
      // The length says more than the stream holds: refused before any allocation.
      {Bytes({10, 0, 0, 0, 'a', 'b'}), 100, "Unexpected end of file/stream.", true},
      {Bytes({0xFF, 0xFF, 0xFF, 0x7F, 'a'}), 0x7FFFFFFF, "Unexpected end of file/stream.", true},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), 100, nullptr, false},  // -1: empty
  };
  for (const auto& c : cases) {
    MemFixture f(c.content);
    if (c.message == nullptr) {
      EXPECT_EQ(f.stream.ReadString(c.maxSize), "");
      EXPECT_EQ(f.stream.Position(), 4) << "only the length is consumed";
      continue;
    }
    try {
      f.stream.ReadString(c.maxSize);
      ADD_FAILURE() << "no error for a stream of " << c.content.size() << " bytes";
    } catch (const EStreamUnexpectedEnd& e) {
      EXPECT_TRUE(c.unexpectedEnd);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const EStreamError& e) {
      EXPECT_FALSE(c.unexpectedEnd);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(StreamExNumbers, RoundTripLittleEndianAndStopAtTheEnd) {
  MemFixture f;
  f.stream.WriteWord(0x1234);
  f.stream.WriteValue<int32_t>(-2);
  f.stream.WriteValue<uint64_t>(0x0102030405060708ull);
  f.stream.WriteValue<double>(45678.25);
  EXPECT_EQ(f.Content().substr(0, 6), Bytes({0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}));
  f.stream.Seek(0, platform::soFromBeginning);
  EXPECT_EQ(f.stream.ReadWord(), 0x1234);
  EXPECT_EQ(f.stream.ReadValue<int32_t>(), -2);
  EXPECT_EQ(f.stream.ReadValue<uint64_t>(), 0x0102030405060708ull);
  EXPECT_EQ(f.stream.ReadValue<double>(), 45678.25);

  MemFixture shortWord(Bytes({0x01}));
  EXPECT_THROW(shortWord.stream.ReadWord(), EStreamUnexpectedEnd);
  MemFixture shortInt(Bytes({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_THROW(shortInt.stream.ReadValue<int64_t>(), EStreamUnexpectedEnd);
}

TEST(StreamExStream, AddToStringKeepsThePosition) {
  MemFixture f("12345");
  f.stream.Seek(2, platform::soFromBeginning);
  std::string text = "ab";
  f.stream.AddToString(text);
  EXPECT_EQ(text, "ab12345");
  EXPECT_EQ(f.stream.Position(), 2);

  MemFixture empty;
  std::string unchanged = "x";
  empty.stream.AddToString(unchanged);
  EXPECT_EQ(unchanged, "x");
}

TEST(StreamExStream, WithoutAStreamEveryOperationRaises) {
  TStreamEx none(nullptr, true);
  std::string s;
  char buffer[4];
  const std::function<void()> ops[] = {
      [&] { none.Position(); },           [&] { none.Size(); },
      [&] { none.Seek(0, 0); },           [&] { none.Clear(); },
      [&] { none.Read(buffer, 4); },      [&] { none.Write(buffer, 4); },
      [&] { none.ReadWord(); },           [&] { none.ReadString(10); },
      [&] { none.WriteString("a", 10); }, [&] { none.AddToString(s); },
  };
  for (const auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), "Stream is not assigned");
    }
  }
}

class StreamExFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/class_ex_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(StreamExFileTest, OwnedFileStreamRoundTripAndClear) {
  const std::string path = dir + "/cache.dat";
  {
    TStreamEx out(new TFileStreamEx(path, platform::fmCreate), true);
    out.EncryptionKey = "k3y";
    out.WriteString("sensor record", 0xFFFF);
    out.WriteWord(7);
    // A file stream cannot be cleared.
    try {
      out.Clear();
      ADD_FAILURE() << "no error";
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), "SetSize not implemented for this type of Stream");
    }
  }
  TStreamEx in(new TFileStreamEx(path, platform::fmOpenRead | platform::fmShareDenyWrite), true);
  in.EncryptionKey = "k3y";
  EXPECT_EQ(in.ReadString(0xFFFF), "sensor record");
  EXPECT_EQ(in.ReadWord(), 7);
  EXPECT_THROW(in.ReadString(0xFFFF), EStreamUnexpectedEnd);

  // While a reader denies writing, the file cannot be created anew.
  EXPECT_THROW(TFileStreamEx(path, platform::fmCreate), platform::EFCreateError);

  MemFixture memory("abc");
  memory.stream.Clear();
  EXPECT_EQ(memory.stream.Size(), 0);
  EXPECT_EQ(memory.stream.Position(), 0);
}

TEST_F(StreamExFileTest, MissingFileRaisesOpenError) {
  try {
    TFileStreamEx missing(dir + "/missing.dat", platform::fmOpenRead);
    ADD_FAILURE() << "no error";
  } catch (const platform::EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + dir + "/missing.dat\". ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace orvik
