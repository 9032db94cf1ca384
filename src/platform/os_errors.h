// System error texts and per-module message tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvik::platform {

// The C library's text for an errno value, in English whatever the environment's locale;
// empty when the library knows no text for it ("Unknown error ...").
std::optional<std::string> SystemErrorText(int err);

// A module's own message table: the text of a code, or nothing. Layers that stand in for a
// system library with messages of its own register one under the handle they give out.
using TMessageTable = std::function<std::optional<std::string>(uint32_t code)>;
void RegisterMessageTable(const void* module, TMessageTable table);
void UnregisterMessageTable(const void* module);
// The text of `code` in the table of `module`; nothing when the module has no table or the
// table has no text for it.
std::optional<std::string> ModuleMessageText(const void* module, uint32_t code);

}  // namespace orvik::platform
