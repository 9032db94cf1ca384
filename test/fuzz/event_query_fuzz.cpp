// Fuzzes the event query evaluator with outside query texts: a query that parses is run over
// a fixed record, and its parts are written back in the document form and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url_text.h"
#include "platform/codepage.h"
#include "platform/event_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvik::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TEventQuery query;
  if (ParseEventQuery(text, query) != kEvtOk) return 0;
  static const std::string record = [] {
    TEventRecord r;
    r.FRecordNumber = 7;
    r.FEventID = 0x40000010;
    r.FEventType = EVENTLOG_WARNING_TYPE;
    r.FSource = u"Disk";
    r.FComputer = u"host";
    return EncodeEventRecord(r);
  }();
  (void)query.Matches(TEventRecordView(record));
  if (query.All) return 0;
  // The parts make a document that parses to the same parts.
  std::string condition;
  auto add = [&](const std::string& term) {
    condition += (condition.empty() ? "" : " and ") + term;
  };
  if (query.Provider) {
    add("Provider[@Name=\"" + orvik::XmlEscape(Utf8Encode(*query.Provider)) + "\"]");
  }
  if (query.MinRecord > 0) add("(EventRecordID >= " + std::to_string(query.MinRecord) + ")");
  for (const auto* groups : {&query.EventIds, &query.Levels}) {
    for (const auto& group : *groups) {
      std::string terms;
      for (uint64_t v : group) {
        terms += (terms.empty() ? "" : " or ") +
                 std::string(groups == &query.Levels ? "Level=" : "EventID=") + std::to_string(v);
      }
      add("(" + terms + ")");
    }
  }
  if (condition.empty()) return 0;
  const std::string path = orvik::XmlEscape(query.Path);
  const std::string again = "<QueryList><Query Id=\"1\" Path=\"" + path + "\"><Select Path=\"" +
                            path + "\">*[System[" + condition + "]]</Select></Query></QueryList>";
  TEventQuery second;
  if (ParseEventQuery(again, second) != kEvtOk || second.MinRecord != query.MinRecord ||
      second.EventIds != query.EventIds || second.Levels != query.Levels ||
      second.Path != query.Path || second.Provider != query.Provider) {
    std::abort();
  }
  return 0;
}
