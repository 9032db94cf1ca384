#include "platform/os_errors.h"

#include <locale.h>
#include <string.h>

#include <map>
#include <mutex>

namespace orvik::platform {

namespace {

std::mutex gTablesLock;

std::map<const void*, TMessageTable>& Tables() {
  static std::map<const void*, TMessageTable> tables;
  return tables;
}

// The "C" locale, made once, so that texts do not depend on the environment.
locale_t CLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::optional<std::string> SystemErrorText(int err) {
  if (err < 0 || err > 4095) return std::nullopt;
  locale_t locale = CLocale();
  if (locale == static_cast<locale_t>(0)) return std::nullopt;
  const char* text = strerror_l(err, locale);
  if (text == nullptr || strncmp(text, "Unknown error", 13) == 0) return std::nullopt;
  return std::string(text);
}

void RegisterMessageTable(const void* module, TMessageTable table) {
  std::lock_guard<std::mutex> lock(gTablesLock);
  Tables()[module] = std::move(table);
}

void UnregisterMessageTable(const void* module) {
  std::lock_guard<std::mutex> lock(gTablesLock);
  Tables().erase(module);
}

std::optional<std::string> ModuleMessageText(const void* module, uint32_t code) {
  TMessageTable table;
  {
    std::lock_guard<std::mutex> lock(gTablesLock);
    auto it = Tables().find(module);
    if (it == Tables().end()) return std::nullopt;
    table = it->second;
  }
  return table ? table(code) : std::nullopt;
}

}  // namespace orvik::platform
