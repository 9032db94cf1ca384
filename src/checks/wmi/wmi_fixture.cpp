#include "checks/wmi/wmi_fixture.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/text.h"

namespace orvik {

using TJson = nlohmann::ordered_json;

struct TWmiFixtureBackend::TData {
  TJson FRoot;
};

namespace {

TVariant ValueFromJson(const TJson& v) {
  if (v.is_null()) return TVariant(TVarNull{});
  if (v.is_boolean()) return TVariant(v.get<bool>());
  if (v.is_number_unsigned()) return TVariant(static_cast<int64_t>(v.get<uint64_t>()));
  if (v.is_number_integer()) return TVariant(v.get<int64_t>());
  if (v.is_number_float()) return TVariant(v.get<double>());
  if (v.is_string()) return TVariant(Utf8ToWide(v.get<std::string>()));
  if (v.is_array()) {
    std::vector<TVariant> elements;
    for (const TJson& e : v) elements.push_back(ValueFromJson(e));
    return TVariant::Array1D(std::move(elements));
  }
  throw EWmiError("fixture: unsupported value " + v.dump());
}

TWmiObject ObjectFromJson(const TJson& j, const std::string& className) {
  TWmiObject obj;
  obj.FClass = className;
  if (!j.is_object()) throw EWmiError("fixture: an object is expected");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "__CLASS") {
      obj.FClass = it.value().get<std::string>();
    } else if (it.key() == "__KEY") {
      obj.FKey = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    } else {
      obj.FProps.push_back({it.key(), ValueFromJson(it.value())});
    }
  }
  return obj;
}

// Lower case with runs of blanks made one blank, for matching queries.
std::string QueryKey(std::string_view q) {
  std::string out;
  for (char c : TrimText(q)) {
    bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(LocaleLower(c));
    }
  }
  return out;
}

const TJson* FindNoCase(const TJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameTextAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace

class TWmiFixtureConnection final : public TWmiRepositoryConnection {
 public:
  TWmiFixtureConnection(std::shared_ptr<TWmiFixtureBackend> owner, const TJson& ns,
                        std::string host)
      : FKeep(std::move(owner)), FOwner(*FKeep), FNs(ns), FHost(std::move(host)) {}

  TWmiObjects ExecQuery(const std::string& wql) override {
    {
      std::lock_guard lock(FOwner.FLock);
      FOwner.FQueries.push_back(wql);
    }
    if (const TJson* queries = FindNoCase(FNs, "queries")) {
      std::string key = QueryKey(wql);
      for (auto it = queries->begin(); it != queries->end(); ++it) {
        if (QueryKey(it.key()) != key) continue;
        const TJson* entry = &it.value();
        if (entry->contains("sequence") && !(*entry)["sequence"].empty()) {
          const TJson& seq = (*entry)["sequence"];
          std::lock_guard lock(FOwner.FLock);
          size_t& pos = FOwner.FSequencePos[FHost + "\n" + key];
          entry = &seq[std::min(pos, seq.size() - 1)];
          ++pos;
        }
        if (entry->contains("error")) throw EWmiError((*entry)["error"].get<std::string>());
        TWmiObjects rows;
        for (const TJson& row : entry->value("rows", TJson::array())) {
          rows.push_back(ObjectFromJson(row, ""));
        }
        return rows;
      }
    }
    return TWmiRepositoryConnection::ExecQuery(wql);
  }

  TWmiObject ExecMethod(const TWmiObject& target, const std::string& method,
                        const TWmiObject& inParams) override {
    {
      std::lock_guard lock(FOwner.FLock);
      FOwner.FCalls.push_back({FHost, target.FClass, target.FKey, method, inParams});
    }
    if (const TJson* methods = FindNoCase(FNs, "methods")) {
      for (const TJson& m : *methods) {
        if (!SameTextAscii(m.value("class", ""), target.FClass) ||
            !SameTextAscii(m.value("method", ""), method)) {
          continue;
        }
        std::string key = m.value("key", "*");
        if (key != "*" && key != target.FKey) continue;
        if (m.contains("error")) throw EWmiError(m["error"].get<std::string>());
        return ObjectFromJson(m.value("out", TJson::object()), "__PARAMETERS");
      }
    }
    throw EWmiError("Invalid method");
  }

 protected:
  bool LoadClass(const std::string& className, TWmiClass& cls) override {
    const TJson* classes = FindNoCase(FNs, "classes");
    const TJson* c = classes ? FindNoCase(*classes, className) : nullptr;
    if (c == nullptr) return false;
    for (const TJson& name : c->value("properties", TJson::array())) {
      cls.FPropNames.push_back(name.get<std::string>());
    }
    for (const TJson& name : c->value("keys", TJson::array())) {
      cls.FKeyProps.push_back(name.get<std::string>());
    }
    for (const TJson& inst : c->value("instances", TJson::array())) {
      cls.FInstances.push_back(ObjectFromJson(inst, className));
    }
    return true;
  }

 private:
  std::shared_ptr<TWmiFixtureBackend> FKeep;  // keeps the data under FNs alive
  TWmiFixtureBackend& FOwner;
  const TJson& FNs;
  std::string FHost;
};

std::shared_ptr<TWmiFixtureBackend> TWmiFixtureBackend::FromText(const std::string& json) {
  auto data = std::make_shared<TData>();
  try {
    data->FRoot = TJson::parse(json);
  } catch (const std::exception& e) {
    throw EWmiError(std::string("fixture: ") + e.what());
  }
  auto backend = std::make_shared<TWmiFixtureBackend>();
  backend->FData = std::move(data);
  return backend;
}

std::shared_ptr<TWmiFixtureBackend> TWmiFixtureBackend::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EWmiError("fixture: cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return FromText(s.str());
}

std::unique_ptr<TWmiConnection> TWmiFixtureBackend::Connect(const TWmiConnectParams& params) {
  {
    std::lock_guard lock(FLock);
    FConnections.push_back(params);
  }
  const TJson* hosts = FindNoCase(FData->FRoot, "hosts");
  const TJson* host = hosts ? FindNoCase(*hosts, params.FHost) : nullptr;
  if (host == nullptr) throw EWmiError("The RPC server is unavailable.");
  if (host->contains("connectError")) throw EWmiError((*host)["connectError"].get<std::string>());
  const TJson* namespaces = FindNoCase(*host, "namespaces");
  const TJson* ns = namespaces ? FindNoCase(*namespaces, params.FNameSpace) : nullptr;
  if (ns == nullptr) throw EWmiError("Invalid namespace");
  return std::make_unique<TWmiFixtureConnection>(shared_from_this(), *ns, params.FHost);
}

std::vector<TWmiConnectParams> TWmiFixtureBackend::Connections() const {
  std::lock_guard lock(FLock);
  return FConnections;
}

std::vector<std::string> TWmiFixtureBackend::Queries() const {
  std::lock_guard lock(FLock);
  return FQueries;
}

std::vector<TWmiFixtureBackend::TMethodCall> TWmiFixtureBackend::MethodCalls() const {
  std::lock_guard lock(FLock);
  return FCalls;
}

}  // namespace orvik
