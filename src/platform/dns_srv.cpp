#include "platform/dns_srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace orvik::platform {

std::string LocalDnsDomain() {
  struct __res_state state;
  std::memset(&state, 0, sizeof(state));
  std::string domain;
  if (res_ninit(&state) == 0) {
    if (state.dnsrch[0] != nullptr) domain = state.dnsrch[0];
    res_nclose(&state);
  }
  if (!domain.empty()) return domain;
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* info = nullptr;
  std::string full = name;
  if (getaddrinfo(name, nullptr, &hints, &info) == 0) {
    if (info != nullptr && info->ai_canonname != nullptr) full = info->ai_canonname;
    freeaddrinfo(info);
  }
  const std::size_t dot = full.find('.');
  return dot == std::string::npos ? std::string() : full.substr(dot + 1);
}

bool LookupSrv(const std::string& name, std::string& target, std::uint16_t& port) {
  struct __res_state state;
  std::memset(&state, 0, sizeof(state));
  if (res_ninit(&state) != 0) return false;
  std::vector<unsigned char> answer(4096);
  const int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                             static_cast<int>(answer.size()));
  res_nclose(&state);
  if (len <= 0) return false;
  ns_msg msg;
  if (ns_initparse(answer.data(), len, &msg) != 0) return false;
  bool found = false;
  int bestPriority = 0;
  int bestWeight = 0;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
    if (ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    const int priority = ns_get16(rd);
    const int weight = ns_get16(rd + 2);
    const int srvPort = ns_get16(rd + 4);
    char host[NS_MAXDNAME] = {};
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, host, sizeof(host)) < 0)
      continue;
    if (!found || priority < bestPriority || (priority == bestPriority && weight > bestWeight)) {
      found = true;
      bestPriority = priority;
      bestWeight = weight;
      target = host;
      port = static_cast<std::uint16_t>(srvPort);
    }
  }
  return found;
}

}  // namespace orvik::platform
