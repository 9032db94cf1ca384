#include "snmp/snmp_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp_engine_agent.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Int;
using test::Narrow;
using test::Str;

const std::string kSt = "1.3.6.1.2.1.25.2.3.1.";
const std::string kFixed = "1.3.6.1.2.1.25.2.1.4";
const std::string kRam = "1.3.6.1.2.1.25.2.1.2";

struct Area {
  int index;
  std::string type;
  std::string descr;
  int64_t units, size, used;
};

std::vector<AgentRow> StorageTable(const std::vector<Area>& areas) {
  std::vector<AgentRow> rows = {Str("1.3.6.1.2.1.25.3.1.1", "after the table")};
  for (const Area& a : areas) {
    const std::string s = "." + std::to_string(a.index);
    rows.push_back(Int(kSt + "1" + s, a.index));
    rows.push_back({kSt + "2" + s, a.type, ASN1_OBJID});
    rows.push_back(Str(kSt + "3" + s, a.descr));
    if (a.units >= 0) rows.push_back(Int(kSt + "4" + s, a.units));
    if (a.size >= 0) rows.push_back(Int(kSt + "5" + s, a.size));
    if (a.used >= 0) rows.push_back(Int(kSt + "6" + s, a.used));
  }
  return rows;
}

// A Windows-like storage table: two fixed disks and two memory areas.
std::vector<Area> WindowsAreas() {
  return {{1, kFixed, "C:\\ Label:System  Serial Number 1a2b", 4096, 1000000, 750000},
          {2, kFixed, "D:\\ Label:Data", 4096, 2000000, 1000000},
          {3, "1.3.6.1.2.1.25.2.1.3", "Virtual Memory", 65536, 200000, 100000},
          {4, kRam, "Physical Memory", 65536, 131072, 65536}};
}

struct Memory {
  bool ok;
  int64_t total, free;
  std::string error;
};

Memory ReadMemory(const TSnmpToolRec& rec, uint8_t kind) {
  Memory m{};
  std::u16string error;
  m.ok = SnmpMemoryCounters(rec, kind, m.total, m.free, error);
  m.error = Narrow(error);
  return m;
}

TEST(SnmpMemory, UcdObjectsWithBuffersAndCache) {
  const std::string m = "1.3.6.1.4.1.2021.4.";
  EngineAgent agent({Int(m + "3.0", 2000000), Int(m + "4.0", 1500000), Int(m + "5.0", 8000000),
                     Int(m + "6.0", 1000000), Int(m + "11.0", 2600000), Int(m + "14.0", 500000),
                     Int(m + "15.0", 2000000)});
  Memory r = ReadMemory(agent.Rec(1), 0);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.total, 8192000000LL);
  EXPECT_EQ(r.free, 3584000000LL);
  r = ReadMemory(agent.Rec(1), 1);
  EXPECT_EQ(r.total, 2048000000LL);
  EXPECT_EQ(r.free, 1536000000LL);
  r = ReadMemory(agent.Rec(1), 2);
  EXPECT_EQ(r.total, 10240000000LL);
  EXPECT_EQ(r.free, 2662400000LL);
}

TEST(SnmpMemory, StorageTableFallback) {
  std::vector<Area> areas = WindowsAreas();
  areas.push_back({5, kRam, "Memory buffers", 1024, 4000, 1000});
  EngineAgent agent(StorageTable(areas));
  for (uint8_t version : {0, 1}) {
    Memory r = ReadMemory(agent.Rec(version), 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.total, 8LL << 30);
    EXPECT_EQ(r.free, (4LL << 30) + 1024000);  // buffers count as free
  }
  Memory r = ReadMemory(agent.Rec(1), 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Memory counters not found");

  EngineAgent broken(StorageTable({{4, kRam, "Physical Memory", 65536, 100, 200}}));
  r = ReadMemory(broken.Rec(1), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Invalid data retrieved");
  EngineAgent huge(StorageTable({{4, kRam, "Physical Memory", 1LL << 40, 1LL << 40, 1}}));
  r = ReadMemory(huge.Rec(1), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Invalid data retrieved");
}

std::string Join(const std::vector<std::u16string>& lines) {
  std::string out;
  for (const auto& l : lines) out += Narrow(l) + "|";
  return out;
}

TEST(SnmpStorageList, DisksWithoutMemoryUnlessAsked) {
  EngineAgent agent(StorageTable(WindowsAreas()));
  std::vector<std::u16string> list;
  std::u16string error;
  ASSERT_TRUE(SnmpStorageList(agent.Rec(1), 5, list, error, false, 10, 4)) << Narrow(error);
  EXPECT_EQ(Join(list),
            "C:\\ Label:System  Serial Number 1a2b\t4000000\t3000000|"
            "D:\\ Label:Data\t8000000\t4000000|");
  ASSERT_TRUE(SnmpStorageList(agent.Rec(1), 5, list, error, true, 10, 4));
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(Narrow(list[3]), "Physical Memory\t8388608\t4194304");
  ASSERT_TRUE(SnmpStorageList(agent.Rec(1), 1, list, error, true, 10, 4));
  EXPECT_EQ(list.size(), 1u);
}

TEST(SnmpStorageList, RowsMissingFromAColumnAreDropped) {
  std::vector<Area> areas = WindowsAreas();
  areas[1].size = -1;   // D: has no size
  areas[2].units = -1;  // virtual memory has no allocation unit
  EngineAgent agent(StorageTable(areas));
  std::vector<std::u16string> list;
  std::u16string error;
  ASSERT_TRUE(SnmpStorageList(agent.Rec(1), 5, list, error, true, 10, 4)) << Narrow(error);
  EXPECT_EQ(Join(list),
            "C:\\ Label:System  Serial Number 1a2b\t4000000\t3000000|"
            "Physical Memory\t8388608\t4194304|");
}

TEST(SnmpStorageList, NetAppVolumes) {
  const std::string v = "1.3.6.1.4.1.789.1.5.4.1.";
  EngineAgent agent({Str(v + "10.1", "/vol/vol0/"),
                     Str(v + "10.2", "/vol/data/"),
                     {v + "29.1", "1000", ASN1_COUNTER64},
                     {v + "29.2", "5000", ASN1_COUNTER64},
                     {v + "30.1", "100", ASN1_COUNTER64},
                     {v + "30.2", "2500", ASN1_COUNTER64},
                     Str("1.3.6.1.4.1.789.1.6", "x")});
  std::vector<std::u16string> list;
  std::u16string error;
  ASSERT_TRUE(SnmpStorageList(agent.Rec(1), 5, list, error, false, 10, 8)) << Narrow(error);
  EXPECT_EQ(Join(list), "/vol/vol0/\t1000\t100|/vol/data/\t5000\t2500|");
}

TEST(SnmpStorageList, AlignKeepsRowsOfTheSameIndex) {
  std::vector<std::string> main = {"a.1 = x", "a.2 = y", "a.3 = z"};
  std::vector<std::string> column = {"b.1 = 10", "b.3 = 30"};
  std::vector<int64_t> units = {1, 2, 3};
  AlignRowLists(main, column, units);
  EXPECT_EQ(main, (std::vector<std::string>{"a.1 = x", "a.3 = z"}));
  EXPECT_EQ(units, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(column, (std::vector<std::string>{"b.1 = 10", "b.3 = 30"}));

  // Equal counts, different rows: only the shared indexes stay.
  main = {"a.1 = x", "a.2 = y", "a.4 = w"};
  column = {"b.1 = 10", "b.3 = 30", "b.4 = 40"};
  units = {1, 2, 4};
  AlignRowLists(main, column, units);
  EXPECT_EQ(main, (std::vector<std::string>{"a.1 = x", "a.4 = w"}));
  EXPECT_EQ(column, (std::vector<std::string>{"b.1 = 10", "b.4 = 40"}));
  EXPECT_EQ(units, (std::vector<int64_t>{1, 4}));

  std::vector<std::string> none = {"b.7 = 1"};
  std::vector<int64_t> noUnits;
  std::vector<std::string> one = {"a.1 = x"};
  EXPECT_THROW(AlignRowLists(one, none, noUnits), ESnmpError);
}

struct Disk {
  bool ok;
  std::string name, descr;
  int64_t value, percent, kb;
  std::string error;
};

Disk ReadDisk(const TSnmpToolRec& rec, bool fixed, bool nameMode, const std::string& names,
              bool percent) {
  Disk d{};
  std::u16string error;
  d.ok = SnmpDiskSpace(rec, fixed, false, false, nameMode, names, percent, d.name, d.descr, d.value,
                       d.percent, d.kb, error, 42);
  d.error = Narrow(error);
  return d;
}

TEST(SnmpDiskSpace, LeastFreeDiskBySelection) {
  std::vector<Area> areas = WindowsAreas();
  areas.push_back({5, kFixed, "E:\\", 4096, 0, 0});
  areas.push_back({6, "1.3.6.1.2.1.25.2.1.5", "dvd0", 2048, 100, 10});
  EngineAgent agent(StorageTable(areas));

  Disk d = ReadDisk(agent.Rec(1), true, false, "", true);  // fixed disks, percent
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.name, "C:");
  EXPECT_EQ(d.descr, "Label:System  Serial Number 1a2b");
  EXPECT_EQ(d.value, 25000);
  EXPECT_EQ(d.percent, 25);
  EXPECT_EQ(d.kb, 1000000);

  d = ReadDisk(agent.Rec(1), true, false, "", false);  // fixed disks, free MB
  EXPECT_EQ(d.name, "C:");
  EXPECT_EQ(d.value, 1000000);

  d = ReadDisk(agent.Rec(1), false, true, "D: dv*", true);
  EXPECT_EQ(d.name, "D:");  // 50 % free against dvd0's 90 %
  d = ReadDisk(agent.Rec(1), false, true, "dv*", true);
  EXPECT_EQ(d.name, "dvd0");
  EXPECT_EQ(d.value, 90000);

  d = ReadDisk(agent.Rec(1), false, true, "e:", true);  // selected by name, size 0
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.name, "E:");
  EXPECT_EQ(d.value, 0);
  EXPECT_EQ(d.kb, 0);

  d = ReadDisk(agent.Rec(1), false, false, "", true);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "no disk");
  d = ReadDisk(agent.Rec(1), false, true, "x:", true);
  EXPECT_EQ(d.error, "no disk");
}

TEST(SnmpDiskSpace, NamedDiskWithoutCountersIsAnError) {
  EngineAgent agent(StorageTable({{1, kFixed, "C:\\", -1, 100, 10}}));
  Disk d = ReadDisk(agent.Rec(1), false, true, "c:", true);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "Device C:: invalid counters");
  d = ReadDisk(agent.Rec(1), true, false, "", true);  // by type it is merely skipped
  EXPECT_EQ(d.error, "no disk");
}

TEST(SnmpDiskSpace, NameMatching) {
  const std::string names = "c: d* ";
  EXPECT_TRUE(DiskNameMatches("C:", names));
  EXPECT_TRUE(DiskNameMatches("Data", names));
  EXPECT_FALSE(DiskNameMatches("E:", names));
  EXPECT_FALSE(DiskNameMatches("c", names));
}

}  // namespace
}  // namespace orvik
