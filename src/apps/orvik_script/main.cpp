// orvik_script: runs one JavaScript text for the agent's script test, away from the agent's own
// process. The script arrives on standard input (UTF-8); the program evaluates it, calls its
// function "performtest" without arguments and writes one report to standard output:
//
//   "result\n" followed by the fields "type" (undefined, null, boolean, number or string) and
//   "value", or "error\n" followed by "number", "source", "description", "text", "line" and
//   "column".
//
// The error number is never 0; it tells the kind of error: 1 SyntaxError, 2 ReferenceError (a
// missing "performtest" included), 3 TypeError, 4 RangeError, 5 EvalError, 6 URIError, 7 any
// other Error object (the heap limit shows as an Error "alloc failed"), 8 a thrown value that is
// no Error object, 9 the engine itself failed (the script not readable, a fatal error).
//
// Each field is written as its name, a blank, the byte length of its value, LF, the value, LF.
// The interpreter has no file, process or network access; its heap is capped (--heap-limit
// bytes) and its processor time limited (--cpu-seconds). The agent ends it after its wall-clock
// limit.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "duktape.h"

namespace {

constexpr size_t kMaxScriptSize = 16u << 20;

// Heap accounting: every block carries its size in front, so that the total stays known.
struct THeapBudget {
  size_t Limit = 64u << 20;
  size_t Used = 0;
};

constexpr size_t kHeader = 16;

void* BudgetAlloc(void* udata, duk_size_t size) {
  auto* budget = static_cast<THeapBudget*>(udata);
  if (size == 0) return nullptr;
  if (size > budget->Limit - budget->Used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->Used += size;
  return block + kHeader;
}

void BudgetFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* budget = static_cast<THeapBudget*>(udata);
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  size_t size;
  std::memcpy(&size, block, sizeof size);
  budget->Used -= size;
  std::free(block);
}

void* BudgetRealloc(void* udata, void* ptr, duk_size_t size) {
  auto* budget = static_cast<THeapBudget*>(udata);
  if (ptr == nullptr) return BudgetAlloc(udata, size);
  if (size == 0) {
    BudgetFree(udata, ptr);
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, block, sizeof old);
  if (size > old && size - old > budget->Limit - budget->Used) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  budget->Used = budget->Used - old + size;
  return grown + kHeader;
}

void WriteField(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += ' ';
  out += std::to_string(value.size());
  out += '\n';
  out += value;
  out += '\n';
}

void Emit(const std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

constexpr int kErrOther = 7;
constexpr int kErrThrownValue = 8;
constexpr int kErrEngine = 9;

// The number of an error kind, by the error's name.
int ErrorNumber(const std::string& name) {
  static const char* const kNames[] = {"SyntaxError", "ReferenceError", "TypeError",
                                       "RangeError",  "EvalError",      "URIError"};
  for (int i = 0; i < 6; ++i) {
    if (name == kNames[i]) return i + 1;
  }
  return kErrOther;
}

void EmitError(int number, const std::string& source, const std::string& description,
               const std::string& text, long line) {
  std::string out = "error\n";
  WriteField(out, "number", std::to_string(number));
  WriteField(out, "source", source);
  WriteField(out, "description", description);
  WriteField(out, "text", text);
  WriteField(out, "line", std::to_string(line));
  WriteField(out, "column", "0");
  Emit(out);
}

// Line `n` (from 1) of the script, without its line break.
std::string SourceLine(const std::string& script, long n) {
  if (n < 1) return {};
  size_t start = 0;
  for (long i = 1; i < n; ++i) {
    size_t lf = script.find('\n', start);
    if (lf == std::string::npos) return {};
    start = lf + 1;
  }
  size_t end = script.find('\n', start);
  std::string line =
      script.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string SafeString(duk_context* ctx, duk_idx_t index) {
  duk_size_t len = 0;
  const char* text = duk_safe_to_lstring(ctx, index, &len);
  return text == nullptr ? std::string() : std::string(text, len);
}

// Reports the value thrown (on the stack top): its name, message and line when it is an error.
void EmitThrown(duk_context* ctx, const std::string& script) {
  std::string source = "Error";
  std::string description;
  long line = 0;
  int number = kErrThrownValue;
  if (duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "name");
    if (duk_is_string(ctx, -1)) source = SafeString(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "message");
    description = SafeString(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) line = static_cast<long>(duk_get_number(ctx, -1));
    duk_pop(ctx);
    number = ErrorNumber(source);
  } else {
    description = SafeString(ctx, -1);
  }
  EmitError(number, source, description, SourceLine(script, line), line);
}

void EmitResult(duk_context* ctx) {
  std::string out = "result\n";
  const char* type = "string";
  std::string value;
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NONE:
      type = "undefined";
      break;
    case DUK_TYPE_NULL:
      type = "null";
      break;
    case DUK_TYPE_BOOLEAN:
      type = "boolean";
      value = duk_get_boolean(ctx, -1) ? "true" : "false";
      break;
    case DUK_TYPE_NUMBER: {
      type = "number";
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", duk_get_number(ctx, -1));
      value = text;
      break;
    }
    default:
      value = SafeString(ctx, -1);  // strings, and objects through their own text
      break;
  }
  WriteField(out, "type", type);
  WriteField(out, "value", value);
  Emit(out);
}

[[noreturn]] void Fatal(void*, const char* message) {
  EmitError(kErrEngine, "Error", message != nullptr ? message : "fatal error", "", 0);
  _exit(3);
}

bool ReadScript(std::string& script) {
  char buffer[65536];
  while (true) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    if (script.size() + static_cast<size_t>(n) > kMaxScriptSize) return false;
    script.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  THeapBudget budget;
  long cpuSeconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--heap-limit") == 0) {
      budget.Limit = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--cpu-seconds") == 0) {
      cpuSeconds = std::strtol(argv[i + 1], nullptr, 10);
    }
  }
  if (cpuSeconds > 0) {
    rlimit limit{static_cast<rlim_t>(cpuSeconds), static_cast<rlim_t>(cpuSeconds + 1)};
    setrlimit(RLIMIT_CPU, &limit);
  }
  std::string script;
  if (!ReadScript(script)) {
    EmitError(kErrEngine, "Error", "The script could not be read", "", 0);
    return 2;
  }
  duk_context* ctx = duk_create_heap(BudgetAlloc, BudgetRealloc, BudgetFree, &budget, Fatal);
  if (ctx == nullptr) {
    EmitError(kErrEngine, "Error", "The script engine could not be started", "", 0);
    return 2;
  }
  int rc = 0;
  duk_push_string(ctx, "script");
  if (duk_pcompile_lstring_filename(ctx, 0, script.data(), script.size()) != 0 ||
      duk_pcall(ctx, 0) != 0) {
    EmitThrown(ctx, script);
    rc = 1;
  } else {
    duk_pop(ctx);
    duk_get_global_string(ctx, "performtest");
    if (!duk_is_function(ctx, -1)) {
      EmitError(ErrorNumber("ReferenceError"), "ReferenceError",
                "function performtest is not defined", "", 0);
      rc = 1;
    } else if (duk_pcall(ctx, 0) != 0) {
      EmitThrown(ctx, script);
      rc = 1;
    } else {
      EmitResult(ctx);
    }
  }
  duk_destroy_heap(ctx);
  return rc;
}
