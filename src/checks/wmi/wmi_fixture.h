// A management backend that answers from recorded data: hosts, namespaces, class instances,
// query results, error texts and method results, read from a JSON document. Tests install it
// as the remote backend to stand in for machines that are not here.
//
// {
//   "hosts": {
//     "winhost": {
//       "connectError": "...",                       optional: every connection fails so
//       "namespaces": {
//         "root\\cimv2": {
//           "classes": { "Win32_Process": { "properties": ["Caption", ...],   optional
//                                           "keys": ["Handle"],   optional, always selected
//                                           "instances": [ { "Caption": "a.exe", ... } ] } },
//           "queries": { "select ...": { "rows": [ {...} ] } | { "error": "..." } },
//           "methods": [ { "class": "Win32_Process", "method": "GetOwner", "key": "4",
//                          "out": { "ReturnValue": 0, ... } } | { ..., "error": "..." } ]
//         } } } } }
//
// Values: text, integer, floating number, true/false, null, or an array of those. An object
// may carry "__CLASS" (its class, for results that mix classes) and "__KEY" (what methods are
// addressed to); both are not properties. Queries are matched without regard to case and to
// runs of blanks; a query without an entry runs over the classes. An entry may instead hold
// "sequence": [entry, entry, ...], answered in turn, the last one repeating.
#pragma once

#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "checks/wmi/wmi_backend.h"

namespace orvik {

class TWmiFixtureBackend final : public TWmiBackend,
                                 public std::enable_shared_from_this<TWmiFixtureBackend> {
 public:
  // Parses the document; throws EWmiError with the parser's text.
  static std::shared_ptr<TWmiFixtureBackend> FromText(const std::string& json);
  static std::shared_ptr<TWmiFixtureBackend> FromFile(const std::string& path);

  std::unique_ptr<TWmiConnection> Connect(const TWmiConnectParams& params) override;

  // What was asked of the backend, for tests to inspect.
  struct TMethodCall {
    std::string FHost, FClass, FKey, FMethod;
    TWmiObject FIn;
  };
  std::vector<TWmiConnectParams> Connections() const;
  std::vector<std::string> Queries() const;
  std::vector<TMethodCall> MethodCalls() const;

  struct TData;

 private:
  friend class TWmiFixtureConnection;
  std::shared_ptr<const TData> FData;
  mutable std::mutex FLock;
  std::vector<TWmiConnectParams> FConnections;
  std::vector<std::string> FQueries;
  std::vector<TMethodCall> FCalls;
  std::map<std::string, size_t> FSequencePos;  // next entry of each query's sequence
};

}  // namespace orvik
