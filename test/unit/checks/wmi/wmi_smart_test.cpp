#include <gtest/gtest.h>

#include "checks/wmi/smart_data.h"
#include "platform/ata_smart.h"
#include "wmi_test_util.h"

namespace orvik {
namespace {

using test::TWmiFixtureScope;

struct TSlot {
  int id, flags, value, raw, threshold;
};

// Attribute and threshold arrays with the slots from index 2, padded to whole slots.
void Build(const std::vector<TSlot>& slots, std::vector<uint8_t>& attrs,
           std::vector<uint8_t>& limits, size_t size = 0) {
  attrs.assign(size ? size : 2 + 12 * slots.size(), 0);
  limits.assign(attrs.size(), 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    size_t j = 2 + 12 * i;
    if (j + 6 >= attrs.size()) break;
    attrs[j] = static_cast<uint8_t>(slots[i].id);
    attrs[j + 1] = static_cast<uint8_t>(slots[i].flags);
    attrs[j + 3] = static_cast<uint8_t>(slots[i].value);
    attrs[j + 5] = static_cast<uint8_t>(slots[i].raw & 0xFF);
    attrs[j + 6] = static_cast<uint8_t>(slots[i].raw >> 8);
    limits[j + 1] = static_cast<uint8_t>(slots[i].threshold);
  }
}

TEST(SmartDecoder, AttributesFlagsAndTheFirstReason) {
  std::vector<uint8_t> a, t;
  Build({{1, 1, 200, 7, 50},
         {3, 1, 100, 300, 0},      // threshold 0 never fails
         {5, 1, 90, 1234, 100},    // failing: the reason
         {9, 0, 100, 5000, 0},
         {12, 0, 100, 77, 0},      // not pre-failure and not kept
         {13, 1, 10, 55, 20},      // failing too, but not the first
         {194, 0, 40, 38, 0},      // kept without the pre-failure bit
         {197, 0, 100, 2, 0},
         {198, 0, 100, 1, 0}},
        a, t);
  TDiskSmartInfo info;
  DecodeSmartAttributes(a, t, info);
  EXPECT_EQ(info.readerr, 7);
  EXPECT_FALSE(info.readerr_flag);
  EXPECT_EQ(info.spinup, 300);
  EXPECT_FALSE(info.spinup_flag);
  EXPECT_EQ(info.bsectors, 1234);
  EXPECT_TRUE(info.bsectors_flag);
  EXPECT_EQ(info.reasonID, 5);
  EXPECT_EQ(info.reasonVal, 1234);
  EXPECT_EQ(info.hours, 5000);
  EXPECT_EQ(info.temp, 38);
  EXPECT_EQ(info.pendingCnt, 2);
  EXPECT_EQ(info.uncorrCnt, 1);
}

TEST(SmartDecoder, WalkEndsAtDescendingIdsAndTheLastWholeSlot) {
  std::vector<uint8_t> a, t;
  Build({{1, 0, 100, 1, 0}, {3, 0, 100, 3, 0}, {5, 0, 100, 5, 0}, {0, 0, 0, 0, 0},
         {9, 0, 100, 9, 0}},
        a, t);
  TDiskSmartInfo info;
  DecodeSmartAttributes(a, t, info);
  EXPECT_EQ(info.bsectors, 5);
  EXPECT_EQ(info.hours, 0);  // after the 0

  // The array ends inside the second slot: only the first is read, nothing past the end.
  Build({{1, 0, 100, 1, 0}, {9, 0, 100, 9, 0}}, a, t, 2 + 12 + 6);
  TDiskSmartInfo cut;
  DecodeSmartAttributes(a, t, cut);
  EXPECT_EQ(cut.readerr, 1);
  EXPECT_EQ(cut.hours, 0);
  // A threshold array shorter than the data counts as no thresholds.
  Build({{5, 1, 10, 4, 100}}, a, t);
  t.resize(2);
  TDiskSmartInfo shortLimits;
  DecodeSmartAttributes(a, t, shortLimits);
  EXPECT_FALSE(shortLimits.bsectors_flag);
}

std::string JsonBytes(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// A host whose disks all carry the same attributes; names are "D0".."Dn".
TWmiFixtureScope Disks(size_t count, size_t withData) {
  std::vector<uint8_t> a, t;
  Build({{5, 1, 90, 12, 100}, {194, 0, 40, 35, 0}}, a, t);
  std::string status, limits, data;
  for (size_t k = 0; k < count; ++k) {
    std::string sep = k ? "," : "";
    status += sep + R"({"InstanceName":"D)" + std::to_string(k) + R"(","PredictFailure":)" +
              (k == 1 ? "true" : "false") + "}";
    limits += sep + R"({"VendorSpecific":)" + (k < withData ? JsonBytes(t) : "null") + "}";
    data += sep + R"({"VendorSpecific":)" + (k < withData ? JsonBytes(a) : "null") + "}";
  }
  return TWmiFixtureScope::Text(
      R"({"hosts":{"pc":{"namespaces":{"root\\wmi":{"classes":{
        "MSStorageDriver_FailurePredictStatus":{"instances":[)" + status + R"(]},
        "MSStorageDriver_FailurePredictThresholds":{"instances":[)" + limits + R"(]},
        "MSStorageDriver_FailurePredictData":{"instances":[)" + data + "]}}}}}}}");
}

TEST(SmartStatus, DisksSkipListAndLimit) {
  {
    auto scope = Disks(3, 3);
    TSmartArrEx disks;
    std::string error;
    ASSERT_TRUE(SmartStatusTest("pc", "", "", "\nD0\n", disks, error)) << error;
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].diskname, "D1");
    EXPECT_TRUE(disks[0].StatusBad);
    EXPECT_EQ(disks[0].reasonID, 5);
    EXPECT_EQ(disks[1].temp, 35);
    // The skip list is compared with case.
    ASSERT_TRUE(SmartStatusTest("pc", "", "", "\nd0\n", disks, error));
    EXPECT_EQ(disks.size(), 3u);
  }
  {
    auto scope = Disks(600, 600);
    TSmartArrEx disks;
    std::string error;
    ASSERT_TRUE(SmartStatusTest("pc", "", "", "", disks, error));
    EXPECT_EQ(disks.size(), 512u);
  }
  {
    auto scope = Disks(2, 0);
    TSmartArrEx disks;
    std::string error;
    EXPECT_FALSE(SmartStatusTest("pc", "", "", "", disks, error));
    EXPECT_EQ(error, "No drive with SMART info found");
    EXPECT_TRUE(disks.empty());
  }
  // This machine without any disk that answers S.M.A.R.T.
  platform::TAtaSmartConfig none;
  none.FSysRoot = "/nonexistent";
  platform::SetAtaSmartConfig(none);
  TSmartArrEx disks;
  std::string error;
  EXPECT_FALSE(SmartStatusTest("localhost", "", "", "", disks, error));
  EXPECT_EQ(error, "Error: Not supported");
  platform::SetAtaSmartConfig({});
}

TEST(SmartStatus, InventoryOfTheFirstThreeDisks) {
  auto scope = Disks(5, 5);
  int32_t count = 0;
  std::array<TDiskSmartInfo, 3> disks;
  std::string error;
  ASSERT_TRUE(SmartInventory("pc", "", "", count, disks, error)) << error;
  EXPECT_EQ(count, 4);  // more than three
  EXPECT_EQ(disks[0].diskname, "Disk0");
  EXPECT_EQ(disks[2].diskname, "Disk2");
  EXPECT_EQ(disks[2].bsectors, 12);
}

}  // namespace
}  // namespace orvik
