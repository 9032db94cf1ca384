// A table-driven SNMP agent for the engine tests: answers GetRequest (any number of
// variables), GetNext and GetBulk from a list of rows over the scripted agent, the way a v1 or
// v2c agent does (v1: error status 2 for what it lacks; v2c: noSuchInstance and endOfMibView).
// A GetBulk answer holds at most perReply variables, as a real agent fits its message size.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_agent.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_tool.h"
#include "snmp/snmpsend.h"

namespace orvik::test {

struct AgentRow {
  std::string oid;
  std::string value;
  int32_t type = ASN1_INT;
};

inline AgentRow Int(const std::string& oid, int64_t v) {
  return {oid, std::to_string(v), ASN1_INT};
}
inline AgentRow Str(const std::string& oid, const std::string& v) { return {oid, v, ASN1_OCTSTR}; }
inline AgentRow Gauge(const std::string& oid, int64_t v) {
  return {oid, std::to_string(v), ASN1_GAUGE};
}

class EngineAgent {
 public:
  // Called first for every decoded request; returning false drops the request unanswered.
  using Filter = std::function<bool(const TSNMPRec& query)>;

  explicit EngineAgent(std::vector<AgentRow> rows, int perReply = 40)
      : rows_(Sorted(std::move(rows))),
        arcs_(ArcsOf(rows_)),
        perReply_(perReply),
        agent_([this](const std::string& req, ScriptedAgent& a) { Answer(req, a); }) {}

  uint16_t Port() const { return agent_.Port(); }

  void SetFilter(Filter f) {
    std::lock_guard<std::mutex> lock(mu_);
    filter_ = std::move(f);
  }

  std::vector<uint16_t> SourcePorts() { return agent_.SourcePorts(); }

  std::vector<TSNMPRec> Requests() {
    std::vector<TSNMPRec> out;
    for (const std::string& r : agent_.Requests()) {
      out.emplace_back();
      out.back().DecodeBuf(r);
    }
    return out;
  }

  TSnmpToolRec Rec(uint8_t version) const {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = Port();
    rec.Timeout = 1000;  // the exchange waits whole seconds
    rec.Retries = 1;
    rec.SnmpVer = version;
    rec.Community = "public";
    return rec;
  }

  static std::vector<uint32_t> Arcs(const std::string& oid) {
    std::vector<uint32_t> out;
    size_t pos = 0;
    while (pos <= oid.size()) {
      size_t dot = oid.find('.', pos);
      if (dot == std::string::npos) dot = oid.size();
      out.push_back(static_cast<uint32_t>(std::stoul(oid.substr(pos, dot - pos))));
      pos = dot + 1;
    }
    return out;
  }

 private:
  static std::vector<AgentRow> Sorted(std::vector<AgentRow> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const AgentRow& a, const AgentRow& b) {
      return Arcs(a.oid) < Arcs(b.oid);
    });
    return rows;
  }

  static std::vector<std::vector<uint32_t>> ArcsOf(const std::vector<AgentRow>& rows) {
    std::vector<std::vector<uint32_t>> out;
    for (const AgentRow& row : rows) out.push_back(Arcs(row.oid));
    return out;
  }

  // The first row after oid. A search of the rows' arcs, parsed once: a walk of a table of
  // hundreds of rows is answered at once, also on a loaded machine.
  const AgentRow* Next(const std::string& oid) const {
    const auto it = std::upper_bound(arcs_.begin(), arcs_.end(), Arcs(oid));
    return it == arcs_.end() ? nullptr : &rows_[static_cast<size_t>(it - arcs_.begin())];
  }

  void Answer(const std::string& req, ScriptedAgent& a) {
    TSNMPRec q;
    if (!q.DecodeBuf(req)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (filter_ && !filter_(q)) return;
    }
    TSNMPRec r;
    r.FVersion = q.FVersion;
    r.FCommunity = q.FCommunity;
    r.FID = q.FID;
    r.FPDUType = PDUGetResponse;
    const bool v1 = q.FVersion == 0;
    auto fail = [&](int index) {
      r.FSNMPMibList = q.FSNMPMibList;
      r.FErrorStatus = 2;
      r.FErrorIndex = index + 1;
    };
    if (q.FPDUType == PDUGetRequest) {
      for (int i = 0; i < q.MIBCount() && r.FErrorStatus == 0; ++i) {
        const std::string& asked = q.MIBByIndex(i)->FOID;
        auto it = std::find_if(rows_.begin(), rows_.end(),
                               [&](const AgentRow& row) { return row.oid == asked; });
        if (it != rows_.end()) {
          r.MIBAdd(it->oid, it->value, it->type);
        } else if (v1) {
          fail(i);
        } else {
          r.MIBAdd(asked, "", ASN1_NOSUCHINSTANCE);
        }
      }
    } else if (q.FPDUType == PDUGetNextRequest) {
      for (int i = 0; i < q.MIBCount() && r.FErrorStatus == 0; ++i) {
        const std::string& asked = q.MIBByIndex(i)->FOID;
        if (const AgentRow* row = Next(asked)) {
          r.MIBAdd(row->oid, row->value, row->type);
        } else if (v1) {
          fail(i);
        } else {
          r.MIBAdd(asked, "", ASN1_ENDOFMIBVIEW);
        }
      }
    } else if (q.FPDUType == PDUGetBulkRequest && q.MIBCount() >= 1) {
      std::string last = q.MIBByIndex(0)->FOID;
      int want = std::min(q.FErrorIndex, perReply_);
      while (want-- > 0) {
        if (const AgentRow* row = Next(last)) {
          r.MIBAdd(row->oid, row->value, row->type);
          last = row->oid;
        } else {
          r.MIBAdd(last, "", ASN1_ENDOFMIBVIEW);
        }
      }
    } else {
      return;
    }
    a.Reply(r.EncodeBuf());
  }

  std::vector<AgentRow> rows_;
  std::vector<std::vector<uint32_t>> arcs_;  // of rows_, in the same order
  int perReply_;
  std::mutex mu_;
  Filter filter_;
  ScriptedAgent agent_;
};

}  // namespace orvik::test
