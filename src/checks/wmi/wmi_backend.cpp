#include "checks/wmi/wmi_backend.h"

#include <algorithm>
#include <mutex>

#include "checks/wmi/wql.h"
#include "common/name_resolution.h"
#include "common/text.h"

namespace orvik {

namespace {

class TUnavailableBackend final : public TWmiBackend {
 public:
  std::unique_ptr<TWmiConnection> Connect(const TWmiConnectParams&) override {
    throw EWmiError("Remote WMI is not available on this platform");
  }
};

std::mutex gBackendLock;
std::shared_ptr<TWmiBackend> gRemote;
std::shared_ptr<TWmiBackend> gLocal;

bool LessNoCase(const std::string& a, const std::string& b) {
  return LocaleLower(a) < LocaleLower(b);
}

}  // namespace

const TVariant* TWmiObject::Find(std::string_view name) const {
  for (const TWmiProperty& p : FProps) {
    if (SameTextAscii(p.FName, name)) return &p.FValue;
  }
  return nullptr;
}

void TWmiObject::Set(std::string_view name, TVariant value) {
  for (TWmiProperty& p : FProps) {
    if (SameTextAscii(p.FName, name)) {
      p.FValue = std::move(value);
      return;
    }
  }
  FProps.push_back({std::string(name), std::move(value)});
}

void SortWmiProperties(TWmiObject& object) {
  std::stable_sort(object.FProps.begin(), object.FProps.end(),
                   [](const TWmiProperty& a, const TWmiProperty& b) {
                     return LessNoCase(a.FName, b.FName);
                   });
}

bool IsLocalWmiHost(std::string_view host) {
  host = WithoutRootDot(host);
  if (host.empty() || host == "." || host == "<local computer>" ||
      SameTextAscii(host, "localhost") || host.substr(0, 4) == "127.") {
    return true;
  }
  return IsOwnMachineName(host);
}

void SetRemoteWmiBackend(std::shared_ptr<TWmiBackend> backend) {
  std::lock_guard lock(gBackendLock);
  gRemote = std::move(backend);
}

void SetLocalWmiBackend(std::shared_ptr<TWmiBackend> backend) {
  std::lock_guard lock(gBackendLock);
  gLocal = std::move(backend);
}

std::unique_ptr<TWmiConnection> WmiConnect(const TWmiConnectParams& params) {
  std::shared_ptr<TWmiBackend> backend;
  bool local = IsLocalWmiHost(params.FHost);
  {
    std::lock_guard lock(gBackendLock);
    if (local) {
      if (!gLocal) gLocal = CreateLocalWmiBackend();
      backend = gLocal;
    } else {
      if (!gRemote) gRemote = std::make_shared<TUnavailableBackend>();
      backend = gRemote;
    }
  }
  return backend->Connect(params);
}

TWmiObjects TWmiRepositoryConnection::Instances(const std::string& className) {
  TWmiClass cls;
  if (!LoadClass(className, cls)) throw EWmiError("Invalid class");
  return std::move(cls.FInstances);
}

TWmiObjects TWmiRepositoryConnection::ExecQuery(const std::string& wql) {
  TWqlQuery query;
  std::string error;
  if (!ParseWql(wql, query, error)) throw EWmiError(error);
  TWmiClass cls;
  if (!LoadClass(query.FClass, cls)) throw EWmiError("Invalid class");

  // Every property the query names must belong to the class.
  std::vector<std::string> named = query.FSelect;
  if (query.FWhere) WqlConditionProperties(*query.FWhere, named);
  if (!cls.FPropNames.empty()) {
    for (const std::string& name : named) {
      bool known = std::any_of(cls.FPropNames.begin(), cls.FPropNames.end(),
                               [&](const std::string& p) { return SameTextAscii(p, name); });
      if (!known) throw EWmiError("Invalid query");
    }
  }

  TWmiObjects result;
  for (TWmiObject& object : cls.FInstances) {
    if (query.FWhere && !WqlMatches(*query.FWhere, object)) continue;
    if (!query.FAllProps) {
      // The selected properties and the class's keys, in the object's own order.
      auto named = [&](const std::vector<std::string>& names, const std::string& prop) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& s) { return SameTextAscii(s, prop); });
      };
      std::erase_if(object.FProps, [&](const TWmiProperty& p) {
        return !named(query.FSelect, p.FName) && !named(cls.FKeyProps, p.FName);
      });
    }
    result.push_back(std::move(object));
  }
  return result;
}

}  // namespace orvik
