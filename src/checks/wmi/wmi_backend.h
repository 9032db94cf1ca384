// The management-data layer under TWMI: a backend opens a connection to one machine and
// namespace, and the connection answers WQL queries, class instance lists and method calls
// with objects whose properties are self-describing values.
//
// This machine is served by the local backend (facts from /proc, /sys and statvfs). Any other
// host goes to the remote backend slot, which holds a backend that refuses every host unless a
// test installs another one (the fixture backend).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "common/variant.h"

namespace orvik {

// A failure of a connection, query or method call; the message is the provider's text
// ("Invalid class", "Invalid query", ...).
class EWmiError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

struct TWmiProperty {
  std::string FName;
  TVariant FValue;
};

// One management object: its class, the value of its key property (what method calls are
// addressed to) and its properties in the order the provider lists them.
struct TWmiObject {
  std::string FClass;
  std::string FKey;
  std::vector<TWmiProperty> FProps;

  // The property of that name, compared without regard to ASCII case; nullptr when absent.
  const TVariant* Find(std::string_view name) const;
  // Sets a property, replacing one of the same name.
  void Set(std::string_view name, TVariant value);
};
using TWmiObjects = std::vector<TWmiObject>;

// Sorts the properties by name without regard to case, as the provider lists them.
void SortWmiProperties(TWmiObject& object);

struct TWmiConnectParams {
  std::string FHost = ".";
  std::string FNameSpace = "root\\cimv2";  // without an architecture suffix
  std::string FUser;
  std::string FPassword;
  int FArchitecture = 0;  // 0 none; 32 or 64 asks for that provider architecture
  int FAuthLevel = 0;     // 0 leaves the default
  int FFlags = 0;
};

class TWmiConnection {
 public:
  virtual ~TWmiConnection() = default;
  // Runs a WQL query; the whole result is in memory when it returns. Throws EWmiError.
  virtual TWmiObjects ExecQuery(const std::string& wql) = 0;
  // Every instance of a class. Throws EWmiError.
  virtual TWmiObjects Instances(const std::string& className) = 0;
  // Calls a method of an object (or of its class when the object has no key) and returns the
  // out-parameters, "ReturnValue" among them. Throws EWmiError.
  virtual TWmiObject ExecMethod(const TWmiObject& target, const std::string& method,
                                const TWmiObject& inParams) = 0;
};

class TWmiBackend {
 public:
  virtual ~TWmiBackend() = default;
  // Throws EWmiError for a host or namespace it cannot serve.
  virtual std::unique_ptr<TWmiConnection> Connect(const TWmiConnectParams& params) = 0;
};

// True for the host texts that name this machine: empty, ".", "localhost", "<local computer>",
// 127.x, and its own names and interface addresses (IsOwnMachineName); a name's trailing root
// dot ("localhost.") changes nothing.
bool IsLocalWmiHost(std::string_view host);

// Connects through the backend that serves the host. Throws EWmiError.
std::unique_ptr<TWmiConnection> WmiConnect(const TWmiConnectParams& params);

// The backend for other hosts; nullptr restores the one that refuses every host.
void SetRemoteWmiBackend(std::shared_ptr<TWmiBackend> backend);
// The backend for this machine; nullptr restores the one over /proc and /sys.
void SetLocalWmiBackend(std::shared_ptr<TWmiBackend> backend);

std::shared_ptr<TWmiBackend> CreateLocalWmiBackend();

// A class as a repository holds it: the names of its properties and its instances.
struct TWmiClass {
  std::vector<std::string> FPropNames;  // empty: not known, every name is accepted
  std::vector<std::string> FKeyProps;   // key properties, part of every selection
  TWmiObjects FInstances;
};

// A connection that answers queries by loading a whole class and filtering it with the WQL
// evaluator. Derived connections only load classes and run methods.
class TWmiRepositoryConnection : public TWmiConnection {
 public:
  TWmiObjects ExecQuery(const std::string& wql) override;
  TWmiObjects Instances(const std::string& className) override;

 protected:
  // Fills cls; false for a class this namespace does not have.
  virtual bool LoadClass(const std::string& className, TWmiClass& cls) = 0;
};

}  // namespace orvik
